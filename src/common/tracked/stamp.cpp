#include "common/tracked/stamp.hpp"

#include <atomic>
#include <cstdio>
#include <future>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "common/core/escape.hpp"
#include "common/core/text.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/repo.hpp"
#include "common/tracked/text.hpp"

namespace fs = std::filesystem;

namespace common::tracked::stamp {

using common::core::escape::event_attr_escape;
using git::git_in_dir;
using git::hostname;
using common::core::text::trim_ws;

namespace {

std::atomic<bool> g_stamp_warned{false};

fs::path current_dir_or_dot() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

// Why a stamp has no head commit: each is told as what it is.
enum class Missing { Unavailable, NotARepository, NoCommit };

// The head probe failed: git that could not run or answer in time is
// unavailable; a git that answered tells, through the top-level probe,
// whether this is a repository at all (outside one git says so, in words
// fixed by LC_ALL=C).
Missing why_no_head(const git::GitError& head, const std::expected<std::string, git::GitError>& top_level) {
    if (head.kind != git::GitError::Kind::NonZero) return Missing::Unavailable;
    if (top_level) return Missing::NoCommit;
    if (top_level.error().kind != git::GitError::Kind::NonZero) return Missing::Unavailable;
    if (top_level.error().detail.find("not a git repository") != std::string::npos) return Missing::NotARepository;
    return Missing::NoCommit;  // a bare repository: no work tree, and no commit yet
}

std::string_view missing_text(Missing missing) {
    switch (missing) {
        case Missing::Unavailable: return "git unavailable / timed out (>500ms)";
        case Missing::NotARepository: return "not a git repository";
        case Missing::NoCommit: return "no commit yet in this repository";
    }
    return "git unavailable / timed out (>500ms)";
}

bool is_line_breaking_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Up to the first line feed (and a carriage return right before it).
std::string_view first_line(std::string_view v) {
    auto lf = v.find('\n');
    if (lf == std::string_view::npos) return v;
    v = v.substr(0, lf);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    return v;
}

std::string trailer_value(std::string_view v) {
    auto line = first_line(v);
    auto trimmed = trim_ws(line);
    // Leading white space stays; only the end is trimmed.
    return std::string(line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size()));
}

std::optional<std::string> last_component_of_text(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto cut = path.find_last_of("/\\");
    auto name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (!utf8::is_valid(name.begin(), name.end())) return std::nullopt;
    return std::string(name);
}

}  // namespace

std::string Stamp::event_attrs() const {
    std::string out =
        fmt::format(" machine=\"{}\" project=\"{}\"", event_attr_escape(machine), event_attr_escape(project));
    if (branch) out += fmt::format(" branch=\"{}\"", event_attr_escape(*branch));
    if (head_sha) out += fmt::format(" head_sha=\"{}\"", event_attr_escape(*head_sha));
    if (head_subject) out += fmt::format(" head_subject=\"{}\"", event_attr_escape(*head_subject));
    return out;
}

Stamp stamp_in(const fs::path& dir) {
    Stamp s;
    s.machine = hostname();
    // Two probes: the head's id and subject ("<sha>\n<subject>"), then the top
    // level and branch ("<toplevel>\n<branch>"; a branch name holds no line
    // feed, a directory name may). Without a head commit (outside a
    // repository, or before its first commit) there is no branch to ask for,
    // only the top level; a bare repository, or a top level that is not UTF-8,
    // asks for each alone. The second probe runs beside the first: with a
    // head its answer is needed, and without one an unused answer of a
    // read-only probe costs nothing; a thread when one can be had, else it
    // runs when asked for.
    std::optional<std::string> top;
    std::optional<Missing> missing;
    auto top_and_branch = std::async(std::launch::async | std::launch::deferred, [&dir] {
        return git_in_dir(dir, {"rev-parse", "--show-toplevel", "--abbrev-ref", "HEAD"});
    });
    auto head = git::probe_in_dir(dir, {"log", "-1", "--format=%H%n%s"});
    if (head) {
        auto nl = head->find('\n');
        std::string_view sha = std::string_view(*head).substr(0, nl);
        std::string_view subject = nl == std::string::npos ? std::string_view{} : std::string_view(*head).substr(nl + 1);
        if (git::is_commit_id(sha)) {
            s.head_sha = std::string(sha);
            // A subject that is not UTF-8 is left out; the id stays.
            if (utf8::is_valid(subject.begin(), subject.end())) s.head_subject = text::cap_subject_72(subject);
        }
        if (auto both = top_and_branch.get(); both && both->find('\n') != std::string::npos) {
            auto cut = both->rfind('\n');
            top = std::string(trim_ws(std::string_view(*both).substr(0, cut)));
            s.branch = both->substr(cut + 1);
        } else {
            top = git_in_dir(dir, {"rev-parse", "--show-toplevel"});
            s.branch = git_in_dir(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
        }
        if (!s.head_sha) missing = Missing::NoCommit;
    } else {
        auto top_level = git::probe_in_dir(dir, {"rev-parse", "--show-toplevel"});
        if (top_level && utf8::is_valid(top_level->begin(), top_level->end())) top = *top_level;
        missing = why_no_head(head.error(), top_level);
    }
    std::optional<std::string> name;
    if (top) name = last_component_of_text(*top);
    if (!name) name = repo::last_component(dir);
    s.project = name.value_or("unknown");
    if (missing && !g_stamp_warned.exchange(true)) {
        const std::string line = fmt::format("WARNING: {}; stamping machine+project only\n", missing_text(*missing));
        std::fputs(line.c_str(), stderr);
    }
    return s;
}

Stamp stamp() { return stamp_in(current_dir_or_dot()); }

std::string commit_trailers(const Stamp& s, TrailerScope scope) {
    std::string out = "Machine: " + trailer_value(s.machine);
    if (scope == TrailerScope::Agent) out += "\nProject: " + trailer_value(s.project);
    if (s.branch) out += "\nBranch: " + trailer_value(*s.branch);
    if (s.head_sha) out += "\nHead-SHA: " + trailer_value(*s.head_sha);
    if (s.head_subject) out += "\nHead-Subject: " + trailer_value(*s.head_subject);
    return out;
}

std::string yaml_quote(std::string_view value) {
    bool needs = !value.empty() && (value.front() == ' ' || value.back() == ' ');
    for (char ch : value) {
        needs = needs || ch == ':' || ch == '#' || ch == '"' || is_line_breaking_control(static_cast<unsigned char>(ch));
    }
    if (!needs) return std::string(value);
    std::string out = "\"";
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '\\') out += "\\\\";
        else if (ch == '"') out += "\\\"";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (is_line_breaking_control(c)) out += fmt::format("\\x{:02X}", static_cast<int>(c));
        else out += ch;
    }
    out += '"';
    return out;
}

std::string yaml_frontmatter(const Stamp& s) {
    std::string out = "---\n";
    out += "machine: " + yaml_quote(s.machine) + "\n";
    out += "project: " + yaml_quote(s.project) + "\n";
    if (s.branch) out += "branch: " + yaml_quote(*s.branch) + "\n";
    if (s.head_sha) out += "head_sha: " + yaml_quote(*s.head_sha) + "\n";
    if (s.head_subject) out += "head_subject: " + yaml_quote(*s.head_subject) + "\n";
    out += "---\n";
    return out;
}

}  // namespace common::tracked::stamp
