// The download payload: blocks and their order, stamps and commit counts,
// drift directive with suppression, pending sections, injection form.

#include <gtest/gtest.h>

#include "common/tracked/git.hpp"
#include "common/tracked/stamp.hpp"
#include "live/context.hpp"
#include "support/lc_support.hpp"

namespace lc = live::context;
using namespace lctest;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

// Renders the front matter that stamp() gives for the current directory, used to store contexts
// that match it or differ from it in one field.
std::string front_matter_of_cwd() { return common::tracked::stamp::yaml_frontmatter(common::tracked::stamp::stamp()); }

}  // namespace

TEST(Download, NothingStoredGivesNone) {
    TempHome th;
    EXPECT_FALSE(lc::download_payload("never-used"));
    EXPECT_FALSE(lc::download_payload_for_injection("never-used"));
    // An invalid identifier (empty, separators, a dot, a space, or a relative path) gets no
    // payload, just as an unused id does.
    for (const char* bad : {"", "a/b", "a\\b", "a.b", "a b", "../etc"}) {
        EXPECT_FALSE(lc::download_payload(bad)) << bad;
        EXPECT_FALSE(lc::download_payload_for_injection(bad)) << bad;
    }
    // Refused ids created no agent folder.
    EXPECT_FALSE(fs::exists(th.home() / "psyches" / "tracked" / "agents" / "a"));
}

TEST(Download, BlocksInOrder) {
    TempHome th;
    fs::create_directories(agent_dir("m1"));
    write_file(agent_dir("m1") / "memformat.xml", "<fmt/>");
    auto only_mem = lc::download_payload("m1").value();
    // memformat.xml alone is enough for a payload: it is wrapped in memformat tags and followed by
    // a blank line and the current tag.
    EXPECT_TRUE(only_mem.starts_with("<memformat>\n<fmt/></memformat>\n\n<current ")) << only_mem;
    // Without stored front matter there is no psyche-stamp line.
    EXPECT_EQ(only_mem.find("<psyche-stamp"), std::string::npos);

    put_context("legacy", "## Status\nrunning\n");
    auto legacy = lc::download_payload("legacy").value();
    EXPECT_TRUE(legacy.starts_with("<current ")) << legacy;
    // A context with no front matter has both commit counts at 0, and its body follows the current
    // tag's line.
    EXPECT_NE(legacy.find(" commits_since=\"0\" commits_unpulled=\"0\"/>\n## Status\nrunning\n"), std::string::npos)
        << legacy;

    put_context("full", "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n# Body\ntext\n");
    write_file(agent_dir("full") / "memformat.xml", "<mf>x</mf>\n");
    auto full = lc::download_payload("full").value();
    size_t mem = full.find("<memformat>"), mem_end = full.find("</memformat>"), ps = full.find("<psyche-stamp"),
           cur = full.find("<current "), body = full.find("# Body");
    // The order is pinned: memformat, psyche-stamp, current, then the body.
    EXPECT_TRUE(mem < mem_end && mem_end < ps && ps < cur && cur < body) << full;
    EXPECT_NE(full.find("<psyche-stamp machine=\"m\" project=\"p\" branch=\"b\" head_sha=\"abc\" head_subject=\"s\"/>\n"),
              std::string::npos);
    // What follows the current tag's line is exactly the body, with the front matter removed.
    std::string after = full.substr(full.find("/>\n", cur) + 3);
    EXPECT_EQ(after, "# Body\ntext\n");
    // other project: no directive
    EXPECT_EQ(full.find("ATTENTION SELF"), std::string::npos);
}

