/*
 * Exercises form encoding in both directions by comparing against literal expected strings.
 * Encoding is tested from the bottom up: first the escaping of a single text, then whole bodies
 * built from an object or a list of name and value pairs, where an optional flag spreads list
 * values over several pairs. Inputs of another shape must throw TypeError. Decoding is tested in a
 * strict form, whose result is false on a broken escape, and a lenient one that keeps such text.
 */
#include "zendra/common/form_encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zendra/common/errors.hpp"
#include "zendra/common/json.hpp"

namespace zendra {
namespace {

TEST(FormEncodingTest, QuotePlusEscapesEveryReservedByte) {
    // Escaping works on bytes, not characters: each three-byte Chinese character gives three
    // escapes, and a lone 0xFF, which is not valid UTF-8, still becomes %FF. The control-byte case
    // passes its length because a plain literal would end at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"AZaz09_.-~", "AZaz09_.-~"},
        {"a b", "a+b"},
        {"+", "%2B"},
        {"https://host/cb?x=1&y=2#f", "https%3A%2F%2Fhost%2Fcb%3Fx%3D1%26y%3D2%23f"},
        {"%", "%25"},
        {"!*'();@$,[]", "%21%2A%27%28%29%3B%40%24%2C%5B%5D"},
        {"中文", "%E4%B8%AD%E6%96%87"},
        {"é", "%C3%A9"},
        {std::string("\0\n\x7f", 3), "%00%0A%7F"},
        {"\xff", "%FF"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(quote_plus(text), expected);
    }
}

TEST(FormEncodingTest, DictionaryPairsInInsertionOrder) {
    const Json pairs = Json::object({
        {"response_type", "code"},
        {"client_id", "app 1"},
        {"redirect_uri", "https://a.example/cb?x=1"},
        {"scope", "openid profile"},
        {"state", "中文~"},
    });
    EXPECT_EQ(urlencode(pairs),
              "response_type=code&client_id=app+1&redirect_uri=https%3A%2F%2Fa.example%2Fcb%3Fx%3D1"
              "&scope=openid+profile&state=%E4%B8%AD%E6%96%87~");
}

TEST(FormEncodingTest, NonTextValuesUseTheirTextForm) {
    const Json pairs = Json::object({{"n", nullptr},
                                     {"t", true},
                                     {"f", false},
                                     {"i", 5},
                                     {"x", 1.5},
                                     {"l", Json::array({"a", 1})},
                                     {"d", Json::object({{"k", "v"}})},
                                     {"e", ""}});
    // A container is first written as text with single quotes and then escaped whole, so the list
    // becomes ['a', 1] and then %5B%27a%27%2C+1%5D.
    EXPECT_EQ(urlencode(pairs),
              "n=None&t=True&f=False&i=5&x=1.5&l=%5B%27a%27%2C+1%5D&d=%7B%27k%27%3A+%27v%27%7D&e=");
}

TEST(FormEncodingTest, ListValueAsOnePairPerElement) {
    const Json pairs =
        Json::object({{"a", 1},
                      {"scope", Json::array({"openid", "e mail", nullptr, 2, Json::array({"x"})})},
                      {"none", Json::array()},
                      {"z", "last"}});
    // Only the outer list is spread: the inner ["x"] stays one value, and the empty list yields no
    // pair at all, not even "none=".
    EXPECT_EQ(urlencode(pairs, true),
              "a=1&scope=openid&scope=e+mail&scope=None&scope=2&scope=%5B%27x%27%5D&z=last");
    // Without the option the list is one value.
    EXPECT_EQ(urlencode(pairs, false),
              "a=1&scope=%5B%27openid%27%2C+%27e+mail%27%2C+None%2C+2%2C+%5B%27x%27%5D%5D"
              "&none=%5B%5D&z=last");
}

TEST(FormEncodingTest, EmptyListFirstLeavesNoStrayAmpersand) {
    // The separator must depend on pairs already written, not on the member's position, or this
    // would give "&b=1".
    EXPECT_EQ(urlencode(Json::object({{"a", Json::array()}, {"b", "1"}}), true), "b=1");
    EXPECT_EQ(urlencode(Json::object({{"a", Json::array()}}), true), "");
    EXPECT_EQ(urlencode(Json::object()), "");
    EXPECT_EQ(urlencode(Json::object({{"", ""}, {"b", ""}})), "=&b=");
}

TEST(FormEncodingTest, ListOfPairsAllowsRepeatedNames) {
    const Json pairs = Json::array({Json::array({"k", "1"}), Json::array({"k", "2 3"}),
                                    Json::array({7, true}), Json::array({"m", Json::array({"p", "q"})})});
    EXPECT_EQ(urlencode(pairs), "k=1&k=2+3&7=True&m=%5B%27p%27%2C+%27q%27%5D");
    EXPECT_EQ(urlencode(pairs, true), "k=1&k=2+3&7=True&m=p&m=q");
    EXPECT_EQ(urlencode(Json::array()), "");
}

TEST(FormEncodingTest, OtherShapesAreTypeErrors) {
    // A list is accepted only if every element is itself a list of exactly two, so one bad element
    // after a good pair still throws.
    const std::vector<Json> bad = {
        nullptr,
        "a=b",
        5,
        true,
        Json::array({"k", "v"}),
        Json::array({Json::array({"k", "v"}), Json::array({"only"})}),
        Json::array({Json::array({"a", "b", "c"})}),
        Json::array({Json::object({{"k", "v"}})}),
    };
    for (const auto& pairs : bad) {
        SCOPED_TRACE(pairs.dump());
        EXPECT_THROW(urlencode(pairs), TypeError);
    }
}

}  // namespace
}  // namespace zendra

namespace zendra {
namespace {

TEST(PercentDecode, StrictAndLenientForms) {
    EXPECT_EQ(percent_decode("a%20b%2Fc+d"), "a b/c+d");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    EXPECT_EQ(percent_decode("%E4%B8%ad"), "中");
    for (const char* broken : {"%", "%4", "%zz", "abc%2"}) {
        EXPECT_FALSE(percent_decode(broken)) << broken;
        EXPECT_EQ(percent_decode_lenient(broken), broken);
    }
    // Here %41 decodes to A, %zz stays as written, and the plus becomes a space because of the
    // second argument.
    EXPECT_EQ(percent_decode_lenient("x=%41%zz+", true), "x=A%zz ");
}

}  // namespace
}  // namespace zendra
