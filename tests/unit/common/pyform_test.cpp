#include "zendra/common/pyform.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "zendra/common/json.hpp"

namespace zendra {
namespace {

struct FormCase {
    Json value;
    std::string text;
    std::string printed;
};

TEST(TextFormTest, EveryKindOfValue) {
    const std::vector<FormCase> cases = {
        {"alice", "alice", "'alice'"},
        {"", "", "''"},
        {0, "0", "0"},
        {-12, "-12", "-12"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", "18446744073709551615"},
        {true, "True", "True"},
        {false, "False", "False"},
        {nullptr, "None", "None"},
        {1.0, "1.0", "1.0"},
        {0.5, "0.5", "0.5"},
        {1e-05, "1e-05", "1e-05"},
        {1e16, "1e+16", "1e+16"},
        {Json::array({"a", 1, nullptr}), "['a', 1, None]", "['a', 1, None]"},
        {Json::array({"dev", "ops"}), "['dev', 'ops']", "['dev', 'ops']"},
        {Json::object({{"k", "v"}}), "{'k': 'v'}", "{'k': 'v'}"},
        {Json::object({{"name", "Alice"}, {"manager", nullptr}}), "{'name': 'Alice', 'manager': None}",
         "{'name': 'Alice', 'manager': None}"},
        {Json::array(), "[]", "[]"},
        {Json::object(), "{}", "{}"},
        {Json::array({Json::array({1, 2.5}), Json::object({{"a", Json::array({true, false})}})}),
         "[[1, 2.5], {'a': [True, False]}]", "[[1, 2.5], {'a': [True, False]}]"},
        // Insertion order, not key order.
        {Json::object({{"z", 1}, {"a", 2}}), "{'z': 1, 'a': 2}", "{'z': 1, 'a': 2}"},
        {Json::array({""}), "['']", "['']"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(text_form(c.value), c.text);
        EXPECT_EQ(printed_form(c.value), c.printed);
    }
}

TEST(TextFormTest, TextIsNeverEscaped) {
    const std::string raw = "it's \"x\"\n\\\t\x01 中文";
    EXPECT_EQ(text_form(raw), raw);
}

TEST(PrintedFormTest, TextQuotingAndEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b", "'a\\\\b'"},
        {"a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
        {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
        {std::string("a\0b", 3), "'a\\x00b'"},
        {"中文 é", "'中文 é'"},
        {"\xc2\x85", "'\\x85'"},     // U+0085, a control character
        {"\xc2\xa9", "'\xc2\xa9'"},  // U+00A9, printable: kept
        {"\"", "'\"'"},
        {"'", "\"'\""},
    };
    for (const auto& [text, printed] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(printed_text(text), printed);
        EXPECT_EQ(printed_form(Json(text)), printed);
    }
}

TEST(PrintedFormTest, KeysAndElementsAreQuotedLikeTexts) {
    const Json value = Json::object({{"it's", Json::array({"a\nb", "x'y\""})}});
    EXPECT_EQ(printed_form(value), "{\"it's\": ['a\\nb', 'x\\'y\"']}");
    EXPECT_EQ(text_form(value), printed_form(value));
}

TEST(FloatFormTest, ShortestRoundTripLayout) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {123.456, "123.456"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {9.999999999999999e-05, "9.999999999999999e-05"},
        {0.00001, "1e-05"},
        {-1e-05, "-1e-05"},
        {1.234e-07, "1.234e-07"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {9007199254740992.0, "9007199254740992.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789012345680000.0, "1.2345678901234568e+20"},
        {1e22, "1e+22"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(float_form(value), expected);
        EXPECT_EQ(text_form(Json(value)), expected);
    }
}

TEST(FloatFormTest, ReadsBackToTheSameNumber) {
    // A spread of magnitudes and digit counts, including both sides of the exponent-form thresholds.
    const std::vector<double> values = {1e-4,
                                        9.9e-5,
                                        1e16 - 2,
                                        1e16,
                                        3.141592653589793,
                                        2.0 / 3.0,
                                        6.02214076e23,
                                        1.602176634e-19,
                                        4.9406564584124654e-324,
                                        12345.678,
                                        0.000123};
    for (const double value : values) {
        const std::string text = float_form(value);
        SCOPED_TRACE(text);
        // from_chars, unlike stod, reads subnormals without reporting a range error.
        double read_back = 0.0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), read_back);
        EXPECT_EQ(result.ec, std::errc{});
        EXPECT_EQ(result.ptr, text.data() + text.size());
        EXPECT_EQ(read_back, value);
        EXPECT_TRUE(text.find_first_of(".e") != std::string::npos);
    }
}

TEST(IsEmptyTest, EmptyAndNonEmptyValues) {
    const std::vector<std::pair<Json, bool>> cases = {
        {nullptr, true},
        {"", true},
        {Json::array(), true},
        {Json::object(), true},
        {0, true},
        {Json(std::uint64_t{0}), true},
        {0.0, true},
        {-0.0, true},
        {false, true},
        {" ", false},
        {"0", false},
        {"False", false},
        {Json::array({nullptr}), false},
        {Json::object({{"", nullptr}}), false},
        {1, false},
        {-1, false},
        {Json(std::uint64_t{1}), false},
        {5e-324, false},
        {-0.5, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {true, false},
    };
    for (const auto& [value, empty] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(is_empty(value), empty);
    }
}

}  // namespace
}  // namespace zendra