// A stored file is never taken for no context: one that is not UTF-8 (a hand
// edit) is shown with U+FFFD for each bad byte, one that can't be read is
// left out, and a warning names each. Either had made the download answer
// that nothing was stored.
TEST(Download, AStoredFileThatIsNotUtf8OrCantBeReadIsNamedNeverAbsent) {
    TempHome th;
    put_context("bad", "---\nmachine: m\nproject: p\n---\ncaf\xe9 note\n");
    auto bad = lc::download("bad");
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->payload.find("<psyche-stamp machine=\"m\" project=\"p\"/>\n"), std::string::npos) << bad->payload;
    // Only the payload gets U+FFFD for the bad byte; the stored file keeps its original bytes, as
    // the next check shows.
    EXPECT_TRUE(bad->payload.ends_with("/>\ncaf\uFFFD note\n")) << bad->payload;
    EXPECT_EQ(bad->warnings,
              std::vector<std::string>{"WARNING: " + context_file("bad").string() +
                                       " is not valid UTF-8 (byte 0xe9 at offset 33); shown with each bad byte as "
                                       "U+FFFD"});
    EXPECT_EQ(read_file(context_file("bad")), "---\nmachine: m\nproject: p\n---\ncaf\xe9 note\n");
    // The plain and injection forms return the same payload, so the warnings are all that download
    // adds.
    EXPECT_EQ(lc::download_payload("bad"), bad->payload);
    EXPECT_EQ(lc::download_payload_for_injection("bad"), bad->payload);

    fs::create_directories(agent_dir("mem"));
    write_file(agent_dir("mem") / "memformat.xml", "<f>\xff</f>\n");
    auto mem = lc::download("mem");
    ASSERT_TRUE(mem);
    EXPECT_TRUE(mem->payload.starts_with("<memformat>\n<f>\uFFFD</f>\n</memformat>\n\n<current ")) << mem->payload;
    ASSERT_EQ(mem->warnings.size(), 1u);
    // Here the bad byte follows the three bytes of "<f>", giving offset 3.
    EXPECT_NE(mem->warnings[0].find("memformat.xml is not valid UTF-8 (byte 0xff at offset 3)"), std::string::npos);

    // Something that is no file where the context goes: named, not absent.
    fs::create_directories(context_file("odd"));
    auto odd = lc::download("odd");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->payload.starts_with("<current ")) << odd->payload;
    EXPECT_EQ(odd->warnings,
              std::vector<std::string>{"WARNING: " + context_file("odd").string() +
                                       " can't be read: Invalid argument; it is left out"});
    // The unreadable context still yields a payload, not an absent one.
    EXPECT_TRUE(lc::download_payload("odd"));
}

TEST(Download, CountsCommitsSinceTheStoredHead) {
    TempHome th;
    make_repo(th.work(), {"one", "two"});
    // Saving stamps the current HEAD into the stored front matter.
    ASSERT_TRUE(lc::context_save_result("a1", "state"));
    auto same = lc::download_payload("a1").value();
    EXPECT_NE(same.find("commits_since=\"0\""), std::string::npos);
    EXPECT_EQ(same.find("ATTENTION SELF"), std::string::npos) << same;

    git(th.work(), {"commit", "-q", "--allow-empty", "-m", "three"});
    auto moved = lc::download_payload("a1").value();
    // One new commit makes commits_since 1. Because the stored head no longer matches, the drift
    // directive is added.
    EXPECT_NE(moved.find("commits_since=\"1\" commits_unpulled=\"0\"/>\n"), std::string::npos) << moved;
    EXPECT_NE(moved.find(lc::DRIFT_DIRECTIVE), std::string::npos);
    EXPECT_NE(moved.find("head_subject=\"three\""), std::string::npos);

    // Only a hexadecimal commit id reaches rev-list: "HEAD~2" would count 2.
    put_context("a2", "---\nmachine: m\nproject: work\nhead_sha: HEAD~2\n---\nbody\n");
    // "HEAD~2" is not hexadecimal, so it is never passed to rev-list and the count stays 0.
    EXPECT_NE(lc::download_payload("a2").value().find("commits_since=\"0\""), std::string::npos);
}

