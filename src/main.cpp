// zor entry point.
#include <string>
#include <vector>

#include "zor/dispatch.hpp"

int main(int argc, char** argv) {
    return zor::dispatch::main(std::vector<std::string>(argv, argv + argc));
}
