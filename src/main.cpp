// zor entry point.
#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "zor/dispatch.hpp"

int main(int argc, char** argv) {
    // The home tree is private to its user: whatever we and our children (git
    // above all) create is for our eyes only, whatever umask we inherit.
    ::umask(077);
    // A stream whose reader has gone (a hook's standard error closed by the
    // CLI, `zor ... | head`) fails its writes; it never ends the process, so
    // what else there is to say or do still happens. Every child we start
    // gets SIGPIPE back at its default (the spawner resets all signals).
    std::signal(SIGPIPE, SIG_IGN);
    return zor::dispatch::main(std::vector<std::string>(argv, argv + argc));
}
