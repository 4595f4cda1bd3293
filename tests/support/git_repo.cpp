#include "support/git_repo.hpp"

#include <stdexcept>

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
    fs::remove(dir / "git", ec);
    fs::create_symlink(fixture_path("slow_git"), dir / "git");
    return dir;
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
    git({"commit", "-q", "--allow-empty", "-m", subject});
    return head();
}

std::string GitRepo::head() const { return git({"rev-parse", "HEAD"}); }

}  // namespace testsupport
