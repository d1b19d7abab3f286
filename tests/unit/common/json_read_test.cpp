// The one reader of JSON from outside, and the excerpts that error answers show instead of whole inputs.
#include <gtest/gtest.h>

#include "zendra/common/json.hpp"
#include "zendra/web/errors.hpp"

namespace zendra {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

JsonReadError read_error(const std::string& text) {
    try {
        (void)read_json(text);
    } catch (const JsonReadError& e) {
        return e;
    }
    ADD_FAILURE() << "read: " << text.substr(0, 60);
    return JsonReadError(JsonReadError::Kind::syntax, 0, "");
}

TEST(ReadJson, ReadsWhatTheStandardReaderReadsInTheSameOrder) {
    const std::string text =
        R"( {"b": [1, -2, 3.5, 18446744073709551615, "\u4e2d", null, true], "a": {"x": {}}} )";
    EXPECT_EQ(read_json(text), Json::parse(text));
    EXPECT_EQ(read_json(text).begin().key(), "b") << "members keep their order";
    EXPECT_EQ(read_json(R"({"k": 1, "k": 2})"), Json::parse(R"({"k": 1, "k": 2})"))
        << "the last duplicate wins";
    EXPECT_EQ(read_json("7"), 7);
    EXPECT_EQ(read_json(R"("[[[")"), "[[[");
}

TEST(ReadJson, RefusesNestingBeyondTheLimitWhereItStarts) {
    EXPECT_EQ(read_json(nested(256)), Json::parse(nested(256)));
    EXPECT_NO_THROW((void)read_json(R"({"a": )" + nested(255) + "}"));
    // Brackets inside texts do not count.
    EXPECT_NO_THROW((void)read_json("[\"" + nested(300) + "\", \"\\\"[[\"]"));

    struct Case {
        std::string text;
        std::size_t byte;
    };
    for (const Case& c : {Case{nested(257), 257}, Case{nested(100000), 257},
                          Case{"[\"]]\\\"]\", " + nested(256) + "]", 10 + 256}}) {
        const auto e = read_error(c.text);
        EXPECT_EQ(e.kind(), JsonReadError::Kind::too_deep);
        EXPECT_EQ(e.byte(), c.byte) << c.text.substr(0, 20);
        EXPECT_STREQ(e.what(), "nested deeper than 256 levels");
    }
    std::string objects;
    for (int i = 0; i < 257; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(257, '}');
    EXPECT_EQ(read_error(objects).kind(), JsonReadError::Kind::too_deep);
    EXPECT_NO_THROW((void)read_json(nested(10), 10));
    EXPECT_THROW((void)read_json(nested(11), 10), JsonReadError);
}

TEST(ReadJson, RefusesNumbersNoDoubleHoldsAndMalformedText) {
    for (const std::string text : {"1e400", "[-1e400]", R"({"id": 1e309})"}) {
        const auto e = read_error(text);
        EXPECT_EQ(e.kind(), JsonReadError::Kind::number_range) << text;
        EXPECT_STREQ(e.what(), "number out of range");
    }
    // Tiny numbers and integers beyond 64 bits still read, as doubles.
    EXPECT_EQ(read_json("1e-400"), 0.0);
    EXPECT_DOUBLE_EQ(read_json("123456789012345678901234567890").get<double>(), 1.2345678901234568e29);
    for (const std::string text : {"", "[1,", "{\"a\" 1}", "nul", "[1] 2", "NaN", "[1e]"}) {
        const auto e = read_error(text);
        EXPECT_EQ(e.kind(), JsonReadError::Kind::syntax) << text;
    }
    EXPECT_EQ(read_error("[1, x]").byte(), 5u);
}

TEST(JsonExcerpt, ShortValuesStayLongOnesBecomeAPrefix) {
    EXPECT_EQ(json_excerpt(Json(42)), 42);
    EXPECT_EQ(json_excerpt(Json::parse(R"({"a": [1, 2]})")), Json::parse(R"({"a": [1, 2]})"));
    EXPECT_EQ(json_excerpt(Json(std::string(100, 'x'))), std::string(100, 'x'));
    EXPECT_EQ(json_excerpt(Json(std::string(101, 'x'))), std::string(100, 'x') + "...");
    // Never cut inside a character: 34 three-byte characters are 102 bytes.
    std::string chinese;
    for (int i = 0; i < 34; ++i)
        chinese += "中";
    const auto cut = json_excerpt(Json(chinese)).get<std::string>();
    EXPECT_EQ(cut.size(), 99u + 3u);
    EXPECT_EQ(cut.substr(0, 99), chinese.substr(0, 99));

    const Json long_list(std::vector<int>(200, 1));
    EXPECT_EQ(json_excerpt(long_list), long_list.dump().substr(0, 100) + "...");
    // A deep value is walked only as far as the excerpt reaches.
    Json deep = read_json(nested(256));
    EXPECT_EQ(json_excerpt(deep), std::string(100, '[') + "...");
}

TEST(JsonExcerpt, ValidationAnswersEchoOnlyAnExcerpt) {
    web::ValidationIssue issue{Json::array({"body"}), "model_type",
                               "Input should be a valid dictionary or object",
                               Json::array({std::string(100000, 'w')})};
    const Json answered = issue.to_json();
    EXPECT_EQ(answered["input"], "[\"" + std::string(98, 'w') + "...");
    EXPECT_LT(answered.dump().size(), 300u);
}

}  // namespace
}  // namespace zendra
