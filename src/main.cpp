// zor entry point.
#include <string>
#include <vector>

#include <sys/stat.h>

#include "zor/dispatch.hpp"

int main(int argc, char** argv) {
    // The home tree is private to its user: whatever we and our children (git
    // above all) create is for our eyes only, whatever umask we inherit.
    ::umask(077);
    return zor::dispatch::main(std::vector<std::string>(argv, argv + argc));
}
