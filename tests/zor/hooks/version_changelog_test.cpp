// The version reminder: version rules, changelog reading, the block, the
// sentinel, the version check and the `version-remind` command.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/build_info.hpp"
#include "common/core/kivery.hpp"
#include "common/msg/spool.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "zor/hooks/version_changelog.hpp"

namespace fs = std::filesystem;
using namespace zor::hooks::version_changelog;
using testsupport::read_file;
using testsupport::run_zor;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

// Wrapped in optional so table rows compare directly with parse_semver_tuple's result.
std::optional<SemverTriple> triple(std::uint32_t a, std::uint32_t b, std::uint32_t c) { return SemverTriple{a, b, c}; }

fs::path sentinel(const TempHome& h) { return h.home() / "last-seen-version.json"; }

// Messages the version check left in `id`'s spool, as (sender, body).
std::vector<std::pair<std::string, std::string>> spooled(const std::string& id) {
    std::vector<std::pair<std::string, std::string>> out;
    // A missing result leaves the vector empty, so an unreadable spool and an empty one look alike
    // here.
    if (auto rows = common::msg::spool::peek_all(id, common::core::kivery::kivery_dir()))
        for (auto& r : *rows)
            out.emplace_back(r.from_id, r.body);
    return out;
}

// Returns the text between the first opening and first closing tag, e.g. "<a>x</a>" with tag "a":
// b=0, open size 3, e=4, substr(3, 1) = "x". A missing tag gives "<missing>", which never equals
// the empty string an empty element yields.
std::string element(const std::string& block, const std::string& tag) {
    auto open = "<" + tag + ">";
    auto b = block.find(open);
    auto e = block.find("</" + tag + ">");
    if (b == std::string::npos || e == std::string::npos)
        return "<missing>";
    return block.substr(b + open.size(), e - b - open.size());
}

constexpr const char* CHANGELOG =
    "# Changelog\n"
    "\n"
    "## [1.10.10] - 2026-05-16\n"
    "### Added\n"
    "- ten\n"
    "\n"
    "## [1.10.9] - 2026-05-15\n"
    "- nine\n"
    "## [1.10.5] - 2026-05-01\n"
    "- five\n";

}  // namespace

// Plain means three dot-separated runs of digits and nothing else; a triple also needs each part
// to fit 32 bits, so 4294967295 (2^32-1) parses and 4294967296 is plain yet yields nullopt.
// Leading zeros are accepted: "01" reads as 1.
TEST(VersionRules, PlainVersionsAndTriples) {
    struct Case {
        const char* text;
        bool plain;
        std::optional<SemverTriple> triple;
    };
    const Case cases[] = {
        {"1.10.10", true, triple(1, 10, 10)},
        {"0.0.0", true, triple(0, 0, 0)},
        {"999.999.999", true, triple(999, 999, 999)},
        {"01.2.3", true, triple(1, 2, 3)},
        {"4294967295.0.0", true, triple(4294967295u, 0, 0)},
        {"4294967296.0.0", true, std::nullopt},  // plain, but beyond 32 bits
        {"", false, std::nullopt},
        {"1.10", false, std::nullopt},
        {"1.10.10.10", false, std::nullopt},
        {"1.10.x", false, std::nullopt},
        {"1.10.10-rc1", false, std::nullopt},
        {"abc.def.ghi", false, std::nullopt},
        {" 1.10.10", false, std::nullopt},
        {"1.10.10 ", false, std::nullopt},
        {"1..10", false, std::nullopt},
        {".1.10", false, std::nullopt},
        {"1.10.", false, std::nullopt},
        {"v1.10.10", false, std::nullopt},
        {"+1.2.3", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_plain_semver(c.text), c.plain) << '"' << c.text << '"';
        EXPECT_EQ(parse_semver_tuple(c.text), c.triple) << '"' << c.text << '"';
    }
}

