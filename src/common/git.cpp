/*
 * Runs git as a child process with a scrubbed environment and fixed config overrides, and builds a
 * Stamp (machine, project, branch, head commit and subject) from its output. That Stamp is
 * rendered as event attributes, commit trailers or YAML front matter. run_git reports each failure
 * as a GitError, while the quiet helpers behind git_in_dir and the commit counts turn any failure,
 * timeout or invalid UTF-8 into nothing. The stamp's git-unavailable warning goes to stderr at
 * most once per process, through a shared atomic flag.
 */
#include "common/git.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <utf8.h>

#include "common/core/escape.hpp"
#include "common/repo.hpp"

namespace fs = std::filesystem;

namespace common::git {

// ---- text helpers ------------------------------------------------------------

std::string lossy_utf8(std::string_view bytes) {
    // Valid input is copied as is; otherwise each invalid sequence becomes U+FFFD, so the result
    // is always valid UTF-8.
    if (utf8::is_valid(bytes.begin(), bytes.end())) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(out), 0xFFFD);
    return out;
}

namespace {

// The code points of the Unicode White_Space property, so trimming also removes no-break and
// ideographic spaces, not only ASCII ones.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_ws(std::string_view text) {
    auto begin = text.begin();
    auto end = text.end();
    // Whole code points are decoded from each end, and a bound moves only past one confirmed as
    // white space; "\xE3\x80\x80ab " trims to "ab". utf8::next and utf8::prior throw on an invalid
    // sequence, and the catch leaves both bounds where they last stood.
    try {
        while (begin != end) {
            auto it = begin;
            if (!is_white_space(utf8::next(it, end))) break;
            begin = it;
        }
        while (end != begin) {
            auto it = end;
            if (!is_white_space(utf8::prior(it, begin))) break;
            end = it;
        }
    } catch (const utf8::exception&) {
        // An invalid sequence at either end is not white space: stop there.
    }
    return std::string_view(begin, end);
}

// ---- running git ---------------------------------------------------------------

std::string GitError::message() const {
    switch (kind) {
        case Kind::SpawnFailed: return "git: spawn failed (binary missing?)";
        case Kind::TimedOut: return "git: timed out";
        case Kind::NonZero: return fmt::format("git: nonzero exit: {}", trim_ws(detail));
        case Kind::Io: return fmt::format("git: io error: {}", detail);
    }
    return "git: spawn failed (binary missing?)";
}

common::core::spawn::EnvList git_environment() {
    // These variables can point git at another repository, index or object store, set an author or
    // committer identity, or add config. LC_ALL and GIT_TERMINAL_PROMPT are dropped here and added
    // back with fixed values, so each appears exactly once.
    static constexpr std::string_view dropped[] = {
        "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_PREFIX",
        "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE", "GIT_COMMITTER_NAME",
        "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
        "LC_ALL", "GIT_TERMINAL_PROMPT",
    };
    common::core::spawn::EnvList env;
    for (auto& [k, v] : common::core::spawn::current_environment()) {
        // The numbered GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n pairs go with GIT_CONFIG_COUNT and
        // are dropped with it.
        bool drop = k.starts_with("GIT_CONFIG_KEY_") || k.starts_with("GIT_CONFIG_VALUE_");
        for (auto d : dropped) drop = drop || k == d;
        if (!drop) env.emplace_back(std::move(k), std::move(v));
    }
    // LC_ALL=C keeps git's messages untranslated, and GIT_TERMINAL_PROMPT=0 makes git fail instead
    // of waiting for credentials.
    env.emplace_back("LC_ALL", "C");
    env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    return env;
}