TEST(Download, CountsCommitsNotYetPulled) {
    TempHome th;
    fs::path up = th.root() / "up";
    fs::create_directories(up);
    make_repo(up, {"one"});
    git(th.root(), {"clone", "-q", up.string(), th.work().string()});
    git(up, {"commit", "-q", "--allow-empty", "-m", "two"});
    git(up, {"commit", "-q", "--allow-empty", "-m", "three"});
    git(th.work(), {"fetch", "-q"});
    ASSERT_TRUE(lc::context_save_result("a1", "state"));
    auto payload = lc::download_payload("a1").value();
    // The two commits fetched from upstream but not in the local branch make commits_unpulled 2,
    // while commits_since stays 0.
    EXPECT_NE(payload.find(" commits_since=\"0\" commits_unpulled=\"2\"/>\n"), std::string::npos) << payload;
}

TEST(Download, DriftDirectiveUntilSuppressed) {
    TempHome th;
    make_repo(th.work());
    auto current = common::tracked::stamp::stamp();
    put_context("a1", "---\nmachine: " + current.machine +
                          "\nproject: work\nbranch: old-branch\nhead_sha: 0000000000\n---\n# ctx\n");
    auto drifted = lc::download_payload("a1").value();
    // The stored branch and sha differ from the current ones, so the directive sits between the
    // tag line and the body.
    EXPECT_NE(drifted.find("/>\n" + std::string(lc::DRIFT_DIRECTIVE) + "# ctx\n"), std::string::npos) << drifted;

    // Suppression is keyed by agent and project. It removes only the directive; both tags stay.
    ASSERT_TRUE(lc::suppress_drift_result("a1", "work"));
    auto quiet = lc::download_payload("a1").value();
    EXPECT_EQ(quiet.find("ATTENTION SELF"), std::string::npos);
    EXPECT_NE(quiet.find("<psyche-stamp "), std::string::npos);
    EXPECT_NE(quiet.find("<current "), std::string::npos);
    // the marker is per agent
    put_context("b2", read_file(context_file("a1")).value());
    EXPECT_NE(lc::download_payload("b2").value().find("ATTENTION SELF"), std::string::npos);

    // same everything but the machine: still drift; the subject alone is not
    put_context("c3", "---\nmachine: elsewhere\n" + front_matter_of_cwd().substr(front_matter_of_cwd().find("project:")) +
                          "x\n");
    EXPECT_NE(lc::download_payload("c3").value().find("ATTENTION SELF"), std::string::npos);
    std::string fm = front_matter_of_cwd();
    // 19 is the length of "head_subject: first" (13 + 1 + 5). Changing the subject alone does not
    // count as drift.
    fm.replace(fm.find("head_subject: first"), 19, "head_subject: other");
    put_context("d4", fm + "x\n");
    EXPECT_EQ(lc::download_payload("d4").value().find("ATTENTION SELF"), std::string::npos);
}

TEST(Download, DottedProjectCannotBeSuppressed) {
    TempHome th;
    fs::path proj = th.root() / "my.app";
    fs::create_directories(proj);
    make_repo(proj);
    testsupport::CwdGuard cwd(proj);
    put_context("a1", "---\nmachine: m\nproject: my.app\nhead_sha: 00\n---\nx\n");
    // A project name with a dot cannot be suppressed, and no suppressions folder is created.
    EXPECT_FALSE(lc::is_suppressed("a1", "my.app"));
    EXPECT_NE(lc::download_payload("a1").value().find("ATTENTION SELF"), std::string::npos);
    EXPECT_FALSE(fs::exists(th.home() / "suppressions"));
}

