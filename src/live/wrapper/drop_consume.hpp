#pragma once
// Consuming Self's dropped commune and signoff files, for the wrapper's
// file-drop arm: which announced file is taken, what of it goes to the Psyche,
// and what becomes of the file after its run (deleted once the run exited 0; a
// commune whose run failed is tried again after a back-off). The wrapper lends
// its runs, its log, its pause and its clock through `Runner`.
//
// Every poll announces a drop again while it stays, so none may hold the loop
// at full speed: a drop that is left alone (not Self's, not ours, not to be
// taken) is logged once and pauses each pass it is announced in, one that
// can't be read is set aside under a name no poll announces.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "live/drop_file.hpp"
#include "live/wrapper/arms.hpp"
#include "live/wrapper/lifecycle.hpp"

namespace live::wrapper::drop_consume {

// A commune drop whose run failed is tried again after a wait doubling from
// this, at most one pulse period; meanwhile each announcement of it (and of a
// drop left alone) pauses the loop this long, so polls do not spin on it.
inline constexpr std::chrono::seconds DROP_RETRY_FIRST{30};
inline constexpr std::chrono::seconds DROP_DEFER_PAUSE{5};

// What consuming a drop needs of the wrapper.
class Runner {
public:
    virtual ~Runner() = default;
    // The resume run on a commune envelope: its exit code.
    virtual std::int32_t run_commune(std::string_view envelope) = 0;
    // The final run on a signoff's init-signoff envelope: its exit code.
    virtual std::int32_t run_final(std::string_view envelope) = 0;
    virtual void log_line(std::string_view message) = 0;
    // Waits `d` before the loop's next pass.
    virtual void pause(std::chrono::milliseconds d) = 0;
    virtual std::chrono::system_clock::time_point wall_clock() = 0;
};

// A commune drop whose run failed: it waits until `due` unless it changes.
struct RetainedDrop {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    std::chrono::system_clock::time_point due;
    std::chrono::seconds wait{0};
    bool deferral_logged = false;
};

// The drops of one Self, across the passes of its wrapper.
class Consumer {
public:
    // `pulse`: the wrapper's period, the longest wait before a retry.
    Consumer(std::string self_id, std::string psyche_id, std::chrono::seconds pulse);

    // One announced drop: only Self's own drop path (file_drop's one rule of
    // where it lies), a regular file of ours, taken (renamed aside) before it
    // is read, so what Self writes meanwhile makes a new drop. Continue for a
    // commune (and for whatever was not run), BreakLoop once a signoff drop
    // had its final run.
    arms::FileDropOutcome consume(Runner& runner, std::string_view kind, std::string_view path);

    // Drops taken by a process that is gone and never finished (a killed
    // wrapper or download): a commune goes back to its name (or, when Self
    // dropped again, to the Psyche's spool once its writers closed), a
    // signoff aside as failed, so it ends no later wrapper. A drop waiting
    // for its writer goes back to its name when that is free. What a live
    // process holds taken is left to it.
    void recover(Runner& runner);

private:
    // Logs `line` the first time `path` is held, and pauses the loop.
    arms::FileDropOutcome hold(Runner& runner, std::string_view path, std::string_view line);
    // A commune whose run failed: back at its name for a later try, or into
    // the Psyche's spool when a new drop holds the name.
    void retain(Runner& runner, const live::drop_file::Taken& taken, std::string_view envelope,
                std::int32_t exit_code);
    // The envelope into the Psyche's spool, then the taken file goes; what
    // happened, for the log line.
    std::string queue(const live::drop_file::Taken& taken, std::string_view envelope) const;

    std::string self_id_;
    std::string psyche_id_;
    std::optional<RetainedDrop> retained_commune_;
    lifecycle::Backoff retry_;
    std::set<std::string> held_;  // announced paths left alone, already logged
};

}  // namespace live::wrapper::drop_consume