namespace {

platform::spawn::ChildSpec git_spec(const std::vector<std::string>& args) {
    platform::spawn::ChildSpec spec;
    spec.program = "git";
    // Hooks, signing and fsmonitor come from the user's config and can fail or
    // hang a commit; none of them belongs in our runs.
    spec.args = {"-c", "core.hooksPath=/dev/null", "-c", "commit.gpgSign=false",
                 "-c", "tag.gpgSign=false",        "-c", "core.fsmonitor=false"};
    // The caller's arguments, including any "-C dir" from in_dir, follow the -c overrides, so they
    // are still global options placed before the subcommand.
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = git_environment();
    return spec;
}

std::vector<std::string> in_dir(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-C", dir.string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Quiet run: stdout only; nothing on any failure or invalid UTF-8.
std::optional<std::string> quiet(const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> limit) {
    auto spec = git_spec(args);
    spec.capture_stderr = false;
    auto run = platform::spawn::run_child(spec, limit);
    // A spawn failure, a timeout and a nonzero exit all give nothing, and the caller cannot tell
    // them apart.
    if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
    if (!utf8::is_valid(run->out.begin(), run->out.end())) return std::nullopt;
    return std::string(trim_ws(run->out));
}

// The whole trimmed output must be one decimal number: "12" gives 12, while "" or "12 x" gives
// nothing.
std::optional<std::uint64_t> parse_count(const std::optional<std::string>& out) {
    if (!out || out->empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(out->data(), out->data() + out->size(), n);
    if (ec != std::errc() || ptr != out->data() + out->size()) return std::nullopt;
    return n;
}

fs::path current_dir_or_dot() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    // When the working directory can't be read, the relative "." is used instead.
    return ec ? fs::path(".") : cwd;
}

}  // namespace

// Unlike quiet, stderr is kept for the NonZero detail, and invalid UTF-8 is replaced rather than
// rejected. An Io failure carries strerror of the recorded errno.
std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::optional<std::string_view> stdin_bytes,
                                             std::chrono::milliseconds timeout) {
    auto spec = git_spec(args);
    if (stdin_bytes) spec.input = std::string(*stdin_bytes);
    auto run = platform::spawn::run_child(spec, timeout);
    if (!run) {
        if (run.error().what == platform::spawn::ChildFailure::Io)
            return std::unexpected(GitError{GitError::Kind::Io, std::strerror(run.error().err)});
        return std::unexpected(GitError{GitError::Kind::SpawnFailed, {}});
    }
    if (run->timed_out) return std::unexpected(GitError{GitError::Kind::TimedOut, {}});
    if (run->exit_code != 0) return std::unexpected(GitError{GitError::Kind::NonZero, lossy_utf8(run->err)});
    return std::string(trim_ws(lossy_utf8(run->out)));
}

std::optional<std::string> git_in_dir(const fs::path& dir, const std::vector<std::string>& args) {
    // Bounded by PROBE_TIMEOUT; git_in_dir_unlimited waits as long as git runs.
    return quiet(in_dir(dir, args), PROBE_TIMEOUT);
}

std::optional<std::string> git_in_dir_unlimited(const fs::path& dir, const std::vector<std::string>& args) {
    return quiet(in_dir(dir, args), std::nullopt);
}

std::string head_branch_or_empty(const fs::path& dir) {
    // With -q, a detached HEAD makes symbolic-ref exit nonzero without a message, so the result is
    // "".
    return quiet({"-C", lossy_utf8(dir.string()), "symbolic-ref", "--short", "-q", "HEAD"}, std::nullopt)
        .value_or("");
}

