/*
 * Builds what each coding-agent CLI run needs (argument list, input text, environment and child
 * spec) and turns its captured standard output back into an Answer. Both argument lists go through
 * with_session, so resume and fresh runs differ only in the session flag. extract_response_text
 * first tries the whole output as one JSON object, then goes line by line. It prefers assistant
 * text parts, then the last "result", then the trimmed output itself. message_summary and
 * new_session_uuid serve the log and the naming of sessions.
 */
#include "live/wrapper/claude.hpp"

#include <cstdio>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "common/core/leftovers.hpp"
#include "common/core/text.hpp"
#include "common/core/json.hpp"
#include "live/wrapper/handoff.hpp"

namespace live::wrapper::claude {

namespace {

using common::core::json::Json;

std::optional<Json> parse(std::string_view text) {
    // A strict parse failure becomes nullopt, which callers treat as "not JSON".
    auto doc = common::core::json::parse_strict(text);
    if (!doc)
        return std::nullopt;
    return std::move(*doc);
}

bool says_error(const Json& object) {
    auto e = object.find("is_error");
    // Only a real JSON boolean true counts. A string "true" or the number 1 leaves the flag false.
    return e != object.end() && e->is_boolean() && e->get<bool>();
}

// The first `n` code points (invalid bytes count as one each).
std::string cut_chars(std::string_view text, std::size_t n) {
    auto it = text.begin();
    for (std::size_t i = 0; i < n && it != text.end(); ++i) {
        try {
            // utf8::next throws on a bad sequence, and the catch steps one byte instead. For
            // example, n=2 over "é\xFFx" gives "é\xFF".
            utf8::next(it, text.end());
        } catch (const utf8::exception&) {
            ++it;
        }
    }
    return std::string(text.begin(), it);
}

std::vector<std::string> with_session(std::string_view flag, std::string_view session_uuid) {
    // The uuid directly follows its flag, and the fixed options come after both.
    std::vector<std::string> args{"-p", std::string(flag), std::string(session_uuid)};
    for (auto& o : run_options())
        args.push_back(std::move(o));
    return args;
}

}  // namespace

std::vector<std::string> run_options() {
    return {"--model", "sonnet", "--fallback-model", "opus", "--effort", "medium",
            "--permission-mode", "acceptEdits", "--disable-slash-commands", "--tools", "Read,Edit,Write"};
}

std::vector<std::string> resume_args(std::string_view session_uuid) { return with_session("--resume", session_uuid); }

std::vector<std::string> fresh_session_args(std::string_view session_uuid) {
    return with_session("--session-id", session_uuid);
}

std::string compose_input(std::string_view local_time, std::string_view message, std::string_view passive) {
    return fmt::format("[Current time: {}]\n{}{}", local_time, message, passive);
}

common::core::spawn::EnvList child_environment(common::core::spawn::EnvList env) {
    // Every entry whose key matches under env_key_eq is removed, so duplicate entries go too.
    std::erase_if(env, [](const auto& kv) { return live::wrapper::handoff::env_key_eq(kv.first, SESSION_ID_ENV); });
    return env;
}

common::core::spawn::ChildSpec cli_run(std::string_view perch_id, std::string program, std::vector<std::string> args,
                                       std::string cwd, common::core::spawn::EnvList env, std::string input) {
    common::core::spawn::ChildSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.cwd = std::move(cwd);
    spec.env = std::move(env);
    spec.input = std::move(input);
    spec.time_limit = common::core::spawn::cli_run_timeout();
    spec.die_with_parent = true;
    // The time limit, the parent-death setting and the owner mark are set here for every run, so
    // no caller builds a spec without them.
    spec.run_owner = common::core::leftovers::run_owner(perch_id);
    return spec;
}

Answer extract_response_text(std::string_view stdout_text, Asked asked) {
    const std::string_view t = common::core::text::trim_ws(stdout_text);
    // Empty or all-blank output gives a default Answer: empty text, Plain, no error.
    if (t.empty())
        return {};
    // A single object with a string "result" wins outright. A non-string result falls through to
    // the line scan.
    if (auto whole = parse(t); whole && whole->is_object()) {
        auto r = whole->find("result");
        if (r != whole->end() && r->is_string())
            return {r->get<std::string>(), Answer::Form::Result, says_error(*whole)};
    }
    bool some_json = false;
    bool error = false;
    std::vector<std::string> texts;
    std::optional<std::string> last_result;
    for (auto raw : common::core::text::split_lines(t)) {
        auto line = common::core::text::trim_ws(raw);
        if (line.empty())
            continue;
        auto doc = parse(line);
        if (!doc) {
            // A text answer may quote a JSON line: it is text, and so is its error flag.
            if (asked == Asked::Text)
                return {std::string(t), Answer::Form::Plain, false};
            // When JSON was asked for, a line that is not JSON, such as a launcher's notice, is
            // just skipped.
            continue;
        }
        some_json = true;
        if (!doc->is_object())
            continue;
        // The error flag is sticky: one line that says is_error marks the whole answer.
        error = error || says_error(*doc);
        auto type = doc->find("type");
        if (type != doc->end() && *type == "assistant") {
            auto msg = doc->find("message");
            if (msg != doc->end() && msg->is_object()) {
                auto content = msg->find("content");
                if (content != msg->end() && content->is_array()) {
                    for (const auto& part : *content) {
                        if (!part.is_object())
                            continue;
                        auto pt = part.find("type");
                        auto tx = part.find("text");
                        if (pt != part.end() && *pt == "text" && tx != part.end() && tx->is_string())
                            texts.push_back(tx->get<std::string>());
                    }
                }
            }
        }
        auto r = doc->find("result");
        if (r != doc->end() && r->is_string())
            last_result = r->get<std::string>();
    }
    // For example, assistant lines "a" and "b" plus a result line "r" give "a\nb" as Assistant.
    // Without the assistant lines, they give "r" as Result.
    if (some_json && !texts.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i)
                joined.push_back('\n');
            joined += texts[i];
        }
        return {std::move(joined), Answer::Form::Assistant, error};
    }
    if (some_json && last_result)
        return {std::move(*last_result), Answer::Form::Result, error};
    // This covers output with no JSON lines, or JSON lines with neither text parts nor a result.
    // Either way the whole trimmed output is the text, and any error flag already seen is kept.
    return {std::string(t), Answer::Form::Plain, error};
}


std::pair<std::string, std::string> message_summary(std::string_view message) {
    const auto lines = common::core::text::split_lines(common::core::text::trim_ws(message));
    if (lines.empty())
        return {};
    std::string rest;
    for (std::size_t i = 1; i < lines.size(); ++i)
        rest.append(lines[i]).push_back(' ');
    // The rest is cut to 100 characters before it is trimmed, so leading blanks still count toward
    // the 100.
    return {cut_chars(lines[0], 40), std::string(common::core::text::trim_ws(cut_chars(rest, 100)))};
}

std::string new_session_uuid() {
    std::random_device rd;
    // Each call opens its own random_device and draws 16 bytes from it.
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (auto& x : b)
        x = static_cast<unsigned char>(byte(rd));
    // These two lines set the version nibble to 4 and the top variant bits to 10, the layout of a
    // version 4 UUID.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // The bytes are written as lower-case hex with hyphens at 8-4-4-4-12, the shape is_uuid_shape
    // checks.
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                       "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

}  // namespace live::wrapper::claude
