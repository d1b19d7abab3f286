// The one reader of JSON from outside, and the excerpts that error answers show instead of whole inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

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

// The same value down to the kind of every number (unsigned, signed, double) and the order of members.
::testing::AssertionResult same_value(const Json& a, const Json& b) {
    if (a.type() != b.type())
        return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump() << ": kinds differ";
    if (a.is_object()) {
        if (a.size() != b.size()) return ::testing::AssertionFailure() << "member counts differ";
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (x.key() != y.key()) return ::testing::AssertionFailure() << x.key() << " vs " << y.key();
            if (auto r = same_value(*x, *y); !r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return ::testing::AssertionFailure() << "lengths differ";
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (auto r = same_value(a[i], b[i]); !r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    if (a.is_number_float() && std::signbit(a.get<double>()) != std::signbit(b.get<double>()))
        return ::testing::AssertionFailure() << "signs of zero differ";
    return a == b ? ::testing::AssertionSuccess()
                  : ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
}

// Well-formed texts are read without the general parser; whatever they hold, the value must be the one that
// parser gives, and anything malformed must still be refused.
TEST(ReadJson, EveryTextReadsAsTheStandardReaderReadsIt) {
    const std::vector<std::string> texts = {
        // numbers of every kind, at the edges of 64 bits
        "0",
        "-0",
        "-0.0",
        "0.5",
        "1E5",
        "1e+5",
        "-1.25e-3",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "9223372036854775808",
        "1e-400",
        "4.9e-324",
        "01",
        "-",
        "1.",
        ".5",
        "1e",
        "+1",
        "--1",
        "1.0e+",
        "0x10",
        // texts: escapes, surrogate pairs, UTF-8 of every length, and what is refused
        R"("a\"b\\c\/d\b\f\n\r\t")",
        R"("\u0000\u001f\u00e9\u4e2d\ud83d\ude00")",
        "\"é中😀\"",
        R"("\ud83d")",
        R"("\ude00")",
        R"("\ud83d\u0041")",
        R"("\x")",
        R"("\u12")",
        "\"a\nb\"",
        "\"\x7f\"",
        "\"\xc0\x80\"",
        "\"\xc2\"",
        "\"\xe0\x80\x80\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xf5\"",
        "\"\xef\xbf\xbf\"",
        "\"\xf0\x90\x80\x80\"",
        "\"unterminated",
        // containers, repeated keys, blanks, literals, trailing text
        " { \"b\" : [ 1 , { } , [ ] ] , \"a\" : null , \"b\" : true } ",
        "[]",
        "{}",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\"}",
        "{1:2}",
        "[1 2]",
        "tru",
        "nulls",
        "true false",
        "\xef\xbb\xbf[1]",
        "[1]\x00",
        "\t\r\n[false]\n",
    };
    for (const auto& text : texts) {
        std::optional<Json> expected;
        try {
            expected = Json::parse(text);
        } catch (const Json::parse_error&) {
        } catch (const Json::out_of_range&) {
        }
        if (expected) {
            Json got;
            ASSERT_NO_THROW(got = read_json(text)) << text;
            EXPECT_TRUE(same_value(got, *expected)) << text;
        } else {
            EXPECT_THROW((void)read_json(text), JsonReadError) << text;
        }
    }
}

// Repeated keys keep their first place and take their last value, on both of the reader's paths (a leading
// byte order mark sends the text to the general one), in small objects and in large ones.
TEST(ReadJson, RepeatedKeysInObjectsOfEverySize) {
    for (const int keys : {3, 17, 2000}) {
        std::string text = "{";
        for (int i = 0; i < keys; ++i) {
            if (i) text += ',';
            // every third key repeats an earlier one, some of them with a container as the new value
            const int name = i % 3 == 2 ? i / 2 : i;
            text += "\"k" + std::to_string(name) +
                    "\":" + (i % 6 == 5 ? "[" + std::to_string(i) + "]" : std::to_string(i));
        }
        text += "}";
        for (const std::string& form : {text, "\xef\xbb\xbf" + text, "[" + text + "]"}) {
            SCOPED_TRACE(std::to_string(keys) + " keys, text starting " + form.substr(0, 12));
            const Json expected = Json::parse(form);
            const Json got = read_json(form);
            EXPECT_TRUE(same_value(got, expected));
            const Json& object = got.is_array() ? got[0] : got;
            std::vector<std::string> order;
            for (const auto& [key, value] : object.items())
                order.push_back(key);
            std::vector<std::string> expected_order;
            for (const auto& [key, value] : (expected.is_array() ? expected[0] : expected).items())
                expected_order.push_back(key);
            EXPECT_EQ(order, expected_order);
        }
    }
}

// Many keys cost linear time: a body of a few megabytes with 200,000 keys once took minutes of one core.
TEST(ReadJson, ManyKeysAreReadInLinearTime) {
    std::string text = "{";
    for (int i = 0; i < 200000; ++i) {
        if (i) text += ',';
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    text += "}";
    for (const std::string& form : {text, "\xef\xbb\xbf" + text}) {
        const auto start = std::chrono::steady_clock::now();
        const Json got = read_json(form);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(got.size(), 200000u);
        EXPECT_EQ(got.back(), 199999);
    }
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
