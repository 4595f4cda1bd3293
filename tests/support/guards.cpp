/*
 * Scoped guards that each change one piece of process state in their constructor and undo it in
 * their destructor: environment variables, TZ, the file-size limit with its SIGXFSZ handler, the
 * working directory, and a temporary directory. TempHome stacks them. Its TempDir is built first,
 * then env_, then cwd_; destruction runs in reverse, so the working directory is left before the
 * variables are restored and the tree is removed. The file helpers at the end are used throughout
 * the test support.
 */
#include "support/guards.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

EnvGuard::~EnvGuard() {
    // Restore in reverse order so a variable changed twice ends at its first value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        // An empty optional means the variable was unset before its first change, so it is unset
        // again.
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

// Every call appends, even for a name already saved. For example, with KEEP=before, a set to
// "during" and then "again" saves [(KEEP,before),(KEEP,during)]; the reverse restore sets "during"
// and then "before".
void EnvGuard::remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

// tzset makes the C time functions pick up the new TZ immediately instead of at their next
// implicit read.
TzGuard::TzGuard(const char* tz) {
    env.set("TZ", tz);
    ::tzset();
}

TzGuard::~TzGuard() { ::tzset(); }

// SIGXFSZ is ignored before the limit is lowered, so an oversize write fails with EFBIG instead of
// killing the test process. Only the soft limit changes; the hard limit stays as it was.
FileSizeLimit::FileSizeLimit(unsigned long long bytes) : old_handler_(::signal(SIGXFSZ, SIG_IGN)) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    old_cur_ = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// The saved soft limit is put back before the old signal handler, so no write can exceed a limit
// while SIGXFSZ is deliverable.
FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(old_cur_);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, old_handler_);
}

CwdGuard::CwdGuard(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
}

// The error is swallowed because a destructor must not throw, and the previous directory may have
// been removed meanwhile.
CwdGuard::~CwdGuard() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

// mkdtemp replaces the XXXXXX in place and creates the directory. canonical then resolves any
// symlinked temp location, so paths built from it compare equal to fs::current_path().
TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable first so a test that chmod'ed a folder still cleans up.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignore;
        if (!it->is_symlink(ignore))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignore);
    }
    fs::remove_all(path_, ec);
}

TempHome::TempHome() : dir_("zor-home") {
    fs::create_directories(home());
    fs::create_directories(user() / ".claude");
    fs::create_directories(work());
    // This gitconfig gives commits an identity, the branch "main" and no signing, so git works
    // without the user's own config.
    write_file(root() / "gitconfig",
               "[user]\n\tname = Zor Test\n\temail = test@zor.invalid\n"
               "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n");
    // Each change goes through env_, so every variable here returns to its earlier value on scope
    // exit. The unsets keep the caller's session variables out of the test.
    env_.set("VER_EZUD", home().string())
        .set("HOME", user().string())
        .set("CLAUDE_CONFIG_DIR", (user() / ".claude").string())
        .set("GIT_CONFIG_GLOBAL", (root() / "gitconfig").string())
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .unset("XDG_DATA_HOME")
        .unset("XDG_CONFIG_HOME")
        .unset("ZOZ_TRACE")
        .unset("ZOR_SESSION_ID")
        .unset("ZOR_UNDER_WRAPPER")
        .unset("ZOR_HANDOFF_CHILD")
        .unset("ZOR_ECHO_COMMUNE")
        .unset("ZOZ_WRAPPER_HANDOFF")
        .unset("ZOZ_TRAMPOLINE_GUARD")
        .unset("CLAUDE_ENV_FILE")
        .unset("CLAUDE_PLUGIN_ROOT")
        .unset("CLAUDE_CODE_TEAM_NAME")
        .unset("CLAUDE_CODE_SESSION_ATTENDED")
        .unset("CLAUDE_CODE_ENTRYPOINT")
        .unset("COMPUTERNAME")
        .unset("GIT_DIR")
        .unset("GIT_WORK_TREE")
        .unset("GIT_INDEX_FILE");
    // The working directory changes last, once work() exists. The optional lets the destructor
    // leave it explicitly.
    cwd_.emplace(work());
}

TempHome::~TempHome() {
    cwd_.reset();  // leave the tree before it is removed
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    // trunc drops any earlier content, and binary writes the bytes unchanged.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream is checked after the write, so both a failed open and a failed write throw.
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

// The result has the form target.<nanoseconds since epoch>-<pid>.tmp; for target "x" and pid 42
// that is "x.<nanos>-42.tmp".
std::string writers_temp_name(const std::string& target, std::uint32_t pid) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    return target + "." + std::to_string(nanos) + "-" + std::to_string(pid) + ".tmp";
}

std::string gone_writers_temp_name(const std::string& target) { return writers_temp_name(target, 4000000000u); }

// Sorting makes the result independent of the order in which the directory lists its entries.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An empty optional comes back only when opening fails; an empty file gives "".
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testsupport
