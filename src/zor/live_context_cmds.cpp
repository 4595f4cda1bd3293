#include "zor/live_context_cmds.hpp"

#include <iostream>
#include <string>

#include "cli/refuse.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/refusal.hpp"
#include "live/context.hpp"

namespace zor::live_context_cmds {

namespace lc = live::context;
using cli::refuse::refuse;

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty())
            out.push_back(' ');
        out += w;
    }
    return out;
}

namespace {

std::string not_committed(std::string_view tag, std::string_view id, std::string_view why) {
    return std::string(tag) + std::string(id) + " tracked commit failed: " + std::string(why) +
           " (live_context.md holds the text; not committed)";
}

}  // namespace

int context_save(const cli::commands::LiveCommands::ContextSave& args) {
    // The perch rule, as every command has it: the tracked store alone would
    // take any length, and a path of such an id fails untagged.
    if (!common::core::id_validate::validate_id(args.self_id))
        return refuse(common::core::refusal::invalid_id(args.self_id));
    auto r = lc::context_save_result(args.self_id, join_words(args.summary));
    if (!r)
        return refuse(r.error());
    // SAVED promises the commit: a text only on disk is not yet saved.
    if (r->not_committed)
        return refuse(not_committed("SAVE_FAILED:", args.self_id, *r->not_committed));
    std::cout << "SAVED:" << args.self_id << "\n";
    return 0;
}

int amend_signoff(const cli::commands::LiveCommands::AmendSignoff& args) {
    if (!common::core::id_validate::validate_id(args.self_id))
        return refuse(common::core::refusal::invalid_id(args.self_id));
    auto r = lc::amend_signoff_result(args.self_id, join_words(args.message));
    if (!r)
        return refuse(r.error());
    if (r->warning)
        std::cerr << *r->warning << std::endl;
    if (r->not_committed)
        return refuse(not_committed("AMEND_FAILED:", args.self_id, *r->not_committed));
    std::cout << "AMENDED:" << args.self_id << "\n";
    return 0;
}

int psyche_download(const cli::commands::LiveCommands::PsycheDownload& args) {
    // Callers match NO-CONTEXT: alone: an id that can hold no context (none,
    // invalid) answers with it too; download_payload validates before any path.
    if (!args.self_id || args.self_id->empty())
        return refuse(std::string(lc::NO_CONTEXT_PREFIX) + " (psyche-download needs a SELF_ID)");
    const std::string& id = *args.self_id;
    if (!common::core::id_validate::validate_id(id))
        return refuse(lc::no_context_download_token(id));
    auto stored = lc::download(id);
    if (!stored)
        return refuse(lc::no_context_download_token(id));
    for (const auto& warning : stored->warnings)
        std::cerr << warning << std::endl;
    std::cout << stored->payload << std::flush;
    return 0;
}

int suppress_drift(const cli::commands::LiveCommands::SuppressDrift& args) {
    auto r = lc::suppress_drift_result(args.self_id, args.project);
    if (!r)
        return refuse(r.error());
    std::cout << "SUPPRESSED:" << args.self_id << " " << args.project << "\n";
    return 0;
}

}  // namespace zor::live_context_cmds
