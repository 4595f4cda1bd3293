/*
 * Tests how zor messages are ranked by priority and how they are rendered into an escaped block.
 * The block gets a banner chosen by its highest priority and is cut at a byte cap with a
 * truncation notice, never inside a character or entity. The later tests find a perch from its
 * record on disk, either by the test process's parent pid or by session. Those lookups patch the
 * record's session id and keep answers in a session cache file. Each fixture's TempHome keeps
 * every record and cache in a temporary home.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <utf8cpp/utf8.h>

#include "common/core/kivery.hpp"
#include "common/core/process.hpp"
#include "common/core/records.hpp"
#include "common/events/hook_output.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::events::hook_output;
using common::core::records::InfoJson;
using common::core::records::PerchState;

namespace {

// The sender "version-change" with this body must rank high and must not count as informational,
// although it is not an ordinary message.
const std::string kChangelog =
    "<zoz-version-changelog>\n<old>1.10.9</old>\n<new>1.10.10</new>\n</zoz-version-changelog>";

// A substring check used by the banner and shape tests.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// A "-psyche" suffix lowers a sender to normal, but only in lower case: "alice-PSYCHE" stays high.
// The notice marker gives "info" whatever the sender is.
TEST(HookBlock, PrioritiesAndInformationalNotices) {
    struct Case {
        std::string sender, body, priority;
    } cases[] = {
        {"alice", "hi", "high"},
        {"alice-psyche", "hi", "normal"},
        {"alice", "[WORKING_PERCH_NOTICE] x", "info"},
        {"alice-psyche", "[WORKING_PERCH_NOTICE] x", "info"},
        {"version-change", kChangelog, "high"},
        {"alice-PSYCHE", "hi", "high"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_priority(c.sender, c.body), c.priority) << c.sender << ": " << c.body;
    // The marker must match in upper case. Lower case, an empty body or a changelog is not
    // informational.
    for (const std::string& no : {std::string("hello world"), std::string(""),
                                  std::string("just a regular zor message body"), kChangelog,
                                  std::string("[working_perch_notice]")})
        EXPECT_FALSE(is_informational(no)) << no;
    // The marker may stand anywhere in the body, not only at its start.
    EXPECT_TRUE(is_informational("[WORKING_PERCH_NOTICE] Your perch is foo-w1."));
    EXPECT_TRUE(is_informational("before [WORKING_PERCH_NOTICE] after"));
}

// Each case lists texts the block must contain and texts it must not. One high message brings
// HIGH_BANNER beside normal ones, and a high message beside an info one hides the informational
// banner.
TEST(HookBlock, BannersFollowTheHighestPriority) {
    struct Case {
        std::vector<PendingMessage> messages;
        std::vector<std::string> present, absent;
    } cases[] = {
        {{{"bob-psyche", "a"}, {"carol", "b"}},
         {"priority=\"normal\"", "priority=\"high\"", "[ZOR SYSTEM - HIGHEST PRIORITY]",
          "high-priority zor messages above"},
         {}},
        {{{"carol", "please reply"}}, {"priority=\"high\"", std::string(HIGH_BANNER)}, {}},
        {{{"w", "[WORKING_PERCH_NOTICE] Your perch is x-w1."}},
         {"priority=\"info\"", "[ZOR SYSTEM] Informational"},
         {"[ZOR SYSTEM - HIGHEST PRIORITY]"}},
        {{{"bob-psyche", "fyi"}}, {"priority=\"normal\""}, {"priority=\"high\"", "priority=\"info\"", "[ZOR SYSTEM"}},
        {{{"version-change", kChangelog}}, {"priority=\"high\"", std::string(HIGH_BANNER)}, {"priority=\"info\""}},
        {{{"w", "[WORKING_PERCH_NOTICE] n"}, {"carol", "x"}}, {std::string(HIGH_BANNER)}, {"[ZOR SYSTEM] Info"}},
    };
    for (const auto& c : cases) {
        auto block = format_zor_messages(c.messages);
        for (const auto& p : c.present)
            EXPECT_TRUE(has(block, p)) << p << "\n" << block;
        for (const auto& a : c.absent)
            EXPECT_FALSE(has(block, a)) << a << "\n" << block;
    }
    // These byte lengths are pinned, so any edit to the banner or notice text fails here. The cap
    // tests below rest on the notice's 54 bytes.
    EXPECT_EQ(HIGH_BANNER.size(), 299u);
    EXPECT_EQ(INFO_BANNER.size(), 103u);
    EXPECT_EQ(TRUNCATION_NOTICE.size(), 54u);
}

TEST(HookBlock, ExactShapeAndEscaping) {
    // An empty list still gives both wrapper tags, followed by a blank line.
    EXPECT_EQ(format_zor_messages({}), "<zor_messages>\n</zor_messages>\n\n");
    // In the attribute the quote becomes "&quot;". In the body "&", "<" and ">" are escaped but
    // quotes stay, and "&lt;" is escaped again to "&amp;lt;", so no entity passes through as
    // written.
    EXPECT_EQ(format_zor_messages({{"a\"b-psyche", "x & <y>\n&lt; \"q\""}}),
              "<zor_messages>\n"
              "<zor_message from=\"a&quot;b-psyche\" priority=\"normal\">x &amp; &lt;y&gt;\n&amp;lt; \"q\"</zor_message>\n"
              "</zor_messages>\n\n");
}

// A cut block is still a whole block: every element it opens it closes, and
// the cut splits no character and no entity.
void expect_well_formed_cut(const std::string& block, std::string_view notice = TRUNCATION_NOTICE) {
    // The failure message shows only the last 200 bytes of a long block.
    ASSERT_TRUE(block.ends_with(notice)) << block.substr(block.size() > 200 ? block.size() - 200 : 0);
    std::string_view body(block);
    body.remove_suffix(notice.size());
    EXPECT_TRUE(body.starts_with("<zor_messages>\n"));
    // The second form is a cut that dropped every message, leaving only the empty wrapper.
    EXPECT_TRUE(body.ends_with("</zor_message>\n</zor_messages>\n") || body == "<zor_messages>\n</zor_messages>\n")
        << body.substr(body.size() > 200 ? body.size() - 200 : 0);
    std::size_t opened = 0, closed = 0;
    // The trailing space keeps "<zor_messages>" out of the count of opened messages.
    for (auto at = body.find("<zor_message "); at != std::string_view::npos; at = body.find("<zor_message ", at + 1))
        ++opened;
    for (auto at = body.find("</zor_message>"); at != std::string_view::npos; at = body.find("</zor_message>", at + 1))
        ++closed;
    EXPECT_EQ(opened, closed);
    EXPECT_TRUE(utf8::is_valid(body.begin(), body.end()));
    // Every "&" must begin a known entity. A cut inside "&amp;" would leave a stray "&am".
    for (auto amp = body.find('&'); amp != std::string_view::npos; amp = body.find('&', amp + 1)) {
        auto rest = body.substr(amp);
        EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
                    rest.starts_with("&quot;") || rest.starts_with("&#"))
            << rest.substr(0, 12);
    }
    // The notice is the only part allowed past the cap.
    EXPECT_LE(block.size(), MAX_BLOCK_BYTES + notice.size());
}

TEST(HookBlock, CapAt9500BytesOnACharacterBoundary) {
    // Bodies sized so the finished block (normal priority, no banner) has an exact length.
    auto block_of = [](std::size_t total, const std::string& tail = "") {
        // The overhead is measured from a block with an empty body, so a body of total minus
        // overhead bytes makes the block exactly `total` long.
        std::size_t overhead = format_zor_messages({{"p-psyche", ""}}).size();
        std::string body(total - overhead - tail.size(), 'x');
        return format_zor_messages({{"p-psyche", body + tail}});
    };
    auto exact = block_of(9500);
    EXPECT_EQ(exact.size(), 9500u);
    EXPECT_FALSE(exact.ends_with(TRUNCATION_NOTICE));

    // One byte more: only the blank line after the closing tag goes.
    auto over = block_of(9501);
    // The block is 9501 bytes, one over the cap. Dropping its final newline leaves 9500, and
    // adding the 54-byte notice gives 9554.
    EXPECT_EQ(over.size(), 9554u);
    EXPECT_TRUE(over.ends_with(std::string(9400, 'x') + "</zor_message>\n</zor_messages>\n" +
                               std::string(TRUNCATION_NOTICE)));
    expect_well_formed_cut(over);

    // A cut that falls inside a 3-byte character, or inside an entity, moves
    // back to its start.
    std::size_t overhead = format_zor_messages({{"p-psyche", ""}}).size();
    // The body leaves one byte below the cap, so the tail's first byte is the last one that fits.
    // A 3-byte dash, "&amp;" or "&lt;" would each cross the cap.
    for (std::string tail : {std::string("\xE2\x80\x94"), std::string("&"), std::string("<")}) {
        std::string body(9500 - overhead - 1, 'x');
        auto cut = format_zor_messages({{"p-psyche", body + tail + std::string(50, 'Q')}});
        expect_well_formed_cut(cut);
        // The 50 Q bytes lie past the cap and must all go, along with the straddling tail.
        EXPECT_EQ(cut.find('Q'), std::string::npos);
        EXPECT_EQ(cut.find(tail == "&" ? "&amp;" : tail == "<" ? "&lt;" : tail), std::string::npos) << tail;
    }
}

// An oversize message in the block used to leave the block open at the cut.
TEST(HookBlock, ACutBlockStaysWellFormed) {
    std::string big;
    // Each line mixes characters that need escaping with a 3-byte dash, so a cut at any point
    // falls near an entity or a multibyte character.
    for (int i = 0; big.size() < 20 * 1024; ++i)
        big += "line " + std::to_string(i) + " <&> \"q\" \xE2\x80\x94\n";
    const std::vector<std::vector<PendingMessage>> cases = {
        {{"dan", big}},
        {{"ann", "short"}, {"dan", big}, {"eve", "after"}},
        {{"ann", std::string(6000, 'a')}, {"bob", std::string(6000, 'b')}},
        {{"w", "[WORKING_PERCH_NOTICE] n"}, {"p-psyche", std::string(9300, 'z')}},  // only the banner is cut
    };
    for (const auto& messages : cases) {
        // The `whole` field counts messages kept entire: 2 for the last case, 0 when the only
        // message is cut.
        auto block = format_zor_messages_block(messages);
        SCOPED_TRACE(messages.size());
        expect_well_formed_cut(block.text);
        // No cut block in these cases keeps any system banner.
        EXPECT_EQ(block.text.find("[ZOR SYSTEM"), std::string::npos);
    }
    EXPECT_EQ(format_zor_messages_block(cases[3]).whole, 2u);
    EXPECT_NE(format_zor_messages_block(cases[3]).text.find(std::string(9300, 'z') + "</zor_message>"), std::string::npos);
    // A longer notice of its own (the whole-text file's) keeps the same bound.
    std::string notice = "\n[Message cut here: its whole text is in /some/long/path/message-1.txt]";
    auto named = format_zor_messages_block({{"dan", big}}, notice);
    expect_well_formed_cut(named.text, notice);
    // A longer notice must fit within the default notice's allowance, so its extra bytes come out
    // of the body.
    EXPECT_LE(named.text.size(), MAX_BLOCK_BYTES + TRUNCATION_NOTICE.size());
    EXPECT_EQ(named.whole, 0u);
}

namespace {

struct PerchLookup : ::testing::Test {
    testsupport::TempHome home;

    // Writes a record with pid 1 and the given state, session and parent pid, plus a ready file
    // unless `ready` is false. Calling it again for the same id rewrites the record.
    void perch(const std::string& id, PerchState state, std::optional<std::uint32_t> parent, bool ready = true,
               const std::string& session = "") {
        fs::create_directories(common::core::kivery::perch_dir(id));
        auto info = InfoJson::make(id, "listen", 1, session, state, parent, std::nullopt);
        testsupport::write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
        if (ready)
            testsupport::write_file(common::core::kivery::ready_file(id), "");
    }
};

}  // namespace

// Only Live and Working perches are listed. Psyche, Spine and Touch perches, a perch with no ready
// file, and a record that fails to parse are all left out.
TEST_F(PerchLookup, SelfPerchesNeedReadyARecordAndASelfKind) {
    perch("live1", PerchState::Live, 5);
    perch("work1", PerchState::Working, 5);
    perch("psy", PerchState::Psyche, 5);
    perch("spine", PerchState::Spine, 5);
    perch("touch", PerchState::Touch, 5);
    perch("unready", PerchState::Live, 5, false);
    fs::create_directories(common::core::kivery::perch_dir("broken"));
    testsupport::write_file(common::core::kivery::info_file("broken"), "{not json");
    testsupport::write_file(common::core::kivery::ready_file("broken"), "");
    auto list = list_self_perches();
    ASSERT_TRUE(list);
    std::set<std::string> ids;
    for (auto& [id, info] : *list)
        ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{"live1", "work1"}));
}

// The test process's parent pid stands for the agent ancestor. A record with any other parent, one
// with no ready file, or one in Psyche state is not found.
TEST_F(PerchLookup, FindsThePerchOfTheCodingAgentAncestor) {
    auto parent = common::core::process::get_parent_pid();
    ASSERT_TRUE(parent);
    perch("other", PerchState::Live, *parent + 1);
    EXPECT_FALSE(find_perch_by_parent_pid());
    perch("mine", PerchState::Live, *parent, false);
    EXPECT_FALSE(find_perch_by_parent_pid());  // no ready file
    perch("mine", PerchState::Psyche, *parent);
    EXPECT_FALSE(find_perch_by_parent_pid());
    perch("mine", PerchState::Live, *parent);
    EXPECT_EQ(find_perch_by_parent_pid(), "mine");
}

// A record whose session id matches wins outright. An empty session falls back to this process's
// perch and leaves its record unchanged.
TEST_F(PerchLookup, SessionLookupPatchesTheRecordAndCaches) {
    auto parent = common::core::process::get_parent_pid();
    ASSERT_TRUE(parent);
    perch("byname", PerchState::Live, std::nullopt, true, "s-1");
    perch("bypid", PerchState::Live, *parent, true, "old");
    EXPECT_EQ(find_perch_by_session("s-1"), "byname");
    EXPECT_EQ(find_perch_by_session(""), "bypid");  // no session: the process's perch, unchanged
    EXPECT_EQ(common::core::records::parse_info_json(*testsupport::read_file(common::core::kivery::info_file("bypid")))
                  ->session_id,
              "old");
    // An unknown session also falls back to this process's perch, but then rewrites its session id
    // and creates the cache file.
    EXPECT_EQ(find_perch_by_session("s-2"), "bypid");
    auto rec = common::core::records::parse_info_json(*testsupport::read_file(common::core::kivery::info_file("bypid")));
    EXPECT_EQ(rec->session_id, "s-2");
    EXPECT_TRUE(fs::exists(session_cache_path()));
    EXPECT_EQ(find_perch_by_session("s-2"), "bypid");
    // Clearing removes the cache file, and clearing a cache that is already gone must not fail.
    clear_session_cache();
    EXPECT_FALSE(fs::exists(session_cache_path()));
    clear_session_cache();  // a missing cache is fine
    EXPECT_EQ(find_perch_by_session("s-1"), "byname");
}

// The lookup of every perch of a session keeps its answer in the cache, and
// the single lookup answers from that entry without replacing it.
TEST_F(PerchLookup, EveryPerchOfASessionIsKeptAndServesTheSingleLookup) {
    auto parent = common::core::process::get_parent_pid();
    ASSERT_TRUE(parent);
    perch("bob", PerchState::Live, std::nullopt, true, "s-1");
    perch("carol", PerchState::Listener, *parent, true, "old");  // this process's: it follows s-1
    perch("dave", PerchState::Live, std::nullopt, true, "s-2");
    // Sorting makes the comparison independent of the order the lookup returns.
    auto sorted = [](std::vector<std::string> ids) {
        std::ranges::sort(ids);
        return ids;
    };
    const std::vector<std::string> both{"bob", "carol"};
    EXPECT_EQ(sorted(find_perches_by_session("s-1")), both);
    EXPECT_EQ(common::core::records::parse_info_json(*testsupport::read_file(common::core::kivery::info_file("carol")))
                  ->session_id,
              "s-1");
    EXPECT_EQ(sorted(find_perches_by_session("s-1")), both);
    // The cache is JSON keyed by session, and each entry holds a "perches" array of ids.
    const auto kept = testsupport::read_file(session_cache_path()).value_or("");
    auto cache = common::core::json::parse_strict(kept);
    ASSERT_TRUE(cache && cache->contains("s-1")) << kept;
    std::vector<std::string> listed;
    for (const auto& id : (*cache)["s-1"]["perches"])
        listed.push_back(id.get<std::string>());
    EXPECT_EQ(sorted(listed), both);
    auto one = find_perch_by_session("s-1");
    EXPECT_TRUE(one == "bob" || one == "carol") << one.value_or("none");
    // The single lookup must leave the cache file byte for byte as the full lookup wrote it.
    EXPECT_EQ(testsupport::read_file(session_cache_path()), kept);
}