// Headings may carry a leading byte-order mark, trailing spaces or tabs, and a trailing carriage
// return; the date's shape is checked, not its value.
TEST(ChangelogHeading, AcceptsOnlyExactVersionHeadings) {
    const std::pair<const char*, SemverTriple> accepted[] = {
        {"## [1.10.10] - 2026-05-16", {1, 10, 10}},
        {"## [0.9.3] - 2025-12-01", {0, 9, 3}},
        {"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", {1, 10, 10}},
        {"## [1.10.10] - 2026-05-16   \t", {1, 10, 10}},
        {"## [1.10.10] - 2026-05-16\r", {1, 10, 10}},
        {"## [1.10.10] - 9999-99-99", {1, 10, 10}},  // not checked as a calendar date
    };
    for (const auto& [line, version] : accepted) {
        auto h = parse_h2(line);
        ASSERT_TRUE(h) << line;
        EXPECT_EQ(h->first, version) << line;
        // The date is always the 10-character value, with no trailing whitespace or carriage
        // return kept.
        EXPECT_EQ(h->second.size(), 10u) << line;
    }
    EXPECT_EQ(parse_h2("## [1.10.10] - 2026-05-16  ")->second, "2026-05-16");

    // Each line breaks exactly one rule: heading level, missing or malformed date, a non-plain
    // version, extra spaces, a missing bracket, or text after the date.
    const char* rejected[] = {
        "# [1.10.10] - 2026-05-16",       "### [1.10.10] - 2026-05-16",        "## [1.10.10]",
        "## ",                            "## [Unreleased]",                    "## [1.10.10] - 2026/05/16",
        "## [1.10.10] - 2026-05-16 (yanked)", "[1.10.10]: https://example.invalid/compare", "## [1.10.10-rc1] - 2026-05-16",
        "## [1.10] - 2026-05-16",         "## [1] - 2026-05-16",               "## [ 1.10.10 ] - 2026-05-16",
        " ## [1.10.10] - 2026-05-16",     "## [1.10.10] -2026-05-16",          "## [1.10.10] - 2026-5-16",
        "## [1.10.10 - 2026-05-16",       "##  [1.10.10] - 2026-05-16",        "## [1.10.10] - 2026-05-1a",
    };
    for (const char* line : rejected)
        EXPECT_FALSE(parse_h2(line)) << '"' << line << '"';
}

TEST(ChangelogParse, SectionsKeepTheirBodiesExactly) {
    // Each entry keeps its version, date, 1-based heading line and body.
    auto entries = parse_changelog(CHANGELOG);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].version, (SemverTriple{1, 10, 10}));
    EXPECT_EQ(entries[0].date, "2026-05-16");
    EXPECT_EQ(entries[0].line, 3u);
    // The body is the lines after the heading joined with "\n" without a final break, so the blank
    // line before the next heading shows only as the trailing "\n".
    EXPECT_EQ(entries[0].body, "### Added\n- ten\n");  // the blank line before the next heading stays
    EXPECT_EQ(entries[1].version, (SemverTriple{1, 10, 9}));
    EXPECT_EQ(entries[1].body, "- nine");
    EXPECT_EQ(entries[1].line, 7u);
    EXPECT_EQ(entries[2].body, "- five");  // the final line break adds no empty line

    // CRLF files, a byte-order mark, and a heading on the very first line.
    auto crlf = parse_changelog("\xEF\xBB\xBF## [1.0.0] - 2026-01-01\r\n\r\n- Bullet one\r\n- Bullet two\r\n\r\n"
                                "## [0.9.0] - 2025-12-01\r\n- Old\r\n");
    ASSERT_EQ(crlf.size(), 2u);
    EXPECT_EQ(crlf[0].line, 1u);
    // Carriage returns are stripped, and the blank line right after the heading makes the body
    // start with "\n".
    EXPECT_EQ(crlf[0].body, "\n- Bullet one\n- Bullet two\n");
    EXPECT_EQ(crlf[0].body.find("0.9.0"), std::string::npos);
    EXPECT_EQ(crlf[1].body, "- Old");

    // Text without any valid H2 heading yields no entries.
    EXPECT_TRUE(parse_changelog("# Changelog\n\nNothing released yet.\n").empty());
    EXPECT_TRUE(parse_changelog("").empty());
}

