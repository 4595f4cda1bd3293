/*
 * Checks the Stamp record (machine, project, and optional branch, head SHA and head subject) and
 * its three renderings: event attributes, YAML front matter and commit trailers. It also checks
 * stamp_in, which fills a Stamp by running git in a directory. Rendering tests build Stamps by
 * hand. The stamp_in tests set the machine through COMPUTERNAME and make repositories with
 * GitRepo. They also put a fake git on PATH that sleeps, which shows the time limits on git and
 * the once-per-process warning, the latter in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <utf8cpp/utf8.h>

#include "common/tracked/stamp.hpp"
#include "common/tracked/text.hpp"
#include "support/git_repo.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace common::tracked::stamp;
using common::tracked::text::cap_subject_72;

namespace {

// full_stamp sets all five fields; bare_stamp leaves the three optional ones unset, so renderings
// show what happens when a field is absent.
Stamp full_stamp() { return Stamp{"m", "p", "b", "abc", "s"}; }
Stamp bare_stamp() { return Stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt}; }

// The search resumes one past each hit, so overlapping hits count: count("aaa", "aa") is 2.
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

// Each attribute comes with a leading space, an unset field gives no attribute at all, and values
// are XML-escaped: < > " & become &lt; &gt; &quot; &amp;.
TEST(StampRender, EventAttrs) {
    EXPECT_EQ(bare_stamp().event_attrs(), " machine=\"m\" project=\"p\"");
    EXPECT_EQ(full_stamp().event_attrs(),
              " machine=\"m\" project=\"p\" branch=\"b\" head_sha=\"abc\" head_subject=\"s\"");
    Stamp s = bare_stamp();
    s.head_subject = "feat: <script> \"x\" & y";
    EXPECT_EQ(s.event_attrs(),
              " machine=\"m\" project=\"p\" head_subject=\"feat: &lt;script&gt; &quot;x&quot; &amp; y\"");
}

// A directory may be named with a line feed on Linux; each rendering must keep
// one line per value.
TEST(StampRender, ControlCharactersNeverBreakALine) {
    // In attributes, CR, LF and ESC become numeric references (&#13;, &#10;, &#27;) while a tab
    // stays literal. In YAML they become quoted escapes, and a tab leaves the value unquoted.
    Stamp s{"m\r", "my\nproject", "b\x1b[31m", std::nullopt, "tab\there"};
    EXPECT_EQ(s.event_attrs(),
              " machine=\"m&#13;\" project=\"my&#10;project\" branch=\"b&#27;[31m\" head_subject=\"tab\there\"");
    EXPECT_EQ(yaml_frontmatter(s),
              "---\nmachine: \"m\\r\"\nproject: \"my\\nproject\"\nbranch: \"b\\x1B[31m\"\n"
              "head_subject: tab\there\n---\n");
    // Trailers keep only the first line of each value, trimmed at its end: "m\r" gives "m" and
    // "my\nproject" gives "my". ESC is kept as it is.
    EXPECT_EQ(commit_trailers(s, TrailerScope::Agent),
              "Machine: m\nProject: my\nBranch: b\x1b[31m\nHead-Subject: tab\there");
}

// Only fields that are set get a line, always in the order machine, project, branch, head_sha,
// head_subject.
TEST(StampRender, YamlFrontmatter) {
    EXPECT_EQ(yaml_frontmatter(bare_stamp()), "---\nmachine: m\nproject: p\n---\n");
    EXPECT_EQ(yaml_frontmatter(full_stamp()),
              "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
}

// Quoting is added only in these cases: ": ", a leading '#', a leading or trailing space, a quote,
// or a newline. Inside quotes, backslash and '"' are escaped; a bare value such as "back\\slash"
// is left as it is.
TEST(StampRender, YamlQuote) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a-b [c]\td", "a-b [c]\td"},
        {"feat: refactor", "\"feat: refactor\""},
        {"#comment", "\"#comment\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir \"x\"", "\"C:\\\\dir \\\"x\\\"\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"back\\slash", "back\\slash"},  // no quotes needed, so no escapes
        {"a\nb", "\"a\\nb\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(yaml_quote(in), out) << in;
}

// The Project scope drops only the Project line; every other line matches the Agent scope.
TEST(StampRender, CommitTrailers) {
    Stamp s{"host1", "vivizo_duzuv_ara", "main", "abc123", "feat: stuff"};
    EXPECT_EQ(commit_trailers(s, TrailerScope::Agent),
              "Machine: host1\nProject: vivizo_duzuv_ara\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
    EXPECT_EQ(commit_trailers(s, TrailerScope::Project),
              "Machine: host1\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
    EXPECT_EQ(commit_trailers(bare_stamp(), TrailerScope::Agent), "Machine: m\nProject: p");

    Stamp multi = bare_stamp();
    multi.branch = "main\r";
    multi.head_subject = "  first  \r\nsecond\nthird";
    // "main\r" loses its CR. The subject keeps only its first line, with the leading spaces kept
    // and the trailing ones dropped, so the two spaces stay after "Head-Subject: ".
    EXPECT_EQ(commit_trailers(multi, TrailerScope::Project), "Machine: m\nBranch: main\nHead-Subject:   first");
}

// 72 characters pass as they are; 73 give 72 plus an ellipsis. Only the first line is kept,
// trimmed at both ends, so "  padded \r\nnext" becomes "padded".
TEST(StampRender, CapSubject72) {
    EXPECT_EQ(cap_subject_72(std::string(72, 'a')), std::string(72, 'a'));
    EXPECT_EQ(cap_subject_72(std::string(73, 'a')), std::string(72, 'a') + "\u2026");
    EXPECT_EQ(cap_subject_72("first line\nsecond line"), "first line");
    EXPECT_EQ(cap_subject_72("  padded \r\nnext"), "padded");
    EXPECT_EQ(cap_subject_72(""), "");

    // The cap counts code points, not bytes: 23 'x' plus 49 emoji make the 72 kept, and the
    // ellipsis makes 73. No 4-byte emoji is cut in half, so the result stays valid UTF-8.
    std::string wide = std::string(23, 'x');
    for (int i = 0; i < 80; ++i) wide += "\U0001F600";
    auto capped = cap_subject_72(wide);
    ASSERT_TRUE(utf8::is_valid(capped.begin(), capped.end()));
    EXPECT_EQ(utf8::distance(capped.begin(), capped.end()), 73);
    EXPECT_TRUE(capped.ends_with("\u2026"));
}

// Outside any repository, the machine comes from COMPUTERNAME and the project from the folder's
// own name. The three git fields stay unset.
TEST(StampIn, OutsideARepositoryNamesTheDirectory) {
    testsupport::TempHome home;
    home.env().set("COMPUTERNAME", "box");
    fs::create_directories(home.work() / "plain-dir");
    Stamp s = stamp_in(home.work() / "plain-dir");
    EXPECT_EQ(s.machine, "box");
    EXPECT_EQ(s.project, "plain-dir");
    EXPECT_EQ(s.branch, std::nullopt);
    EXPECT_EQ(s.head_sha, std::nullopt);
    EXPECT_EQ(s.head_subject, std::nullopt);
    EXPECT_EQ(stamp_in(".").project, "unknown");  // "." has no name of its own
}

// With COMPUTERNAME unset, the machine is still found some other way. The subject of 106
// characters is capped the same way cap_subject_72 caps it, and the start from sub/deeper still
// names the top level.
TEST(StampIn, RepositoryGivesAllFiveFields) {
    testsupport::TempHome home;
    home.env().unset("COMPUTERNAME");
    testsupport::GitRepo repo(home.work() / "toplevel");
    std::string subject = "feat: " + std::string(100, 's');
    auto sha = repo.commit(subject + "\n\nbody", "f.txt", "x");
    fs::create_directories(repo.path() / "sub/deeper");

    Stamp s = stamp_in(repo.path() / "sub/deeper");
    EXPECT_FALSE(s.machine.empty());
    EXPECT_EQ(s.project, "toplevel");
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.head_sha, sha);
    EXPECT_EQ(s.head_sha->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.head_subject, cap_subject_72(subject));

    repo.git({"checkout", "-q", "--detach"});
    testsupport::CwdGuard cwd(repo.path());
    // On a detached HEAD the branch is the literal "HEAD".
    EXPECT_EQ(stamp().branch, "HEAD");
}

// With no commit yet, the branch is unset even though HEAD already points at main; only the
// project comes from the top level.
TEST(StampIn, WithoutAWorkTreeOrAHeadCommit) {
    testsupport::TempHome home;
    home.env().set("COMPUTERNAME", "box");
    // Before the first commit: the top level names the project, nothing else is known.
    testsupport::GitRepo unborn(home.work() / "fresh");
    fs::create_directories(unborn.path() / "sub");
    Stamp s = stamp_in(unborn.path() / "sub");
    EXPECT_EQ(s.project, "fresh");
    EXPECT_EQ(s.branch, std::nullopt);
    EXPECT_EQ(s.head_sha, std::nullopt);

    // A bare repository has a head and a branch but no top level.
    testsupport::GitRepo src(home.work() / "src");
    auto sha = src.commit("only");
    testsupport::git_checked(home.work(), {"clone", "-q", "--bare", "src", "bare.git"});
    // A bare repository is named by its own folder, including ".git", and still gives its branch,
    // SHA and subject.
    Stamp b = stamp_in(home.work() / "bare.git");
    EXPECT_EQ(b.project, "bare.git");
    EXPECT_EQ(b.branch, "main");
    EXPECT_EQ(b.head_sha, sha);
    EXPECT_EQ(b.head_subject, "only");
}

// The project keeps its line feed. The attributes encode it as &#10;, and the front matter stays
// at seven lines: two fences and five fields, with the project as one quoted line.
TEST(StampIn, ProjectWithLineFeedStaysOnOneLine) {
    testsupport::TempHome home;
    home.env().set("COMPUTERNAME", "box");
    testsupport::GitRepo repo(home.work() / "two\nlines");
    repo.commit("init");
    Stamp s = stamp_in(repo.path());
    EXPECT_EQ(s.project, "two\nlines");
    EXPECT_EQ(s.event_attrs().find('\n'), std::string::npos);
    EXPECT_EQ(count(yaml_frontmatter(s), "\n"), 7u);
}

// The warning says what happened: a directory outside any repository, or a
// repository before its first commit, is not a git that failed; once per process.
TEST(StampIn, WarnsOncePerProcessSayingWhyThereIsNoHeadCommit) {
    // There is one case for each cause of the warning: a plain folder, a repository with no
    // commit, a fake git that sleeps 3000 ms, and a PATH with no git. Each runs the probe as a new
    // process, so the warning's once-per-process state starts fresh for each case.
    testsupport::TempHome home;
    testsupport::GitRepo empty(home.work() / "empty");
    fs::create_directories(home.work() / "plain");
    const auto fake = testsupport::install_fake_git(home.root() / "fakebin");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    struct Case {
        fs::path dir;
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        {home.work() / "plain", path, "not a git repository"},
        {empty.path(), path, "no commit yet in this repository"},
        {home.work() / "plain", fake.string() + ":" + path, "git unavailable / timed out (>500ms)"},
        {home.work() / "plain", (home.root() / "nogit").string(), "git unavailable / timed out (>500ms)"},
    };
    // Set once before the loop and passed on to each child; only the case whose PATH leads with
    // the fake git reads it.
    home.env().set("FAKE_GIT_MODE", "sleep").set("FAKE_GIT_SLEEP_MS", "3000");
    const std::string probe = testsupport::fixture_path("stamp_probe").string();
    for (const auto& c : cases) {
        // EnvGuard puts PATH back after each case, so the next case starts from the same PATH.
        testsupport::EnvGuard env;
        env.set("PATH", c.path);
        // The probe is asked for three stamps. Three "machine=" lines must appear, but the warning
        // only once.
        auto r = testsupport::run_process({probe, c.dir.string(), "3"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(count(r.out, "machine="), 3u);
        EXPECT_EQ(r.err, "WARNING: " + c.why + "; stamping machine+project only\n") << c.dir << " " << c.path;
    }
}

// The fake git sleeps at each call. stamp_in still returns, with the project taken from the folder
// name "work" and no head SHA.
TEST(StampIn, HungGitStillStampsWithinTheProbeLimits) {
    testsupport::TempHome home;
    auto bin = testsupport::install_fake_git(home.root() / "fakebin");
    home.env().set("PATH", bin.string() + ":/usr/bin:/bin").set("FAKE_GIT_MODE", "sleep").set("COMPUTERNAME", "box");
    auto start = std::chrono::steady_clock::now();
    Stamp s = stamp_in(home.work());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));  // four probes of 500 ms
    EXPECT_EQ(s.project, "work");
    EXPECT_EQ(s.head_sha, std::nullopt);
}
