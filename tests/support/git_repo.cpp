/*
 * Creates git repositories for tests and can route git through a fake wrapper. install_fake_git
 * links the fake into a directory, and real_git finds the first executable git along PATH.
 * relay_git_through_fake combines the two: it records PATH and the relay settings in the caller's
 * EnvGuard, so they are undone when that guard's scope ends. git_checked runs `git -C dir` through
 * run_process, and GitRepo sends all of its git calls through it.
 */
#include "support/git_repo.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;

namespace testsupport {

fs::path fixture_path(const std::string& name) {
    return fs::path(zor_binary()).parent_path() / ("fixture_" + name);
}

fs::path install_fake_git(const fs::path& dir) {
    fs::create_directories(dir);
    std::error_code ec;
    // create_symlink fails when the name already exists, so any earlier link is removed first; the
    // error is ignored because a missing link is the normal case.
    fs::remove(dir / "git", ec);
    fs::create_symlink(fixture_path("slow_git"), dir / "git");
    return dir;
}

std::string real_git() {
    const char* path = std::getenv("PATH");
    const std::string_view search = path ? path : "/usr/bin:/bin";
    // The bound is inclusive, so a trailing ':' still yields one last empty entry, which probes a
    // relative "git". For "/a:/b": start 0 finds ':' at 2 and gives "/a"; start 3 finds nothing,
    // so end is 5 and gives "/b"; start 6 ends the loop.
    for (std::size_t start = 0; start <= search.size();) {
        const std::size_t end = std::min(search.find(':', start), search.size());
        const fs::path candidate = fs::path(search.substr(start, end - start)) / "git";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return {};
}

void relay_git_through_fake(EnvGuard& env, const fs::path& dir) {
    // This runs before PATH changes; after the change, the first git found would be the fake link
    // itself.
    const std::string real = real_git();
    if (real.empty())
        throw std::runtime_error("no git on PATH to relay to");
    const char* path = std::getenv("PATH");
    env.set("PATH", install_fake_git(dir).string() + ":" + (path ? path : "/usr/bin:/bin"))
        .set("FAKE_GIT_MODE", "relay")
        .set("FAKE_GIT_REAL", real);
}

std::string git_checked(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    if (r.exit_code != 0) {
        std::string joined;
        for (const auto& a : args) joined += " " + a;
        throw std::runtime_error("git" + joined + " failed: " + r.err);
    }
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
}

GitRepo::GitRepo(fs::path dir, const std::string& branch) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    git({"init", "-q", "-b", branch});
}

std::string GitRepo::commit(const std::string& subject, const std::string& file, const std::string& content) {
    if (!file.empty()) write_file(dir_ / file, content);
    git({"add", "-A"});
    // --allow-empty lets a commit succeed when no file was given or nothing changed.
    git({"commit", "-q", "--allow-empty", "-m", subject});
    return head();
}

std::string GitRepo::head() const { return git({"rev-parse", "HEAD"}); }

}  // namespace testsupport
