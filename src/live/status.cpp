/*
 * Maps a Self id to its status file, reads the record back and writes it whole. Reading and
 * writing both go through psyche_status_path, so an invalid id stops before any file is touched.
 * read_psyche_status keeps a record only when all three fields parse with the right types;
 * current_generation turns an absent record into generation 1. Writing renders the record through
 * render_psyche_status and replaces the file through kivery's atomic write.
 */
#include "live/status.hpp"

#include <cerrno>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/json.hpp"

namespace fs = std::filesystem;
using common::core::json::Json;

namespace live::status {

std::optional<fs::path> psyche_status_path(const std::string& self_id) {
    // The id is checked before it becomes part of a file name, so an invalid id never reaches the
    // status directory.
    if (!common::core::id_validate::validate_id(self_id))
        return std::nullopt;
    return common::core::kivery::status_dir() / (self_id + ".json");
}

std::optional<PsycheStatus> read_psyche_status(const std::string& self_id) {
    auto path = psyche_status_path(self_id);
    if (!path)
        return std::nullopt;
    auto text = common::core::files::read_file(*path);
    if (!text)
        return std::nullopt;
    namespace json = common::core::json;
    auto doc = json::parse_object_with(*text, {"generation", "session_name", "last_started"});
    if (!doc)
        return std::nullopt;
    auto gen = json::u32_field((*doc)["generation"]);
    auto name = json::text_field((*doc)["session_name"]);
    auto started = json::text_field((*doc)["last_started"]);
    // One missing or mistyped field discards the whole record rather than filling in a default for
    // it.
    if (!gen || !name || !started)
        return std::nullopt;
    return PsycheStatus{*gen, std::move(*name), std::move(*started)};
}

std::uint32_t current_generation(const std::string& self_id) {
    auto s = read_psyche_status(self_id);
    // An unreadable, unparsable or incomplete file gives 1, the same value as PsycheStatus's
    // default generation.
    return s ? s->generation : 1;
}

std::string render_psyche_status(const PsycheStatus& status) {
    Json doc = Json::object();
    doc["generation"] = status.generation;
    doc["session_name"] = status.session_name;
    doc["last_started"] = status.last_started;
    // The replace handler swaps invalid UTF-8 in the strings instead of throwing, so rendering a
    // record with bad bytes still succeeds.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::error_code> write_psyche_status(const std::string& self_id, const PsycheStatus& status) {
    auto path = psyche_status_path(self_id);
    if (!path)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Replaced whole: a write cut short (a full disk) leaves the last record,
    // never an empty or partial one that reads as no record at all.
    return common::core::kivery::atomic_write_string(*path, render_psyche_status(status));
}

}  // namespace live::status
