#include "support/child.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/guards.hpp"

extern char** environ;

namespace testsupport {

SleepingChild::SleepingChild() {
    const char* argv[] = {"sleep", "60", nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        throw std::runtime_error("cannot start sleep");
}

SleepingChild::~SleepingChild() { end(); }

bool SleepingChild::running() {
    if (reaped_)
        return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

bool SleepingChild::ended_by(int signal, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == signal;
}

void SleepingChild::end() {
    if (reaped_)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
}

bool gone(pid_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
}

}  // namespace testsupport
