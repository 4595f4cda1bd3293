#include "zor/hooks/io.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/json.hpp"
#include "common/core/kivery.hpp"

namespace zor::hooks::io {

namespace {

// Tells when the bytes fed so far hold a whole JSON object or array, the
// form of every hook input. Anything else is only ended by the end of input.
class DocumentEnd {
public:
    // True once the value that began with the first non-blank byte has closed.
    bool feed(std::string_view bytes) {
        for (char c : bytes) {
            switch (state_) {
            case State::Before:
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                    continue;
                state_ = c == '{' || c == '[' ? State::Inside : State::Other;
                depth_ = 1;
                continue;
            case State::Inside:
                if (in_string_) {
                    if (escaped_)
                        escaped_ = false;
                    else if (c == '\\')
                        escaped_ = true;
                    else if (c == '"')
                        in_string_ = false;
                } else if (c == '"') {
                    in_string_ = true;
                } else if (c == '{' || c == '[') {
                    ++depth_;
                } else if ((c == '}' || c == ']') && --depth_ == 0) {
                    state_ = State::Done;
                    return true;
                }
                continue;
            case State::Other:
                return false;
            case State::Done:
                return true;
            }
        }
        return state_ == State::Done;
    }

private:
    enum class State { Before, Inside, Other, Done };
    State state_ = State::Before;
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

}  // namespace

std::expected<std::string, std::string> read_stdin() {
    // Typed by hand (`zor session-resume` in a terminal) there is no hook input to wait for.
    if (::isatty(STDIN_FILENO))
        return std::string();
    std::string input;
    DocumentEnd end;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + HOOK_INPUT_DEADLINE;
    for (;;) {
        // A pipe whose writer neither writes nor closes (`sleep 1000 | zor
        // hook-check`) must not hold the CLI: past the deadline there is no input.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return std::string();
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::string();  // unreadable input reads as none, as invalid text does
        }
        input.append(buf, std::size_t(n));
        if (input.size() > MAX_HOOK_INPUT_BYTES)
            return std::unexpected(fmt::format("HOOK_INPUT_TOO_LARGE: hook input over {} bytes refused",
                                               MAX_HOOK_INPUT_BYTES));
        // The whole document is the input, whether or not the pipe ends.
        if (end.feed(std::string_view(buf, std::size_t(n))))
            break;
    }
    if (!utf8::is_valid(input.begin(), input.end()))
        return std::string();
    if (common::core::json::nests_deeper_than(input))
        return std::unexpected(fmt::format("HOOK_INPUT_TOO_DEEP: hook input nested deeper than {} levels refused",
                                           MAX_HOOK_JSON_DEPTH));
    return input;
}

std::expected<std::optional<std::string>, Unreadable> text_key(std::string_view input, std::string_view key) {
    // The strict reader: a key given twice makes the input unreadable.
    auto doc = common::core::json::parse_strict(input);
    if (!doc || !doc->is_object())
        return std::unexpected(Unreadable{});
    auto it = doc->find(std::string(key));
    if (it == doc->end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(Unreadable{});
    return std::optional<std::string>{it->get<std::string>()};
}

std::optional<std::string> non_empty_text_key(std::string_view input, std::string_view key) {
    auto value = text_key(input, key);
    if (!value || !*value || (*value)->empty())
        return std::nullopt;
    return **value;
}

std::string hook_specific_output(std::string_view event, std::string_view context) {
    common::core::json::Json inner = common::core::json::Json::object();
    inner["hookEventName"] = std::string(event);
    inner["additionalContext"] = std::string(context);
    common::core::json::Json out = common::core::json::Json::object();
    out["hookSpecificOutput"] = std::move(inner);
    return common::core::json::dump_compact(out) + "\n";
}

bool write_stdout(std::string_view text) {
    std::cout.flush();
    return common::core::files::write_all(STDOUT_FILENO, text) == 0;
}

bool home_usable(std::string_view prefix) {
    auto home = common::core::kivery::home_root();
    if (home)
        return true;
    std::fputs(fmt::format("{}{}\n", prefix, home.error()).c_str(), stderr);
    return false;
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> env_non_empty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return std::nullopt;
    return std::string(v);
}

}  // namespace zor::hooks::io