TEST(ChangelogParse, SectionsBetweenIsExclusiveLowInclusiveHighAndSorted) {
    std::vector<ChangelogEntry> entries;
    // Entries are deliberately unsorted (7, 5, 8, 6) to show that the result is sorted by version.
    for (std::uint32_t patch : {7u, 5u, 8u, 6u})
        entries.push_back({{1, 10, patch}, "2026-01-01", "", 0});
    entries.push_back({{1, 10, 6}, "2026-02-02", "again", 0});  // a duplicate keeps file order

    // The range is (1.10.5, 1.10.7]: 5 and 8 are left out, and the two 1.10.6 entries come out in
    // file order before 1.10.7.
    auto picked = sections_between(entries, {1, 10, 5}, {1, 10, 7});
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_EQ(picked[0]->version, (SemverTriple{1, 10, 6}));
    EXPECT_EQ(picked[0]->date, "2026-01-01");
    EXPECT_EQ(picked[1]->body, "again");
    EXPECT_EQ(picked[2]->version, (SemverTriple{1, 10, 7}));
    // An equal or inverted range selects nothing.
    EXPECT_TRUE(sections_between(entries, {1, 10, 7}, {1, 10, 7}).empty());
    EXPECT_TRUE(sections_between(entries, {1, 10, 8}, {1, 10, 5}).empty());
    EXPECT_EQ(sections_between(entries, {0, 0, 0}, {2, 0, 0}).size(), 5u);
}

TEST(ChangelogFile, FoundOnlyAsARegularUtf8FileUnderThePluginRoot) {
    TempHome h;
    fs::path root = h.root() / "plugin";
    // An unset or empty CLAUDE_PLUGIN_ROOT both mean there is no changelog path.
    h.env().unset("CLAUDE_PLUGIN_ROOT");
    EXPECT_FALSE(changelog_path());
    h.env().set("CLAUDE_PLUGIN_ROOT", "");
    EXPECT_FALSE(changelog_path());
    h.env().set("CLAUDE_PLUGIN_ROOT", root.string());
    EXPECT_FALSE(read_changelog());  // no file yet
    fs::create_directories(root / "CHANGELOG.md");
    // changelog_path wants a regular file; an existing directory of that name does not count.
    EXPECT_FALSE(changelog_path());  // a directory is no changelog
    fs::remove(root / "CHANGELOG.md");
    write_file(root / "CHANGELOG.md", "## [1.0.0] - 2026-01-01\n\xFF\xFE\n");
    EXPECT_TRUE(changelog_path());
    // The path resolves, but read_changelog refuses bytes that are not valid UTF-8.
    EXPECT_FALSE(read_changelog());  // not UTF-8
    write_file(root / "CHANGELOG.md", CHANGELOG);
    EXPECT_EQ(read_changelog(), std::string(CHANGELOG));
}

TEST(VersionSentinel, ReadsOnlyAPlainVersionAndReplacesWhole) {
    TempHome h;
    EXPECT_FALSE(read_sentinel());
    ASSERT_TRUE(write_sentinel("1.10.10"));
    // The sentinel is written as compact JSON with the single "version" key.
    EXPECT_EQ(read_file(sentinel(h)), R"({"version":"1.10.10"})");
    EXPECT_EQ(read_sentinel(), "1.10.10");
    ASSERT_TRUE(write_sentinel("1.2.3"));
    // The write goes through a ".tmp" sibling that is gone once the replacement finishes.
    EXPECT_FALSE(fs::exists(h.home() / "last-seen-version.json.tmp"));

    // Reading accepts any JSON object whose "version" string is a plain version, ignoring other
    // keys and whitespace; any other shape, type or string gives nullopt.
    const std::pair<const char*, std::optional<std::string>> contents[] = {
        {"{\n  \"version\": \"1.10.10\",\n  \"other\": 1\n}\n", "1.10.10"},
        {"not json", std::nullopt},
        {R"({"other":"x"})", std::nullopt},
        {R"(["1.10.10"])", std::nullopt},
        {R"({"version":1})", std::nullopt},
        {R"({"version":"1.10"})", std::nullopt},
        {R"({"version":"abc"})", std::nullopt},
        {R"({"version":"1.10.10-rc1"})", std::nullopt},
        {R"({"version":"1.10.10.10"})", std::nullopt},
        {R"({"version":""})", std::nullopt},
        {R"j({"version":"$(touch pwned)"})j", std::nullopt},
    };
    for (const auto& [text, expected] : contents) {
        write_file(sentinel(h), text);
        EXPECT_EQ(read_sentinel(), expected) << text;
    }
}

TEST(VersionSentinel, CurrentVersionHonoursANonEmptyOverride) {
    TempHome h;
    h.env().unset(std::string(OVERRIDE_ENV));
    // This pins the build version, so it must follow every version bump.
    EXPECT_EQ(current_version(), "1.10.23");
    EXPECT_EQ(current_version(), cli::build_info::VERSION);
    h.env().set(std::string(OVERRIDE_ENV), "");
    EXPECT_EQ(current_version(), "1.10.23");
    h.env().set(std::string(OVERRIDE_ENV), "1.99.99");
    EXPECT_EQ(current_version(), "1.99.99");
    // The override is not validated or trimmed.
    h.env().set(std::string(OVERRIDE_ENV), " 2.0 beta");  // returned as it is
    EXPECT_EQ(current_version(), " 2.0 beta");
}