// Between 4 and 64 hex digits in either case, which covers abbreviations and full ids. Any text
// holding "-" or "..", which git could read as an option or a range, is refused: "abc1" passes,
// "abc" does not.
bool is_commit_id(std::string_view sha) {
    if (sha.size() < 4 || sha.size() > 64) return false;
    for (char c : sha) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::optional<std::uint64_t> commits_since_in(const fs::path& dir, std::string_view sha) {
    if (!is_commit_id(sha)) return std::nullopt;
    // Counts the commits reachable from HEAD but not from sha: on a straight history with sha at
    // HEAD~3, that is 3.
    return parse_count(git_in_dir(dir, {"rev-list", "--count", std::string(sha) + "..HEAD"}));
}

std::optional<std::uint64_t> commits_since(std::string_view sha) {
    return commits_since_in(current_dir_or_dot(), sha);
}

std::optional<std::uint64_t> commits_unpulled_in(const fs::path& dir) {
    // Counts the upstream's commits missing from HEAD; with no upstream configured, git exits
    // nonzero and the result is nothing.
    return parse_count(git_in_dir(dir, {"rev-list", "--count", "HEAD..@{upstream}"}));
}

std::optional<std::uint64_t> commits_unpulled() { return commits_unpulled_in(current_dir_or_dot()); }

std::string hostname() {
    // COMPUTERNAME is used only when it is set, non-empty and valid UTF-8. Otherwise the hostname
    // program runs with no time limit, and "unknown" is the last resort.
    if (const char* name = std::getenv("COMPUTERNAME"); name && *name) {
        std::string_view v(name);
        if (utf8::is_valid(v.begin(), v.end())) return std::string(v);
    }
    platform::spawn::ChildSpec spec;
    spec.program = "hostname";
    spec.capture_stderr = false;
    auto run = platform::spawn::run_child(spec, std::nullopt);
    if (run && run->exit_code == 0) {
        auto name = std::string(trim_ws(lossy_utf8(run->out)));
        if (!name.empty()) return name;
    }
    return "unknown";
}

// ---- Stamp ---------------------------------------------------------------------

namespace {

// Shared by all threads; exchange lets only the first caller that sees a missing head print the
// warning.
std::atomic<bool> g_stamp_warned{false};

// Every C0 control except tab, plus DEL; tab passes through unchanged.
bool is_line_breaking_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Attribute value: the event escape, then control characters as numeric
// references so a directory name with a line feed can't break the envelope.
std::string attr_escape(std::string_view v) {
    std::string escaped = common::core::escape::event_attr_escape(v);
    std::string out;
    out.reserve(escaped.size());
    // After the event escape, each remaining control byte becomes a decimal reference, so a line
    // feed is written as "&#10;".
    for (char ch : escaped) {
        auto c = static_cast<unsigned char>(ch);
        if (is_line_breaking_control(c))
            out += fmt::format("&#{};", static_cast<int>(c));
        else
            out += ch;
    }
    return out;
}

// Up to the first line feed (and a carriage return right before it).
std::string_view first_line(std::string_view v) {
    // "a\r\nb" gives "a", and text without a line feed is returned whole.
    auto lf = v.find('\n');
    if (lf == std::string_view::npos) return v;
    v = v.substr(0, lf);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    return v;
}

std::string trailer_value(std::string_view v) {
    auto line = first_line(v);
    // Only the end of the first line is trimmed: "  main \nx" gives "  main".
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
    // Each attribute starts with a space, so the result appends straight after the tag name; the
    // optional ones appear only when set.
    std::string out = fmt::format(" machine=\"{}\" project=\"{}\"", attr_escape(machine), attr_escape(project));
    if (branch) out += fmt::format(" branch=\"{}\"", attr_escape(*branch));
    if (head_sha) out += fmt::format(" head_sha=\"{}\"", attr_escape(*head_sha));
    if (head_subject) out += fmt::format(" head_subject=\"{}\"", attr_escape(*head_subject));
    return out;
}

Stamp stamp_in(const fs::path& dir) {
    Stamp s;
    s.machine = hostname();
    std::optional<std::string> name;
    // The project is named after git's top-level directory, then after the last component of dir,
    // then "unknown". Each git probe has its own PROBE_TIMEOUT.
    if (auto top = git_in_dir(dir, {"rev-parse", "--show-toplevel"})) name = last_component_of_text(*top);
    if (!name) name = repo::last_component(dir);
    s.project = name.value_or("unknown");
    s.head_sha = git_in_dir(dir, {"rev-parse", "HEAD"});
    s.branch = git_in_dir(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (auto subject = git_in_dir(dir, {"log", "-1", "--pretty=%s"})) s.head_subject = cap_subject_72(*subject);
    // Only a missing head_sha triggers the warning; a detached HEAD still yields "HEAD" from
    // --abbrev-ref as the branch.
    if (!s.head_sha && !g_stamp_warned.exchange(true)) {
        std::fputs("WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n", stderr);
    }
    return s;
}

Stamp stamp() { return stamp_in(current_dir_or_dot()); }

std::string commit_trailers(const Stamp& s, TrailerScope scope) {
    // The Project trailer appears only in Agent scope. Each value is cut to its first line, so no
    // value can add trailer lines of its own.
    std::string out = "Machine: " + trailer_value(s.machine);
    if (scope == TrailerScope::Agent) out += "\nProject: " + trailer_value(s.project);
    if (s.branch) out += "\nBranch: " + trailer_value(*s.branch);
    if (s.head_sha) out += "\nHead-SHA: " + trailer_value(*s.head_sha);
    if (s.head_subject) out += "\nHead-Subject: " + trailer_value(*s.head_subject);
    return out;
}

std::string yaml_quote(std::string_view value) {
    // Quoting is needed for a leading or trailing space, ':', '#', '"' or a control character;
    // anything else, the empty string included, is written bare.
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
    // Keys come in a fixed order, and unset optional fields are omitted.
    std::string out = "---\n";
    out += "machine: " + yaml_quote(s.machine) + "\n";
    out += "project: " + yaml_quote(s.project) + "\n";
    if (s.branch) out += "branch: " + yaml_quote(*s.branch) + "\n";
    if (s.head_sha) out += "head_sha: " + yaml_quote(*s.head_sha) + "\n";
    if (s.head_subject) out += "head_subject: " + yaml_quote(*s.head_subject) + "\n";
    out += "---\n";
    return out;
}

std::string cap_subject_72(std::string_view subject) {
    auto text = lossy_utf8(first_line(subject));
    auto line = trim_ws(text);
    // Counts code points, not bytes: an 80-code-point subject keeps 72 and gains "…", while one of
    // exactly 72 is returned unchanged. Unchecked stepping suffices because lossy_utf8 has already
    // made the text valid.
    auto it = line.begin();
    std::size_t count = 0;
    while (it != line.end() && count < 72) {
        utf8::unchecked::next(it);
        ++count;
    }
    if (it == line.end()) return std::string(line);
    return std::string(line.begin(), it) + "\u2026";
}

}  // namespace common::git
