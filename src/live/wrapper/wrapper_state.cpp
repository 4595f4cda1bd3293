/*
 * Converts a Psyche's hand-off state to JSON and back, and writes, reads or consumes it at its
 * fixed place in the perch. Writers go through serialize_wrapper_state and the atomic writer.
 * Readers reject text that is not UTF-8 before parsing, and every read or parse failure becomes
 * nullopt. load_and_delete is for a successor that takes the state once, while read_wrapper_state
 * and published_session are for readers that leave the file in place.
 */
#include "live/wrapper/wrapper_state.hpp"

#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/json.hpp"

namespace live::wrapper::wrapper_state {

namespace fs = std::filesystem;
using Json = common::core::json::Json;

std::expected<std::string, std::error_code> serialize_wrapper_state(const WrapperHandoffState& state) {
    Json doc = Json::object();
    doc["session_uuid"] = state.session_uuid;
    doc["gen"] = state.gen;
    doc["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
    // nlohmann's dump throws on a string that is not valid UTF-8, such as a bad session_uuid, and
    // that is reported as illegal_byte_sequence instead of escaping.
    try {
        return doc.dump(2);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
}

std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text) {
    namespace json = common::core::json;
    auto doc = json::parse_object_with(text, {"session_uuid", "gen", "last_fresh_launch_epoch"});
    if (!doc)
        return std::nullopt;
    auto uuid = json::text_field((*doc)["session_uuid"]);
    auto gen = json::u32_field((*doc)["gen"]);
    auto epoch = json::i64_field((*doc)["last_fresh_launch_epoch"]);
    // A failed typed read of any one of the three fields rejects the whole state, so a partial
    // state is never returned.
    if (!uuid || !gen || !epoch)
        return std::nullopt;
    return WrapperHandoffState{std::move(*uuid), *gen, *epoch};
}

std::optional<fs::path> wrapper_state_path(std::string_view agent_id) {
    if (!common::core::id_validate::validate_id(agent_id))
        return std::nullopt;
    return common::core::kivery::perch_dir(agent_id) / "wrapper-state.json";
}

std::expected<void, std::error_code> write_atomic(const fs::path& path, const WrapperHandoffState& state) {
    auto text = serialize_wrapper_state(state);
    if (!text)
        return std::unexpected(text.error());
    return common::core::kivery::atomic_write_string(path, *text);
}

std::expected<void, std::error_code> write_wrapper_state(std::string_view agent_id, const WrapperHandoffState& state) {
    auto path = wrapper_state_path(agent_id);
    if (!path)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    (void)common::core::kivery::make_private_dirs(path->parent_path());  // write_atomic reports what matters
    return write_atomic(*path, state);
}

namespace {

std::optional<std::string> read_utf8(const fs::path& path) {
    auto text = common::core::files::read_file(path);
    // Text that is not UTF-8 is treated like an unreadable file, so load_and_delete leaves such a
    // file in place instead of removing it.
    if (!text || !utf8::is_valid(text->begin(), text->end()))
        return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
    auto text = read_utf8(path);
    if (!text)
        return std::nullopt;
    auto st = parse_wrapper_state(*text);
    (void)common::core::no_follow::remove_entry(path);
    return st;
}

std::optional<WrapperHandoffState> read_wrapper_state(std::string_view agent_id) {
    auto path = wrapper_state_path(agent_id);
    if (!path)
        return std::nullopt;
    auto text = read_utf8(*path);
    if (!text)
        return std::nullopt;
    return parse_wrapper_state(*text);
}

std::optional<std::string> published_session(std::string_view psyche_id) {
    auto state = read_wrapper_state(psyche_id);
    // An empty uuid counts as no published session, so callers never receive an empty string.
    if (!state || state->session_uuid.empty())
        return std::nullopt;
    return std::move(state->session_uuid);
}

}  // namespace live::wrapper::wrapper_state