TEST(VersionBlock, ResolvedFormCarriesMetadataInOrder) {
    std::string b = build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true);
    const char* in_order[] = {
        "<zoz-version-changelog>\n  <old>1.10.9</old>\n",
        "  <new>1.10.10</new>\n",
        "  <old_date>2026-05-15</old_date>\n",
        "  <new_date>2026-05-16</new_date>\n",
        "  <step_count>1</step_count>\n",
        "  <changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n",
        "  <instructions>\nRender an AskUserQuestion to confirm whether the user wants to see the changelog",
        "e.g. \"ZOZ plugin updated v1.10.9 \u2192 v1.10.10. Print changelog?\" (released 2026-05-15 \u2192 released "
        "2026-05-16).\n",
        "  1. \"Yes, full changelog\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and print every H2 "
        "section where 1.10.9 < version <= 1.10.10,",
        "OMIT any \"### BTS\" subsection",
        "  2. \"Yes, highlights only\" \u2014",
        "Do NOT draw from \"### BTS\" subsections",
        "  3. \"Skip\" \u2014 On selection: take no action.",
        "return control to whatever the user was working on before this prompt.\n  </instructions>\n"
        "</zoz-version-changelog>",
    };
    // Each piece is searched from where the previous one ended, so the pieces must appear in this
    // order without overlap.
    std::size_t at = 0;
    for (const char* piece : in_order) {
        auto found = b.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << b;
        at = found + std::string_view(piece).size();
    }
    EXPECT_EQ(at, b.size());  // no line break after the closing tag
    // No template placeholder may survive formatting.
    for (const char* placeholder : {"{old}", "{new}", "{step_count}", "{old_date}", "{new_date}", "{question}",
                                    "{dates}"})
        EXPECT_EQ(b.find(placeholder), std::string::npos) << placeholder;
}

TEST(VersionBlock, StepCountDatesAndDegradedForm) {
    // With only one date known, the question carries the step count but no dates suffix, and
    // old_date is empty.
    std::string five = build_block_reason("1.10.5", "1.10.10", std::nullopt, "2026-05-16", 5, true);
    EXPECT_EQ(element(five, "step_count"), "5");
    EXPECT_NE(five.find("\"ZOZ plugin updated v1.10.5 \u2192 v1.10.10 (5 versions). Print changelog?\".\n"),
              std::string::npos);  // one date missing: no dates suffix
    EXPECT_EQ(element(five, "old_date"), "");

    std::string zero = build_block_reason("1.10.9", "1.10.10", std::nullopt, std::nullopt, 0, true);
    EXPECT_EQ(element(zero, "step_count"), "0");  // the formatter does not raise it
    EXPECT_NE(zero.find("(0 versions). Print changelog?"), std::string::npos);

    // The last argument false gives the degraded form: the path becomes NOT_RESOLVED and the
    // question changes, but all three option labels stay.
    std::string degraded = build_block_reason("1.10.9", "1.10.10", std::nullopt, std::nullopt, 1, false);
    EXPECT_EQ(element(degraded, "old_date"), "");
    EXPECT_EQ(element(degraded, "new_date"), "");
    EXPECT_EQ(element(degraded, "changelog_path"), "NOT_RESOLVED");
    EXPECT_NE(degraded.find("The detailed changelog is NOT available right now"), std::string::npos);
    EXPECT_NE(degraded.find("Do NOT attempt to read the file"), std::string::npos);
    EXPECT_NE(degraded.find("\"ZOZ plugin updated v1.10.9 \u2192 v1.10.10. Detailed changelog not available right "
                            "now.\""),
              std::string::npos);
    for (const char* label : {"\"Yes, full changelog\"", "\"Yes, highlights only\"", "\"Skip\""})
        EXPECT_NE(degraded.find(label), std::string::npos) << label;
    EXPECT_EQ(degraded.find("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md"), std::string::npos);
    EXPECT_EQ(degraded.find("Print changelog?"), std::string::npos);
}

