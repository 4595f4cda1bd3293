/*
 * Tests for the records module: how InfoJson and TrackedAgentInfo records are written as compact
 * JSON in a fixed key order with unset optional keys left out, and how strictly they are read
 * back, including the error texts for missing, duplicate or mistyped fields. They also cover the
 * two forms a pid can take (a bare number or a string marker) and how `started` and `started_utc`
 * give the time a record was written. The last tests cover history entries and the helpers that
 * read a pid or parent pid from a perch directory. sample_live, kRequired and `with` build the
 * small records most cases start from.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "support/guards.hpp"

using namespace common::core::records;

namespace {

// Only the required fields are set, so to_json of this record writes exactly the required keys.
InfoJson sample_live() {
    InfoJson r;
    r.zor_id = "alpha";
    r.started = "2026-01-01 00:00:00 PST";
    r.mode = "listen";
    r.pid = PidValue::Numeric(1234);
    r.session_id = "";
    r.state = PerchState::Live;
    return r;
}

// The object is left open, with no closing brace, so `with` can append ",key:value" pairs and
// close it; kRequired + "}" is the bare record.
const std::string kRequired =
    R"({"zor_id":"a","started":"s","mode":"listen","pid":1234,"session_id":"","state":"live")";

std::string with(const std::string& extra) {
    return kRequired + extra + "}";
}

}  // namespace

// The required keys come first in a fixed order with no spaces. Optional keys follow only when
// set, in the order parent_pid, cwd, project_history, and the unset parent_id and agent_id are
// left out. A marker pid is written as a JSON string.
TEST(InfoJsonWrite, CompactFormWithOptionalKeysLeftOut) {
    InfoJson r = sample_live();
    EXPECT_EQ(to_json(r),
              R"({"zor_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1234,)"
              R"("session_id":"","state":"live"})");

    r.parent_pid = 77;
    r.cwd = "/repo/foo";
    r.pid = PidValue::Marker("BUSY");
    r.state = PerchState::Capsule;
    r.project_history.push_back({"proj", "main", "2026-05-21T08:00:00Z", "2026-05-21T08:00:00Z"});
    EXPECT_EQ(to_json(r),
              R"({"zor_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":"BUSY",)"
              R"("session_id":"","state":"capsule","parent_pid":77,"cwd":"/repo/foo",)"
              R"("project_history":[{"name":"proj","branch":"main","first_seen":"2026-05-21T08:00:00Z",)"
              R"("last_seen":"2026-05-21T08:00:00Z"}]})");
}

TEST(InfoJsonWrite, EscapesOnlyWhatJsonNeeds) {
    InfoJson r = sample_live();
    r.session_id = std::string("q\"b\\n\nt\tc\x01/é", 13);
    auto text = to_json(r);
    EXPECT_NE(text.find(R"("session_id":"q\"b\\n\nt\tc\u0001/é")"), std::string::npos) << text;
    auto back = parse_info_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->session_id, r.session_id);
}

TEST(InfoJsonRead, FullRecordRoundTripsAndUnknownKeysAreDropped) {
    InfoJson r = sample_live();
    // The largest u32 value for parent_pid and every optional field set, so the equality check
    // after the round trip covers all of them.
    r.parent_pid = 4294967295u;
    r.parent_id = "boss";
    r.agent_id = "agent-x";
    r.cwd = "/repo/foo";
    r.state = PerchState::Working;
    r.project_history.push_back({"p", "", "t1", "t2"});
    auto back = parse_info_json(to_json(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);

    // Key order in the text does not matter; unknown keys of any kind are skipped
    // (also when given twice) and gone after writing again.
    auto odd = parse_info_json(
        R"( { "state":"live", "extra":{"k":[1,{"z":null}]}, "pid":5, "zor_id":"a", "extra":1,)"
        R"( "mode":"listen", "started":"s", "session_id":"x" } )");
    // The text above adds leading whitespace, keys out of order, a nested unknown value and an
    // unknown key given twice, and it is still accepted.
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(odd->pid, PidValue::Numeric(5));
    // Unknown keys are not kept on the record, so writing it again drops them.
    EXPECT_EQ(to_json(*odd).find("extra"), std::string::npos);
}

TEST(InfoJsonRead, OptionalKeysAndPidForms) {
    // With only the required keys, every optional field reads as unset and the history is empty.
    auto only = parse_info_json(kRequired + "}");
    ASSERT_TRUE(only) << only.error();
    EXPECT_FALSE(only->cwd);
    EXPECT_FALSE(only->parent_pid);
    EXPECT_TRUE(only->project_history.empty());

    // An explicit null for an optional key reads the same as leaving the key out.
    auto nulls = parse_info_json(with(R"(,"cwd":null,"parent_pid":null,"parent_id":null,"agent_id":null)"));
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->cwd || nulls->parent_pid || nulls->parent_id || nulls->agent_id);

    struct PidCase {
        std::string json;
        PidValue expected;
    };
    // A numeric pid can be anything from 0 up to the largest u32. Any JSON string is a marker,
    // even one of digits or an empty one.
    for (const auto& c : std::vector<PidCase>{{"4294967295", PidValue::Numeric(4294967295u)},
                                              {"0", PidValue::Numeric(0)},
                                              {R"("BUSY")", PidValue::Marker("BUSY")},
                                              {R"("1234")", PidValue::Marker("1234")},
                                              {R"("")", PidValue::Marker("")}}) {
        auto text = R"({"zor_id":"a","started":"s","mode":"m","session_id":"","state":"live","pid":)" + c.json + "}";
        auto r = parse_info_json(text);
        ASSERT_TRUE(r) << c.json << ": " << r.error();
        EXPECT_EQ(r->pid, c.expected) << c.json;
        // Markers go back out as JSON strings, numbers as bare numbers.
        EXPECT_NE(to_json(*r).find("\"pid\":" + c.json), std::string::npos) << c.json;
    }
}

// Each case must be rejected, and its error must contain error_part; an empty error_part checks
// only the rejection, since find("") always matches.
TEST(InfoJsonRead, RejectsBadRecordsWithTheirErrorTexts) {
    const std::string pid_err = "data did not match any variant of untagged enum PidValue";
    struct Case {
        std::string text;
        std::string error_part;
    };
    const std::string head = R"({"zor_id":"a","started":"s","mode":"m","session_id":"","state":"live","pid":)";
    // A pid outside u32, a negative one, any fraction or exponent form (even 1234.0), or a bool,
    // null, array or object all fail with the same PidValue error.
    std::vector<Case> cases = {
        {R"({"zor_id":"a","started":"s","mode":"listen","pid":1,"session_id":""})", "missing field `state`"},
        {R"({"started":"s","mode":"listen","pid":1,"session_id":"","state":"live"})", "missing field `zor_id`"},
        {with(R"(,"pid":1)"), "duplicate field `pid`"},
        {with(R"(,"cwd":"/a","cwd":"/b")"), "duplicate field `cwd`"},
        {head + "4294967296}", pid_err},
        {head + "-1}", pid_err},
        {head + "12.5}", pid_err},
        {head + "1234.0}", pid_err},
        {head + "1e3}", pid_err},
        {head + "true}", pid_err},
        {head + "null}", pid_err},
        {head + "[1]}", pid_err},
        {head + "{}}", pid_err},
        {R"({"zor_id":"a","started":"s","mode":"m","session_id":"","pid":1,"state":"Live"})", "`Live`"},
        {R"({"zor_id":"a","started":"s","mode":"m","session_id":"","pid":1,"state":"bogus"})",
         "expected one of `listener`, `capsule`, `live`, `psyche`, `spine`, `touch`, `working`"},
        {R"({"zor_id":"a","started":"s","mode":"m","session_id":"","pid":1,"state":3})", "invalid type"},
        {R"({"zor_id":"a","started":"s","mode":"m","session_id":"","pid":1,"state":null})", "invalid type"},
        {R"({"zor_id":7,"started":"s","mode":"m","session_id":"","pid":1,"state":"live"})", "expected a string"},
        {with(R"(,"parent_pid":-1)"), "u32"},
        {with(R"(,"parent_pid":4294967296)"), "u32"},
        {with(R"(,"project_history":null)"), "invalid type: null"},
        {with(R"(,"project_history":["p1","p2"])"), "struct ProjectHistoryEntry"},
        {with(R"(,"project_history":[{"name":"p","branch":"","last_seen":"t"}])"), "missing field `first_seen`"},
        {with(R"(,"project_history":[{"name":"p","name":"q","branch":"","first_seen":"t","last_seen":"t"}])"),
         "duplicate field `name`"},
        {R"("just text")", "struct InfoJson"},
        {"12", "struct InfoJson"},
        {"null", "struct InfoJson"},
        {kRequired + "} {}", ""},
        {"{not valid json", ""},
        {"", ""},
    };
    // State names are case-sensitive, an unknown name lists the valid ones, and text after the
    // closing brace of the object is rejected.
    for (const auto& c : cases) {
        auto r = parse_info_json(c.text);
        ASSERT_FALSE(r) << "accepted: " << c.text;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
}

// An older record whose project history is a list of plain names fails the typed read, but the
// generic strict parse still reads it, so such a record can be inspected untyped.
TEST(InfoJsonRead, LegacyProjectListReadsOnlyUntyped) {
    auto text = with(R"(,"project_history":["alpha","beta"])");
    EXPECT_FALSE(parse_info_json(text));
    auto untyped = common::core::json::parse_strict(text);
    ASSERT_TRUE(untyped) << untyped.error();
    ASSERT_TRUE((*untyped)["project_history"].is_array());
    EXPECT_EQ((*untyped)["project_history"].size(), 2u);
    EXPECT_EQ((*untyped)["project_history"][1], "beta");

    // An object entry with all four keys is the form the typed read accepts.
    auto entry = parse_info_json(with(
        R"(,"project_history":[{"name":"zor","branch":"main","first_seen":"2026-05-21T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}])"));
    ASSERT_TRUE(entry) << entry.error();
    ASSERT_EQ(entry->project_history.size(), 1u);
    EXPECT_EQ(entry->project_history[0].name, "zor");
    EXPECT_EQ(entry->project_history[0].branch, "main");
}

// A missing file gives "cannot read <path>", while a parse error comes back as the bare parse text
// with no path in front of it.
TEST(InfoJsonRead, FromAFileSaysWhetherItWasUnreadableOrBad) {
    testsupport::TempDir dir;
    const auto file = dir.path() / "info.json";
    auto missing = read_info_json(file);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot read " + file.string());

    testsupport::write_file(file, with(R"(,"state":"live")"));
    auto twice = read_info_json(file);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "duplicate field `state`");

    testsupport::write_file(file, to_json(sample_live()));
    EXPECT_EQ(read_info_json(file), sample_live());
    // get_pid_from_info takes the directory and reads the info.json inside it.
    EXPECT_EQ(get_pid_from_info(dir.path()), 1234u);
}

TEST(InfoJsonMake, NewRecordDefaults) {
    auto r = InfoJson::make("alpha", "listen", 1234, "sess", PerchState::Live, 99, "/repo/foo");
    EXPECT_EQ(r.zor_id, "alpha");
    EXPECT_EQ(r.pid, PidValue::Numeric(1234));
    EXPECT_EQ(r.parent_pid, 99u);
    EXPECT_EQ(r.cwd, "/repo/foo");
    EXPECT_FALSE(r.parent_id || r.agent_id);
    EXPECT_TRUE(r.project_history.empty());
    // "YYYY-MM-DD HH:MM:SS <label>"
    ASSERT_GE(r.started.size(), 22u);
    // The first 19 characters are the date and the time, then come a space and a zone label of at
    // least two letters: 19 + 1 + 2 = 22.
    EXPECT_EQ(r.started[4], '-');
    EXPECT_EQ(r.started[10], ' ');
    EXPECT_EQ(r.started[19], ' ');
    EXPECT_TRUE(r.started.ends_with(" PT") || r.started.ends_with(" PST") || r.started.ends_with(" PDT"));
    EXPECT_NE(to_json(r).find(R"("cwd":"/repo/foo")"), std::string::npos);

    // A record made without a parent pid or cwd writes neither key.
    auto listener = InfoJson::make("beta", "listen", 1, "", PerchState::Listener, std::nullopt, std::nullopt);
    EXPECT_EQ(to_json(listener).find("\"cwd\""), std::string::npos);
    EXPECT_EQ(to_json(listener).find("parent_pid"), std::string::npos);
}

// `started` names its zone only as PST or PDT; the UTC instant beside it
// tells the guards when the record was written, whatever zone wrote it.
TEST(InfoJsonStarted, UtcInstantWrittenLastAndTrustedWhenItFitsTheText) {
    using common::core::time::TimeSpan;
    // Under a zone that is neither PST nor PDT the label is PT. Parsing started_utc and formatting
    // that instant reproduces the `started` text, so both fields name the same moment.
    testsupport::TzGuard tz("Asia/Tokyo");
    auto r = InfoJson::make("alpha", "listen", 1234, "", PerchState::Live, 99, std::nullopt);
    ASSERT_TRUE(r.started_utc);
    EXPECT_TRUE(r.started.ends_with(" PT")) << r.started;
    const auto at = common::core::time::parse_rfc3339(*r.started_utc);
    ASSERT_TRUE(at);
    EXPECT_EQ(common::core::time::format_timestamp_at(*at), r.started);
    // started_utc is written as the very last key, after parent_pid.
    EXPECT_TRUE(to_json(r).ends_with(R"(,"parent_pid":99,"started_utc":")" + *r.started_utc + "\"}")) << to_json(r);
    EXPECT_EQ(parse_info_json(to_json(r)), r);

    // set_started fills both fields from one count of epoch seconds, so started_span collapses to
    // that single second, with earliest equal to latest.
    set_started(r, 1713600000);
    EXPECT_EQ(r.started, "2024-04-20 17:00:00 PT");
    EXPECT_EQ(r.started_utc, "2024-04-20T08:00:00Z");
    EXPECT_EQ(started_span(r), (TimeSpan{1713600000, 1713600000}));

    // From the text alone the span is wider than one second, because the PT label does not say
    // which offset applies.
    const auto text_only = common::core::time::timestamp_span(r.started);
    ASSERT_TRUE(text_only);
    EXPECT_LT(text_only->earliest, text_only->latest);
    struct Case {
        std::optional<std::string> utc;
        std::string started;
        std::optional<TimeSpan> want;
    };
    // started_utc is used only when it is a valid instant that the text does not rule out; an
    // unreadable text such as "s" rules nothing out. Otherwise the span comes from the text, and
    // with neither field usable there is none.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, r.started, text_only},                    // an older writer's record
             {"2020-01-01T00:00:00Z", r.started, text_only},         // an instant the text rules out
             {"not a time", r.started, text_only},
             {"2024-04-20T08:00:00Z", "s", TimeSpan{1713600000, 1713600000}},
             {std::nullopt, "s", std::nullopt},
         }) {
        InfoJson x = r;
        x.started_utc = c.utc;
        x.started = c.started;
        EXPECT_EQ(started_span(x), c.want) << c.utc.value_or("-") << " " << c.started;
    }
    // Only a string is an instant; any other value reads as none.
    auto odd = parse_info_json(with(R"(,"started_utc":17)"));
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_FALSE(odd->started_utc);
}

// Each of the seven states is written under its lower-case name and read back to the same state; a
// capitalised name is not accepted.
TEST(PerchStateNames, StoredLowerCaseAndReadBack) {
    const std::vector<std::pair<PerchState, std::string>> all = {
        {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"}, {PerchState::Live, "live"},
        {PerchState::Psyche, "psyche"},     {PerchState::Spine, "spine"},     {PerchState::Touch, "touch"},
        {PerchState::Working, "working"}};
    for (const auto& [state, name] : all) {
        EXPECT_EQ(state_name(state), name);
        EXPECT_EQ(state_from_name(name), state);
        InfoJson r = sample_live();
        r.state = state;
        auto back = parse_info_json(to_json(r));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->state, state);
    }
    EXPECT_FALSE(state_from_name("Live"));
}

// Both history arrays are always written, even when empty, while last_project_name is left out
// when unset and placed after last_machine_name when set.
TEST(TrackedAgentInfoWrite, DefaultAndFullRecord) {
    TrackedAgentInfo def;
    EXPECT_EQ(to_json(def),
              R"({"agent_id":"","last_started":"","last_machine_name":"","machine_history":[],"project_history":[]})");

    TrackedAgentInfo full;
    full.agent_id = "alpha";
    full.last_started = "2026-05-21T08:00:00Z";
    full.last_machine_name = "box";
    full.last_project_name = "zor";
    full.machine_history.push_back({"box", "2026-05-20T08:00:00Z", "2026-05-21T08:00:00Z"});
    full.project_history.push_back({"zor", "main", "2026-05-20T08:00:00Z", "2026-05-21T08:00:00Z"});
    EXPECT_EQ(to_json(full),
              R"({"agent_id":"alpha","last_started":"2026-05-21T08:00:00Z","last_machine_name":"box",)"
              R"("last_project_name":"zor","machine_history":[{"name":"box","first_seen":"2026-05-20T08:00:00Z",)"
              R"("last_seen":"2026-05-21T08:00:00Z"}],"project_history":[{"name":"zor","branch":"main",)"
              R"("first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}]})");
    auto back = parse_tracked_agent_info(to_json(full));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full);
}

TEST(TrackedAgentInfoRead, RulesForKeysListsAndEntries) {
    // On reading, both histories are optional and an absent last_project_name is unset.
    auto bare = parse_tracked_agent_info(R"({"agent_id":"a","last_started":"t","last_machine_name":"m"})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->machine_history.empty() && bare->project_history.empty());
    EXPECT_FALSE(bare->last_project_name);

    // The keeper's own form: last_project_name null and last, unknown keys around.
    auto kept = parse_tracked_agent_info(
        R"({"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":[],)"
        R"("project_history":[],"note":{"x":1},"last_project_name":null})");
    // A null last_project_name is accepted wherever it sits, and the unknown "note" key is dropped
    // on writing.
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->last_project_name);
    EXPECT_EQ(to_json(*kept).find("note"), std::string::npos);

    const std::string head = R"({"agent_id":"a","last_started":"t","last_machine_name":"m",)";
    struct Case {
        std::string text;
        std::string error_part;
    };
    // The same strict rules as for InfoJson apply: a missing or duplicate required key fails, a
    // null list fails, plain strings in either history fail, and so does a top-level value that is
    // not an object.
    for (const auto& c : std::vector<Case>{
             {R"({"last_started":"t","last_machine_name":"m"})", "missing field `agent_id`"},
             {R"({"agent_id":"a","last_machine_name":"m"})", "missing field `last_started`"},
             {R"({"agent_id":"a","last_started":"t"})", "missing field `last_machine_name`"},
             {head + R"("agent_id":"b"})", "duplicate field `agent_id`"},
             {head + R"("machine_history":null})", "invalid type: null"},
             {head + R"("project_history":["a","b"]})", "struct ProjectHistoryEntry"},
             {head + R"("machine_history":["box"]})", "struct MachineHistoryEntry"},
             {head + R"("machine_history":[{"name":"b","first_seen":"t"}]})", "missing field `last_seen`"},
             {"[]", "struct TrackedAgentInfo"},
             {R"("x")", "struct TrackedAgentInfo"},
         }) {
        auto r = parse_tracked_agent_info(c.text);
        ASSERT_FALSE(r) << "accepted: " << c.text;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
}

TEST(HistoryEntries, ReadStrictlyFromTextAndValue) {
    // The entries of a tracked record: unknown keys skipped, any order, the
    // project's branch required, an own key given twice rejected.
    const auto tracked = [](std::string_view machines, std::string_view projects) {
        // The doubled braces are literal braces for fmt, and each {} takes one entry's text.
        return parse_tracked_agent_info(fmt::format(
            R"({{"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":[{}],"project_history":[{}]}})",
            machines, projects));
    };
    // A machine entry with a branch key simply skips it as unknown; the project entry gives its
    // keys out of order and adds an unknown key.
    auto read = tracked(R"({"name":"box","branch":"main","first_seen":"a","last_seen":"b"})",
                        R"({"last_seen":"b","first_seen":"a","branch":"","name":"n","x":[]})");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->machine_history.size(), 1u);
    // Writing an entry back restores its fixed key order and drops any unknown keys.
    EXPECT_EQ(to_json(read->machine_history[0]), R"({"name":"box","first_seen":"a","last_seen":"b"})");
    ASSERT_EQ(read->project_history.size(), 1u);
    const ProjectHistoryEntry p = read->project_history[0];
    EXPECT_EQ(to_json(p), R"({"name":"n","branch":"","first_seen":"a","last_seen":"b"})");
    const std::string box = R"({"name":"box","first_seen":"a","last_seen":"b"})";
    // The branch key is required in a project entry, and a key given twice is rejected.
    EXPECT_FALSE(tracked(box, R"({"name":"n","first_seen":"a","last_seen":"b"})"));
    EXPECT_FALSE(tracked(box, R"({"name":"n","name":"n","branch":"","first_seen":"a","last_seen":"b"})"));

    // Converting an entry to a JSON value and back gives the same entry, while a plain string, the
    // older form, is rejected.
    auto from_value = project_history_entry_from_value(to_value(p));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, p);
    auto legacy = project_history_entry_from_value(Json("plain-name"));
    ASSERT_FALSE(legacy);
    EXPECT_NE(legacy.error().find("struct ProjectHistoryEntry"), std::string::npos);
}

TEST(PidsFromInfo, NumericPidMarkerAndUnreadableRecords) {
    testsupport::TempDir dir;
    auto perch = dir.path() / "p";
    // With no record in the directory, both helpers give no value and report no error.
    EXPECT_FALSE(get_pid_from_info(perch));
    EXPECT_FALSE(get_parent_pid_from_info(perch));

    auto info = InfoJson::make("p", "listen", 4242, "", PerchState::Live, 77, std::nullopt);
    testsupport::write_file(perch / "info.json", to_json(info));
    EXPECT_EQ(get_pid_from_info(perch), 4242u);
    EXPECT_EQ(get_parent_pid_from_info(perch), 77u);

    info.pid = PidValue::Marker("BUSY");
    testsupport::write_file(perch / "info.json", to_json(info));
    // A marker pid gives no numeric pid, but the parent pid is still read from the same record.
    EXPECT_FALSE(get_pid_from_info(perch));
    EXPECT_EQ(get_parent_pid_from_info(perch), 77u);

    // A record missing its required keys gives neither value, even though its pid is numeric: the
    // whole record must parse first.
    testsupport::write_file(perch / "info.json", R"({"pid":1})");
    EXPECT_FALSE(get_pid_from_info(perch));
    EXPECT_FALSE(get_parent_pid_from_info(perch));
}
