#pragma once
// Transcript lines in the form the coding-agent CLI writes them (metadata
// first, the message, then type and stamp), built for the echo tests.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/core/time.hpp"

namespace echo_test {

inline std::string transcript_line(std::string_view type, std::int64_t epoch, const nlohmann::ordered_json& content) {
    nlohmann::ordered_json line;
    line["parentUuid"] = nullptr;
    line["sessionId"] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    line["message"] = {{"role", type}, {"content", content}};
    line["type"] = type;
    line["timestamp"] = common::core::time::iso_utc(epoch).value();
    return line.dump();
}

// A typed user turn.
inline std::string user_turn(std::int64_t epoch, std::string_view text) {
    return transcript_line("user", epoch, text);
}

// An assistant turn with one text item.
inline std::string assistant_turn(std::int64_t epoch, std::string_view text) {
    return transcript_line("assistant", epoch, nlohmann::ordered_json::array({{{"type", "text"}, {"text", text}}}));
}

}  // namespace echo_test
