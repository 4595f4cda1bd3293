#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/json.hpp"

using namespace common::core::json;

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepthAndTrailingText) {
    EXPECT_TRUE(parse_strict(R"({"a":{"b":1,"c":[{"d":1,"e":2}]},"b":1})"));
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])"));
    for (const std::string text : {R"({"a":1,"a":2})", R"({"x":{"b":1,"b":1}})", R"({"x":[{"k":1,"k":2}]})"}) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find("duplicate field `"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(parse_strict(R"({"a":1} x)"));
    EXPECT_FALSE(parse_strict(""));
    auto kept = parse_strict(R"({"z":1,"a":2})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(dump_compact(*kept), R"({"z":1,"a":2})");
}

TEST(SmallRecords, StrictObjectAndTypedFields) {
    EXPECT_EQ(parse_object_with(R"({"a":1,"b":"x","c":[]})", {"a", "b"})->size(), 3u);
    EXPECT_EQ(parse_object_with(R"({"a":1})", {"a", "b"}).error(), "missing field `b`");
    EXPECT_EQ(parse_object_with(R"({"a":1,"a":2})", {"a"}).error(), "duplicate field `a`");
    EXPECT_FALSE(parse_object_with("[1]", {}));
    EXPECT_FALSE(parse_object_with("{} x", {}));

    struct Case {
        const char* json;
        std::optional<std::uint32_t> u32;
        std::optional<std::int64_t> i64;
    } cases[] = {
        {"0", 0, 0},
        {"4294967295", 4294967295u, 4294967295},
        {"4294967296", std::nullopt, 4294967296},
        {"-1", std::nullopt, -1},
        {"-9223372036854775808", std::nullopt, INT64_MIN},
        {"9223372036854775807", std::nullopt, INT64_MAX},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"\"5\"", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = Json::parse(c.json);
        auto u = u32_field(v);
        auto i = i64_field(v);
        EXPECT_EQ(u ? std::optional(*u) : std::nullopt, c.u32) << c.json;
        EXPECT_EQ(i ? std::optional(*i) : std::nullopt, c.i64) << c.json;
    }
    EXPECT_EQ(text_field(Json("t")), "t");
    EXPECT_EQ(text_field(Json(5)).error(), "invalid type: integer `5`, expected a string");
}

TEST(JsonDepth, CountsNestingOutsideTexts) {
    struct Case {
        const char* text;
        std::size_t max;
        bool deeper;
    } cases[] = {
        {"[[1]]", 2, false},
        {"[[1]]", 1, true},
        {R"({"a":{"b":[]}})", 3, false},
        {R"({"a":{"b":[]}})", 2, true},
        {R"(["[[[[", "\"[[[["])", 1, false},  // brackets and an escaped quote inside texts
        {"[][][][]", 1, false},                // siblings don't add up
        {"[[[", 2, true},                      // unclosed: depth is what was opened
        {"]]]][", 1, false},                   // stray closers don't go below zero
        {"", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nests_deeper_than(c.text, c.max), c.deeper) << c.text << " / " << c.max;
}

namespace {

// `levels` arrays or objects, one inside the other, around a 1.
std::string nested(std::size_t levels, bool objects) {
    std::string open = objects ? "{\"a\":" : "[";
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += open;
    text += "1";
    return text + std::string(levels, objects ? '}' : ']');
}

}  // namespace

// A copy of a parsed value recurses once per level: 60,000 levels in the
// session cache crashed every hook. The bound is every reader's: the probe
// and both parses agree at it.
TEST(JsonDepth, EveryParseReadsToTheBoundAndRefusesOnePast) {
    for (bool objects : {false, true}) {
        for (std::size_t levels : {std::size_t(1), MAX_DEPTH, MAX_DEPTH + 1, std::size_t(100000)}) {
            const std::string text = nested(levels, objects);
            const bool deep = levels > MAX_DEPTH;
            auto strict = parse_strict(text);
            auto noting = parse_noting_duplicates(text, false);
            EXPECT_EQ(!strict, deep) << levels << (objects ? " objects" : " arrays");
            EXPECT_EQ(!noting, deep) << levels << (objects ? " objects" : " arrays");
            EXPECT_EQ(nests_deeper_than(text), deep) << levels;
            if (deep) {
                EXPECT_EQ(strict.error(), "nested deeper than 128 levels");
                EXPECT_EQ(noting.error(), "nested deeper than 128 levels");
            } else {
                EXPECT_EQ(dump_compact(*strict), text);
            }
        }
    }
}

// Past a few keys an object finds its keys by an index: a key given twice is
// caught on either side of that switch and far beyond it, the later value
// taking the first one's place, and the order of the keys is kept.
TEST(StrictJson, WideObjectsKeepTheirOrderAndCatchEveryDuplicate) {
    for (std::size_t keys : {15, 16, 17, 5000}) {
        std::string members;
        for (std::size_t i = keys; i-- > 0;)  // descending, so order is not sorting
            members += (members.empty() ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
        const std::string wide = "{" + members + "}";
        auto kept = parse_strict("[" + wide + "]");
        ASSERT_TRUE(kept) << keys;
        EXPECT_EQ(dump_compact(*kept), "[" + wide + "]");

        for (std::size_t again : {std::size_t(0), keys - 1}) {
            const std::string key = "k" + std::to_string(again);
            const std::string text = "[{" + members + ",\"" + key + "\":\"later\"}]";
            auto strict = parse_strict(text);
            ASSERT_FALSE(strict) << keys << " " << key;
            EXPECT_EQ(strict.error(), "duplicate field `" + key + "`");

            auto noting = parse_noting_duplicates(text, false);
            ASSERT_TRUE(noting) << keys << " " << key;
            ASSERT_EQ(noting->duplicates.size(), 1u);
            EXPECT_EQ(noting->duplicates[0].path, std::vector<std::string>{"0"});
            EXPECT_EQ(noting->duplicates[0].key, key);
            const Json& object = noting->value[0];
            EXPECT_EQ(object.size(), keys);
            EXPECT_EQ(object.at(key), "later");
            EXPECT_EQ(object.begin().key(), "k" + std::to_string(keys - 1)) << "the first key stays first";
        }
    }
}