TEST(VersionCheck, AnnouncesAChangeOnceWithItsChangelog) {
    TempHome h;
    h.env().set("CLAUDE_PLUGIN_ROOT", (h.root() / "plugin").string());
    write_file(h.root() / "plugin" / "CHANGELOG.md", CHANGELOG);
    h.env().set(std::string(OVERRIDE_ENV), "1.10.9");

    // First check: recorded silently.
    EXPECT_TRUE(version_prompt("self"));
    EXPECT_EQ(read_sentinel(), "1.10.9");
    EXPECT_TRUE(version_prompt("self"));  // unchanged
    EXPECT_TRUE(spooled("self").empty());

    h.env().set(std::string(OVERRIDE_ENV), "1.10.10");
    // 1.10.9 to 1.10.10 spans one section; each date comes from its own version's heading.
    EXPECT_FALSE(version_prompt("self"));
    EXPECT_EQ(read_sentinel(), "1.10.10");
    auto msgs = spooled("self");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].first, "version-change");
    const std::string& block = msgs[0].second;
    EXPECT_EQ(element(block, "old"), "1.10.9");
    EXPECT_EQ(element(block, "new"), "1.10.10");
    EXPECT_EQ(element(block, "step_count"), "1");
    EXPECT_EQ(element(block, "old_date"), "2026-05-15");
    EXPECT_EQ(element(block, "new_date"), "2026-05-16");
    EXPECT_EQ(element(block, "changelog_path"), "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md");

    EXPECT_TRUE(version_prompt("self"));  // shown once
    EXPECT_EQ(spooled("self").size(), 1u);

    // Rolled back by version-remind: the next check prompts again, across
    // the sections in between (1.10.9 and 1.10.10 above 1.10.5).
    ASSERT_EQ(run_version_remind("1.10.5"), 0);
    auto change = version_change_to_show();
    ASSERT_TRUE(change);
    EXPECT_EQ(element(change->block, "step_count"), "2");
    EXPECT_EQ(element(change->block, "old_date"), "2026-05-01");
    EXPECT_EQ(read_sentinel(), "1.10.5") << "looking moves nothing";
}

TEST(VersionCheck, WithoutAChangelogTheStepCountIsEstimated) {
    TempHome h;
    h.env().unset("CLAUDE_PLUGIN_ROOT");
    struct Case {
        const char* old_version;
        const char* new_version;
        const char* steps;
    };
    // Without sections the cases show the estimate: the difference of the minor numbers when the
    // majors match (1.8 to 1.10 gives 2), and 1 when it would be 0, after a major change, on a
    // downgrade, or when a part does not fit 32 bits.
    const Case cases[] = {
        {"1.10.9", "1.10.10", "1"},  // minor numbers equal: raised to 1
        {"1.8.2", "1.10.0", "2"},
        {"1.10.0", "2.0.0", "1"},    // major changed
        {"1.10.10", "1.8.0", "1"},   // downgrade
        {"1.2.3", "1.9.99999999999", "1"},  // a part beyond 32 bits
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_sentinel(c.old_version));
        h.env().set(std::string(OVERRIDE_ENV), c.new_version);
        auto change = version_change_to_show();
        ASSERT_TRUE(change) << c.old_version << " -> " << c.new_version;
        EXPECT_EQ(element(change->block, "step_count"), c.steps) << c.old_version << " -> " << c.new_version;
        EXPECT_EQ(element(change->block, "changelog_path"), "NOT_RESOLVED");
        EXPECT_EQ(element(change->block, "old_date"), "");
    }

    // A changelog without the versions' sections: resolved, yet one step and no dates.
    h.env().set("CLAUDE_PLUGIN_ROOT", (h.root() / "plugin").string());
    // A changelog without the versions' sections still resolves the path but falls back to one
    // step and empty dates.
    write_file(h.root() / "plugin" / "CHANGELOG.md", "# Changelog\n");
    ASSERT_TRUE(write_sentinel("1.0.0"));
    h.env().set(std::string(OVERRIDE_ENV), "1.5.0");
    auto change = version_change_to_show();
    ASSERT_TRUE(change);
    EXPECT_EQ(element(change->block, "step_count"), "1");
    EXPECT_EQ(element(change->block, "changelog_path"), "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md");
    EXPECT_EQ(element(change->block, "new_date"), "");
}

