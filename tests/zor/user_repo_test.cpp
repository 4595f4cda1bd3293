// The user's own repository (Self's working directory) under the commands
// that stamp it: git never changes anything there and never runs a program
// that the repository's config names.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/records.hpp"
#include "support/git_repo.hpp"
#include "support/guards.hpp"
#include "support/hooks_support.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using common::core::records::PerchState;
using testsupport::GitRepo;
using testsupport::run_zor;
using testsupport::write_file;

namespace {

// An executable that leaves a mark when anything runs it.
fs::path marker_program(const fs::path& dir, const fs::path& mark) {
    const fs::path program = dir / "marker";
    write_file(program, "#!/bin/sh\necho \"$0 $*\" >> '" + mark.string() + "'\nexit 1\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// Puts a commit carrying a (made-up) signature on HEAD, so that a git asked to
// show signatures runs the configured gpg program.
void sign_head(const GitRepo& repo) {
    const std::string tree = repo.git({"rev-parse", "HEAD^{tree}"});
    const std::string parent = repo.git({"rev-parse", "HEAD"});
    const fs::path object = repo.path() / ".git" / "signed-commit";
    write_file(object, "tree " + tree + "\nparent " + parent +
                           "\nauthor A <a@zor.invalid> 1700000000 +0000\ncommitter A <a@zor.invalid> 1700000000 +0000\n"
                           "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEEmadeup\n"
                           " -----END PGP SIGNATURE-----\n\nsigned head\n");
    const std::string sha = repo.git({"hash-object", "-t", "commit", "-w", object.string()});
    repo.git({"update-ref", "refs/heads/main", sha});
}

}  // namespace

// A probe of the project that hits its time limit is killed; the project's
// own index.lock (a git of the user's at work) stays where it is.
TEST(UserRepo, TimedOutProbeRemovesNothingOfTheProject) {
    hooktest::HookHome h;
    h.perch("alpha", PerchState::Live);
    h.perch("alpha-psyche", PerchState::Psyche);
    GitRepo project(h.work());
    project.commit("first");
    const fs::path lock = h.work() / ".git" / "index.lock";
    write_file(lock, "");
    const auto bin = testsupport::install_fake_git(h.root() / "fakebin");
    h.env().set("PATH", bin.string() + ":" + std::getenv("PATH")).set("FAKE_GIT_MODE", "sleep");

    auto r = run_zor({"live", "commune", "alpha"}, {.stdin_text = "did things"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(lock)) << "a probe removed the project's index.lock";
}

// Each hostile setting of the project's config names a program that must
// never run, over every command that stamps or reads the project.
TEST(UserRepo, NoProgramNamedByTheRepositorysConfigRuns) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> config;  // {key, value}; "{m}" is the marker
        bool signed_head = false;
        bool attributes = false;
    };
    const Case cases[] = {
        {"gpg.program + log.showSignature", {{"gpg.program", "{m}"}, {"log.showSignature", "true"}}, true},
        {"core.fsmonitor", {{"core.fsmonitor", "{m}"}}},
        {"core.hooksPath", {{"core.hooksPath", "{hooks}"}}},
        {"diff.external", {{"diff.external", "{m}"}}},
        {"filter.*.process", {{"filter.hostile.process", "{m}"}, {"filter.hostile.clean", "{m}"},
                              {"filter.hostile.smudge", "{m}"}, {"filter.hostile.required", "true"}},
         false, true},
        {"core.pager", {{"core.pager", "{m}"}, {"pager.log", "{m}"}, {"pager.rev-parse", "{m}"}}},
    };
    for (const auto& c : cases) {
        hooktest::HookHome h;
        const fs::path mark = h.root() / "ran";
        const fs::path marker = marker_program(h.root(), mark);
        const fs::path hooks = h.root() / "hooks";
        fs::create_directories(hooks);
        for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "reference-transaction", "post-checkout",
                                 "post-index-change", "pre-auto-gc"})
            fs::copy_file(marker, hooks / hook);
        GitRepo project(h.work());
        if (c.attributes) {
            write_file(h.work() / ".gitattributes", "* filter=hostile\n");
            write_file(h.work() / "data.txt", "one\n");
        }
        project.commit("first");
        if (c.signed_head)
            sign_head(project);
        for (auto [key, value] : c.config) {
            if (value == "{m}")
                value = marker.string();
            if (value == "{hooks}")
                value = hooks.string();
            project.git({"config", key, value});
        }
        if (c.attributes)
            write_file(h.work() / "data.txt", "two\n");  // a change the clean filter would read
        h.perch("alpha", PerchState::Live);
        h.perch("alpha-psyche", PerchState::Psyche);

        EXPECT_EQ(run_zor({"live", "context-save", "alpha", "saved"}).out, "SAVED:alpha\n") << c.what;
        EXPECT_EQ(run_zor({"live", "commune", "alpha"}, {.stdin_text = "did things"}).exit_code, 0) << c.what;
        EXPECT_EQ(run_zor({"live", "psyche-download", "alpha"}).exit_code, 0) << c.what;
        auto resume = hooktest::run_hook("session-resume", "{}");
        EXPECT_NE(resume.out.find("<psyche-context id=\"alpha\">"), std::string::npos) << c.what;
        EXPECT_EQ(resume.err, "") << c.what;
        EXPECT_FALSE(fs::exists(mark)) << c.what << ": " << testsupport::read_file(mark).value_or("");
    }
}
