// Pure text rules of the live context: front matter, Pulse Log cut, drift
// directive and rule, memory-format block.

#include <gtest/gtest.h>

#include <string>

#include "live/context.hpp"
#include "support/guards.hpp"

namespace lc = live::context;
using common::tracked::stamp::Stamp;

namespace {

// Branch, head_sha and head_subject stay absent unless given, so the drift cases can set an absent
// field against a present one.
Stamp make_stamp(std::string m, std::string p, std::optional<std::string> b = {}, std::optional<std::string> h = {},
                 std::optional<std::string> s = {}) {
    Stamp st;
    st.machine = std::move(m);
    st.project = std::move(p);
    st.branch = std::move(b);
    st.head_sha = std::move(h);
    st.head_subject = std::move(s);
    return st;
}

}  // namespace

TEST(FrontMatter, ParsesAllFiveKeysAndQuotedValues) {
    auto s = lc::parse_yaml_frontmatter_text(
        "---\nmachine: hostA\nproject: vivizo_duzuv_ara\nbranch: main\nhead_sha: abcdef1234\n"
        "head_subject: \"feat: refactor \\\"x\\\" \\\\ \\n\"\n---\nbody\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->machine, "hostA");
    EXPECT_EQ(s->project, "vivizo_duzuv_ara");
    EXPECT_EQ(s->branch, "main");
    EXPECT_EQ(s->head_sha, "abcdef1234");
    EXPECT_EQ(s->head_subject, "feat: refactor \"x\" \\ \\n");

    auto min = lc::parse_yaml_frontmatter_text("---\nmachine: m\nproject: p\n---\nbody\n");
    ASSERT_TRUE(min);
    EXPECT_EQ(min->machine, "m");
    EXPECT_FALSE(min->branch || min->head_sha || min->head_subject);
}

TEST(FrontMatter, LenientCasesThatStillParse) {
    // unknown lowercase key ignored, last duplicate wins, empty line skipped,
    // two blanks keep one, an empty optional value is present-but-empty
    auto s = lc::parse_yaml_frontmatter_text(
        "---\nmachine: first\nagent_key: x\n\nmachine:  second\nproject: p\nbranch: \n---\n");
    ASSERT_TRUE(s);
    // The value is everything after "key: ", so the second space in "machine:  second" is kept as
    // a leading space.
    EXPECT_EQ(s->machine, " second");
    EXPECT_EQ(s->branch, "");
}

TEST(FrontMatter, RejectedHeads) {
    // Machine and project plus eight more give ten key lines, which are still accepted; the
    // eleven-line head below is one too many.
    std::string ten_lines = "---\nmachine: m\nproject: p\n";
    for (int i = 0; i < 8; ++i)
        ten_lines += "k: v\n";
    ten_lines += "---\nbody";
    EXPECT_TRUE(lc::parse_yaml_frontmatter_text(ten_lines));

    std::string eleven = "---\n";
    for (int i = 0; i <= 10; ++i)
        eleven += "k: v\n";
    eleven += "---\n";

    // Refused: a prose line, no fence at the very start, a missing or newline-less closing fence,
    // an empty block, CRLF endings, keys with capitals, hyphens, digits or indentation, no space
    // after the colon, a missing project, and an empty key.
    const char* rejected[] = {
        "---\nmachine: m\nrandom prose text\nproject: p\n---\nbody\n",
        "# Heading\nbody\n",
        "\n---\nmachine: m\nproject: p\n---\n",
        "---\nmachine: m\nproject: p\nno-closing-fence\n",
        "---\nmachine: m\nproject: p\n---",  // closing fence without its newline
        "---\n---\nbody\n",                   // empty block
        "---\r\nmachine: m\r\nproject: p\r\n---\r\n",
        "---\nMachine: m\nproject: p\n---\n",
        "---\nmachine: m\nproject: p\nhead-sha: x\n---\n",
        "---\nmachine: m\nproject: p\nk1: x\n---\n",
        "---\nmachine: m\nproject: p\n key: x\n---\n",
        "---\nmachine: m\nproject:p\n---\n",
        "---\nmachine: m\n---\n",  // project missing
        "---\n: x\nmachine: m\nproject: p\n---\n",
    };
    for (const char* t : rejected)
        EXPECT_FALSE(lc::parse_yaml_frontmatter_text(t)) << t;
    EXPECT_FALSE(lc::parse_yaml_frontmatter_text(eleven));
    // A block refused for its length is also left in place by strip_frontmatter.
    EXPECT_EQ(lc::strip_frontmatter(eleven), eleven);
}

// The file reader refuses a missing file and any byte that is not valid UTF-8, even when the text
// would otherwise parse.
TEST(FrontMatter, FileReaderRejectsMissingAndNonUtf8) {
    testsupport::TempDir dir;
    EXPECT_FALSE(lc::parse_yaml_frontmatter(dir.path() / "missing.md"));
    testsupport::write_file(dir.path() / "bad.md", "---\nmachine: \xff\nproject: p\n---\n");
    EXPECT_FALSE(lc::parse_yaml_frontmatter(dir.path() / "bad.md"));
    testsupport::write_file(dir.path() / "ok.md", "---\nmachine: m\nproject: p\n---\n");
    EXPECT_TRUE(lc::parse_yaml_frontmatter(dir.path() / "ok.md"));
}

// Stripping needs only "---\n" at the start and a later "---\n" line; the keys are never checked,
// and only the first block is removed.
TEST(FrontMatter, StripChecksFencesAndCountOnly) {
    EXPECT_EQ(lc::strip_frontmatter("---\nm: a\nb: c\n---\nbody\n"), "body\n");
    EXPECT_EQ(lc::strip_frontmatter("# heading\nbody"), "# heading\nbody");
    EXPECT_EQ(lc::strip_frontmatter("---\nm: a\nno fence"), "---\nm: a\nno fence");
    EXPECT_EQ(lc::strip_frontmatter("---\nmachine: m\n---"), "---\nmachine: m\n---");
    // a head the parser refuses is still removed; later blocks stay
    std::string text = "---\nnot a key line\n---\nbody\n---\nmachine: m\nproject: p\n---\nmore\n";
    EXPECT_FALSE(lc::parse_yaml_frontmatter_text(text));
    EXPECT_EQ(lc::strip_frontmatter(text), "body\n---\nmachine: m\nproject: p\n---\nmore\n");
}

// Quotes come off only when the value both starts and ends with one and is longer than one
// character. In "\"trail\\\"" the last quote still closes the value, which leaves the backslash
// before it.
TEST(FrontMatter, UnquoteTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\"\"", ""},           {"\"", "\""},         {"plain", "plain"},     {"\"a\\\\b\"", "a\\b"},
        {"\"a\\\"b\"", "a\"b"}, {"\"a\\nb\"", "a\\nb"}, {"\"trail\\\"", "trail\\"}, {"\"x", "\"x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lc::unquote_yaml_value(c.in), c.out) << c.in;
}

TEST(FrontMatter, RoundTripsTheWriter) {
    // The leading space, the '#', the inner quotes, the backslash and the trailing space all have
    // to survive the writer and then the parser unchanged.
    Stamp s = make_stamp("m", " lead", "b#1", "abc", "feat: \"q\" \\ end ");
    auto back = lc::parse_yaml_frontmatter_text(common::tracked::stamp::yaml_frontmatter(s) + "body\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->project, " lead");
    EXPECT_EQ(back->branch, "b#1");
    EXPECT_EQ(back->head_subject, "feat: \"q\" \\ end ");
}

// The cut falls at the first unindented "## Pulse Log" line and drops everything after it, later
// sections included. Trailing spaces, tabs, CRs and blank lines before the cut shrink to a single
// newline, so a leading heading leaves "\n".
TEST(PulseLog, StripTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"## Status\nrunning\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
        {"## Pending Commune (written x)\ntext\n\n## Pulse Log (gen 5)\nlog\n",
         "## Pending Commune (written x)\ntext\n"},
        {"## Pulse Log (gen 5)\nlog\n## Pending Commune (written x)\nt\n", "\n"},
        {"a\n  ## Pulse Log (gen1)\nb\n", "a\n  ## Pulse Log (gen1)\nb\n"},  // indented: not a heading
        {"a \t\r\n\n## Pulse Log (gen9", "a\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lc::strip_pulse_log(c.in), c.out) << c.in;
}

TEST(Drift, DirectiveIsExact) {
    std::string_view d = lc::DRIFT_DIRECTIVE;
    // The length of 472 pins the whole text, while the pieces below check its question, its three
    // options and the missing peer-context option.
    EXPECT_EQ(d.size(), 472u);
    EXPECT_TRUE(d.starts_with("<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"));
    EXPECT_NE(d.find("  question: \"This project has advanced since my involvement. Should I catch up?\"\n"),
              std::string_view::npos);
    for (const char* opt : {"    - \"Observe new commits\"\n", "    - \"Skip for now\"\n", "    - \"Don't ask again\"\n"})
        EXPECT_NE(d.find(opt), std::string_view::npos) << opt;
    EXPECT_EQ(d.find("- \"Peek at peer contexts\""), std::string_view::npos);
    EXPECT_TRUE(d.ends_with("MUST NOT be offered.\n-->\n"));
}

// There is no drift without a stored stamp or when the projects differ, and the project comparison
// is case-sensitive. For the same project, a different branch, head_sha or machine, or a field
// present on one side and absent on the other, is drift; the subject alone is not.
TEST(Drift, RuleTable) {
    Stamp cur = make_stamp("m", "p", "main", "abc", "s");
    struct Case {
        std::optional<Stamp> stored;
        bool drift;
    } cases[] = {
        {std::nullopt, false},
        {make_stamp("m", "p", "main", "abc", "other subject"), false},
        {make_stamp("m", "completely-different-project", "x", "y"), false},
        {make_stamp("m", "P", "old", "000"), false},  // case-sensitive project
        {make_stamp("m", "p", "old-branch", "0000000000"), true},
        {make_stamp("m", "p", "main", "def"), true},
        {make_stamp("other", "p", "main", "abc"), true},
        {make_stamp("m", "p", std::nullopt, "abc"), true},  // present vs absent
    };
    for (const auto& c : cases)
        EXPECT_EQ(lc::project_drifted(c.stored, cur), c.drift)
            << (c.stored ? c.stored->project + "/" + c.stored->machine : "none");
}

TEST(Payload, MemformatBlockAndTokens) {
    // The body is wrapped as it is, with no newline added before the closing tag, and a blank line
    // always follows. The token uses a hyphen, not an underscore.
    EXPECT_EQ(lc::memformat_block("x\n"), "<memformat>\nx\n</memformat>\n\n");
    EXPECT_EQ(lc::memformat_block("x"), "<memformat>\nx</memformat>\n\n");
    std::string tok = lc::no_context_download_token("agent7");
    EXPECT_EQ(tok, "NO-CONTEXT:agent7 (no stored context)");
    EXPECT_EQ(tok.find("NO_CONTEXT:"), std::string::npos);
}
