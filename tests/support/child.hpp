#pragma once
// A `sleep 60` child of the test process, for records that must name a live
// (or, once ended and reaped, a dead) process. It is killed and reaped when it
// goes out of scope, also when the test fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/types.h>

namespace testsupport {

class SleepingChild {
public:
    SleepingChild();  // throws when the child cannot be started
    // A child that names itself `comm` (as the kernel shows it; "claude" is
    // how the coding-agent CLI shows) and sleeps up to 60 s, as `as_user`
    // when given (root only); throws when it cannot be started.
    explicit SleepingChild(const char* comm, const struct passwd* as_user = nullptr);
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

// A program started with `argv` (argv[0] its path), in `cwd` when given,
// whose standard input is a pipe this object holds open: one that reads it
// (a shell's `read`) waits there, with no child of its own. Killed and
// reaped on scope exit.
class WaitingChild {
public:
    explicit WaitingChild(const std::vector<std::string>& argv,
                          const std::optional<std::filesystem::path>& cwd = std::nullopt);  // throws
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;
    ~WaitingChild();

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    bool running() const;

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

// A child that has ended and is left unreaped: a zombie, as under an init
// that does not reap. Reaped when it goes out of scope.
class Zombie {
public:
    Zombie();  // throws when the child cannot be started
    Zombie(const Zombie&) = delete;
    Zombie& operator=(const Zombie&) = delete;
    ~Zombie();

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
};

// No process `pid`, or one that has ended and waits to be reaped.
bool gone(pid_t pid);

// True once `done` holds; false when `limit` passed first.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30));

// Stops `pid` (SIGSTOP) while it is blocked in poll(2), its wait for the next
// frame: never inside a lock or a transaction it would hold while stopped.
// False, with `pid` running, when no such moment came within `limit`.
bool stop_while_it_waits(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace testsupport
