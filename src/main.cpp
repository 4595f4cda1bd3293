// zor entry point.
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "zor/dispatch.hpp"

namespace {

// A standard stream we were started without (`>&-`) is held by /dev/null,
// opened for reading only: its writes fail as writes to a closed stream do,
// and the first file we open can't take its number (an answer printed into
// a spool or a record).
void hold_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDONLY) != fd)
            return;
}

}  // namespace

int main(int argc, char** argv) {
    hold_closed_standard_streams();
    // The home tree is private to its user: whatever we and our children (git
    // above all) create is for our eyes only, whatever umask we inherit.
    ::umask(077);
    // A stream whose reader has gone (a hook's standard error closed by the
    // CLI, `zor ... | head`), or a write past a file-size limit, fails its
    // writes; it never ends the process, so what else there is to say or do
    // still happens. Every child we start gets both signals back at their
    // default (the spawner resets all signals).
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return zor::dispatch::main(std::vector<std::string>(argv, argv + argc));
}
