#include "zor/live_context_cmds.hpp"

#include <iostream>

#include "common/core/id_validate.hpp"
#include "common/core/refusal.hpp"
#include "common/tracked/error.hpp"
#include "live/context.hpp"
#include "zor/refuse.hpp"

namespace zor::live_context_cmds {

namespace lc = live::context;
using zor::refuse::refuse;

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty())
            out.push_back(' ');
        out += w;
    }
    return out;
}

int context_save(const cli::commands::LiveCommands::ContextSave& args) {
    auto r = lc::context_save_result(args.self_id, join_words(args.summary));
    if (!r)
        return refuse(r.error());
    std::cout << "SAVED:" << args.self_id << "\n";
    return 0;
}

int amend_signoff(const cli::commands::LiveCommands::AmendSignoff& args) {
    auto r = lc::amend_signoff_result(args.self_id, join_words(args.message));
    if (!r)
        return refuse(r.error());
    std::cout << "AMENDED:" << args.self_id << "\n";
    return 0;
}

int psyche_download(const cli::commands::LiveCommands::PsycheDownload& args) {
    if (!args.self_id || args.self_id->empty())
        return refuse(common::core::refusal::invalid_id("") + " (psyche-download needs a SELF_ID)");
    const std::string& id = *args.self_id;
    if (!common::core::id_validate::validate_id_chars(id))
        return refuse(common::core::refusal::invalid_id(id));
    auto payload = lc::download_payload(id);
    if (!payload)
        return refuse(lc::no_context_download_token(id));
    std::cout << *payload << std::flush;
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
