/*
 * Runs a function in a forked child whose private mount namespace has the test's passwd and group
 * files bound over the ones in /etc, and passes the text it returns back through a pipe. If the
 * namespace or the mounts fail, the child exits with status 1 and the parent reports no result. A
 * child that dies from a signal gets that fact appended to whatever it wrote.
 */
#include "support/accounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

#include "support/guards.hpp"

namespace testsupport {

std::optional<std::string> in_accounts(const std::string& passwd, const std::string& group,
                                       const std::function<std::string()>& fn) {
    TempDir dir("zor-accounts");
    write_file(dir.path() / "passwd", passwd);
    write_file(dir.path() / "group", group);
    int out[2];
    if (::pipe(out) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // Private first, so that the binds reach no namespace but this one.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir.path() / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((dir.path() / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(1);
        std::string said;
        try {
            said = fn();
        } catch (const std::exception& e) {
            said = std::string("threw: ") + e.what();
        }
        // Writes in a loop because a pipe write may take only part of the text; a failed write
        // drops the rest.
        for (std::size_t at = 0; at < said.size();) {
            const ssize_t n = ::write(out[1], said.data() + at, said.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    if (child < 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string said;
    char buf[4096];
    // The parent closed its own write end above, so this read reaches end of file once the child
    // has exited.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
        return std::nullopt;
    // A signal death is noted after any partial output; an exit status other than 1 returns the
    // text unchanged.
    if (!WIFEXITED(status))
        said += "\n(ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    return said;
}

}  // namespace testsupport