TEST(VersionCheck, NothingIsShownUnlessTheSentinelMoved) {
    TempHome h;
    h.env().unset("CLAUDE_PLUGIN_ROOT");
    ASSERT_TRUE(write_sentinel("1.10.9"));
    h.env().set(std::string(OVERRIDE_ENV), "1.10.10");
    {
        // The sentinel cannot be replaced: nothing is shown, since it
        // would come again at every check.
        testsupport::FileSizeLimit limit;
        EXPECT_TRUE(version_prompt("self"));
    }
    EXPECT_EQ(read_sentinel(), "1.10.9");
    EXPECT_TRUE(spooled("self").empty());

    // A non-plain current version gives no notice and leaves the sentinel as it was.
    h.env().set(std::string(OVERRIDE_ENV), "1.10.10-dev");  // not plain: left alone
    EXPECT_TRUE(version_prompt("self"));
    EXPECT_EQ(read_sentinel(), "1.10.9");
    EXPECT_TRUE(spooled("self").empty());
}

// The sentinel used to move before the block was queued: a check that
// could not queue it (or was killed in between) lost the notice for good.
TEST(VersionCheck, ANoticeThatWasNotQueuedIsKeptForTheNextCheck) {
    TempHome h;
    h.env().unset("CLAUDE_PLUGIN_ROOT");
    ASSERT_TRUE(write_sentinel("1.10.9"));
    h.env().set(std::string(OVERRIDE_ENV), "1.10.10");
    // A spool that is a directory takes nothing, and nobody listens.
    const fs::path spool = common::msg::spool::spool_file("self", common::core::kivery::kivery_dir());
    // A directory at the spool path makes queuing fail; the sentinel stays at 1.10.9, so the
    // notice is queued before the sentinel moves and comes again at the next check.
    fs::create_directories(spool);
    EXPECT_TRUE(version_prompt("self"));
    EXPECT_EQ(read_sentinel(), "1.10.9");

    fs::remove(spool);
    EXPECT_FALSE(version_prompt("self"));
    EXPECT_EQ(read_sentinel(), "1.10.10");
    auto msgs = spooled("self");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(element(msgs[0].second, "old"), "1.10.9");
    EXPECT_EQ(element(msgs[0].second, "new"), "1.10.10");
}

TEST(VersionRemindCommand, RollsTheSentinelBack) {
    TempHome h;
    // An invalid version exits with 1, writes the error to stderr and creates no sentinel.
    auto bad = run_zor({"version-remind", "not-a-version"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "error: not-a-version must match X.Y.Z semver\n");
    EXPECT_FALSE(fs::exists(sentinel(h)));

    auto ok = run_zor({"version-remind", "1.10.9"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(read_file(sentinel(h)), R"({"version":"1.10.9"})");
    EXPECT_EQ(read_sentinel(), "1.10.9");

    // The lambda confines the limit to the command itself, so the following read_sentinel runs
    // without it.
    auto failed = [] {
        testsupport::FileSizeLimit limit;
        return run_zor({"version-remind", "1.10.8"});
    }();
    EXPECT_EQ(failed.exit_code, 1);
    // rfind with position 0 returning 0 is a prefix test.
    EXPECT_EQ(failed.err.rfind("error: write sentinel: ", 0), 0u) << failed.err;
    EXPECT_EQ(read_sentinel(), "1.10.9");

    // Exit code 2 for a missing argument, apart from the 1 for bad input or a failed write.
    EXPECT_EQ(run_zor({"version-remind"}).exit_code, 2);  // OLD is required
}

// The changelog shipped with the plugin: the reader must find the running
// version in it, newest first, each section dated and described.
TEST(PluginChangelog, NamesTheBuildVersionNewestFirst) {
    // Reads the changelog from the source tree through the ZOR_TEST_SOURCE_DIR macro, not from an
    // installed plugin.
    auto text = read_file(fs::path(ZOR_TEST_SOURCE_DIR) / ".." / "plugin" / "CHANGELOG.md");
    ASSERT_TRUE(text);
    auto entries = parse_changelog(*text);
    ASSERT_FALSE(entries.empty());
    // The newest section must match the build version, each section must hold at least one "- "
    // bullet, and versions must strictly decrease down the file.
    EXPECT_EQ(entries.front().version, parse_semver_tuple(cli::build_info::VERSION));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_NE(entries[i].body.find("- "), std::string::npos) << "empty section at line " << entries[i].line;
        if (i > 0) {
            EXPECT_LT(entries[i].version, entries[i - 1].version) << "line " << entries[i].line;
        }
    }
}
