#pragma once
// A `sleep 60` child of the test process, for records that must name a live
// (or, once ended and reaped, a dead) process. It is killed and reaped when it
// goes out of scope, also when the test fails.

#include <chrono>
#include <cstdint>

#include <sys/types.h>

namespace testsupport {

class SleepingChild {
public:
    SleepingChild();  // throws when the child cannot be started
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    ~SleepingChild();

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Waits up to `limit` for the child to end by itself and reaps it; true
    // when it was ended by `signal`.
    bool ended_by(int signal, std::chrono::seconds limit);
    // True while it runs (reaps it when it has ended).
    bool running();
    // Kills and reaps it now: its pid then names no process of ours.
    void end();

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// No process `pid`, or one that has ended and waits to be reaped.
bool gone(pid_t pid);

}  // namespace testsupport