TEST(Download, ConsumesPendingDropFileOnce) {
    TempHome th;
    put_context("a1", "# baseline\n");
    write_file(th.work() / ".claude" / "a1-commune.md", "pending-body");
    auto first = lc::download_payload("a1").value();
    // A <id>-commune.md drop under the work dir is appended after the body as a Pending Commune
    // section with the time it was written.
    EXPECT_NE(first.find("# baseline\n\n## Pending Commune (written "), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with(")\npending-body\n"));
    // The drop file is removed once it has been stored.
    EXPECT_FALSE(fs::exists(th.work() / ".claude" / "a1-commune.md"));
    // stored with the context: shown again as body, not consumed twice
    auto second = lc::download_payload("a1").value();
    EXPECT_EQ(count(second, "pending-body"), 1u);
    // The stored context holds the section once, so a second download does not append it again.
    EXPECT_EQ(count(read_file(context_file("a1")).value(), "## Pending Commune"), 1u);

    // a drop file alone is enough for a payload
    write_file(th.work() / ".claude" / "fresh-signoff.md", "bye\n");
    auto only = lc::download_payload("fresh").value();
    EXPECT_NE(only.find("## Pending Signoff (written "), std::string::npos);
}

TEST(Download, InjectionDropsPulseLogButKeepsPendingSections) {
    TempHome th;
    put_context("a1", "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n");
    write_file(agent_dir("a1") / "memformat.xml", "<m/>\n");
    write_file(th.work() / ".claude" / "a1-signoff.md", "final words\n");
    auto injected = lc::download_payload_for_injection("a1").value();
    // The injection form keeps the memformat block at the front.
    EXPECT_TRUE(injected.starts_with("<memformat>\n<m/>\n</memformat>\n\n"));
    EXPECT_NE(injected.find("## Status\nrunning\n"), std::string::npos);
    // The whole Pulse Log section, heading and lines, is cut from the injection form.
    for (const char* gone : {"Pulse Log", "pulse one", "pulse two"})
        EXPECT_EQ(injected.find(gone), std::string::npos) << gone;
    // the consumed section is seen now, ahead of the log
    EXPECT_NE(injected.find("final words\n"), std::string::npos) << injected;

    put_context("b2", "## Status\nok\n\n## Pulse Log (gen3)\np\n");
    write_file(th.work() / ".claude" / "b2-commune.md", "note");
    auto full = lc::download_payload("b2").value();
    // The full form places the pending section before the Pulse Log in the payload.
    EXPECT_NE(full.find("## Status\nok\n\n\n## Pending Commune (written "), std::string::npos) << full;
    EXPECT_TRUE(full.ends_with(")\nnote\n## Pulse Log (gen3)\np\n")) << full;
    // the stored file gets a plain append at its end
    EXPECT_TRUE(read_file(context_file("b2")).value().starts_with("## Status\nok\n\n## Pulse Log (gen3)\np\n\n## Pending"));
}

// The resume step has no standard error: what the download could not do with
// a drop reaches the agent among the warnings, without terminal colours.
TEST(Download, InjectionWarningsNameTheDropsItCouldNotUse) {
    TempHome th;
    fs::create_directories(context_file("a1"));  // a directory: no section can be stored
    const fs::path commune = th.work() / ".claude" / "a1-commune.md";
    const fs::path signoff = th.work() / ".claude" / "a1-signoff.md";
    write_file(commune, "keep me");
    // A signoff drop that is not UTF-8 is set aside with an .unreadable- suffix rather than
    // appended.
    write_file(signoff, "\xff");
    auto d = lc::download_for_injection("a1");
    ASSERT_TRUE(d);
    std::string all;
    for (const auto& w : d->warnings)
        all += w + "\n";
    EXPECT_NE(all.find("\u26a0 psyche-download: failed to append pending commune for a1 to " +
                       context_file("a1").string() + ": "),
              std::string::npos)
        << all;
    // A commune drop that could not be appended stays in place so a later download can retry it.
    EXPECT_NE(all.find("(drop file retained for retry)\n"), std::string::npos) << all;
    EXPECT_NE(all.find("WARNING: " + signoff.string() + " is not valid UTF-8 (byte 0xff at offset 0); set aside as " +
                       signoff.string() + ".unreadable-"),
              std::string::npos)
        << all;
    // No escape byte appears, so no terminal colour codes reach the agent.
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
    EXPECT_EQ(read_file(commune).value(), "keep me");
    // The unreadable signoff no longer sits at its drop path.
    EXPECT_FALSE(fs::exists(signoff));
}
