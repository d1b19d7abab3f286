/*
 * Checks how dotted paths are followed into nested user data and how the values found become text
 * fields. A table of cases feeds a user object and a mapping to map_nested_user_data and compares
 * either the resulting JSON text or the start of the TypeError message. Two shared user objects
 * supply most of the data, one with typical values and one with keys for the path syntax. The last
 * test also calls _get_nested_value directly to check which object it points at.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zendra_vantel/authentication/tarrowin.hpp"

namespace zendra_vantel::authentication::tarrowin {
namespace {

// A provider's user data as it typically arrives: nested dictionaries, lists, falsy values and a key with a
// dot.
const Json& profile_user() {
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid. The key "a.b" is there to be missed: the path a.b is split at the dot into a and then
    // b, and there is no key a.
    static const Json user = Json::parse(R"({
        "username": "alice", "active": false, "count": 0, "nick": "",
        "profile": {"name": "Alice", "manager": null},
        "data": {"users": [{"mail": "first"}, {"mail": "second"}]},
        "groups": ["dev", "ops"],
        "a.b": "dotted",
        "numbers": {"one": 1.0, "half": 0.5, "tiny": 1e-05, "huge": 1e16, "neg": -12, "yes": true},
        "empties": {"list": [], "dict": {}}
    })");
    return user;
}

// One key for every kind of segment the path syntax distinguishes.
const Json& segment_user() {
    // Many keys look like indexed paths on purpose. If users[-1] were taken as an index into
    // users, the case would give a list item or nothing instead of "literal negative", so the
    // result tells which reading was used.
    static const Json user = Json::parse(R"({
        "users": ["u0", "u1", "u2"],
        "ab": ["ab0", "ab1", "ab2"],
        "usersx": ["x0"],
        "": ["empty0", "empty1"],
        "[0]": "literal [0]",
        "users[-1]": "literal negative",
        "users[x]": "literal x",
        "users[]": "literal empty brackets",
        "0": "key zero",
        "a\nb[1]": "group after a line feed",
        "x\n": ["lf0", "lf1"],
        "[1]\n[2]": "groups around a line feed",
        "c[1": "unclosed",
        "d]": ["d0", "d1"],
        "[": ["b0", "b1"],
        "e[1]": ["e0", "e1", "e2"],
        "m": [{"k": ["k0", "k1"]}],
        "gap": {"": {"b": "through an empty segment"}},
        "nil": null,
        "nil_list": [null]
    })");
    return user;
}

// One row of the table. A non-null error sends the loop into its TypeError branch, where expected
// is not read, so such rows leave expected null.
struct Case {
    const char* what;
    Json user;
    const char* mapping;   // JSON text
    const char* expected;  // JSON text of the result (compared with its key order), or null for an error
    const char* error = nullptr;  // the argument a TypeError must name
};

TEST(Tarrowin, MapsNestedPathsOntoTextFields) {
    const Json& P = profile_user();
    const Json& S = segment_user();
    // Twenty-three digits do not fit in 64 bits, whose largest value has twenty. Such an index
    // must count as past the end of the list, not wrap round to a small number or raise an error.
    const std::string nines(23, '9');
    const std::string mapping_nines = R"({"email": "data.users[)" + nines + R"(].mail"})";
    const std::string thousand = R"({"v": "users[)" + std::string(1000, '9') + R"(]"})";
    // As the rows show, the first bracketed run of digits in a segment normally gives the index,
    // such runs are cut out, and what remains is the key. So users[0][1] reads item 0 of users,
    // a[2]b reads item 2 of ab, and e[1[2]] loses [2] and reads item 2 of the key e[1]. A segment
    // that is just [0], or whose brackets hold something other than digits, is a key as it stands.
    const std::vector<Case> cases = {
        // Mapping order, not the user data's, decides the result's order.
        {"three fields", P,
         R"({"account": "username", "email": "data.users[1].mail", "name": "profile.name"})",
         R"({"account": "alice", "email": "second", "name": "Alice"})"},
        {"mapping order", P, R"({"name": "profile.name", "account": "username"})",
         R"({"name": "Alice", "account": "alice"})"},
        // Only absence drops a key; falsy values are kept as their text forms.
        {"falsy kept", P,
         R"({"a": "active", "c": "count", "n": "nick", "l": "empties.list", "d": "empties.dict"})",
         R"({"a": "False", "c": "0", "n": "", "l": "[]", "d": "{}"})"},
        {"number forms", P,
         R"({"1": "numbers.one", "2": "numbers.half", "3": "numbers.tiny", "4": "numbers.huge", "5": "numbers.neg",
             "6": "numbers.yes"})",
         R"({"1": "1.0", "2": "0.5", "3": "1e-05", "4": "1e+16", "5": "-12", "6": "True"})"},
        {"lists and dictionaries", P, R"({"g1": "groups[1]", "g": "groups", "p": "profile"})",
         R"({"g1": "ops", "g": "['dev', 'ops']", "p": "{'name': 'Alice', 'manager': None}"})"},
        // Every way of finding nothing leaves the key out and keeps the others.
        {"absent values", P,
         R"({"null": "profile.manager", "missing": "profile.missing", "at length": "data.users[2].mail",
             "text in the way": "username.first", "list by key": "groups.0", "dotted key": "a.b",
             "dict by index": "data[0]", "kept": "username"})",
         R"({"kept": "alice"})"},
        {"twenty-three nines", P, mapping_nines.c_str(), "{}"},
        {"a thousand nines", S, thousand.c_str(), "{}"},
        {"two to the 64th", S, R"({"v": "users[18446744073709551616]"})", "{}"},
        {"second index ignored", P, R"({"v": "groups[0][5]"})", R"({"v": "dev"})"},
        {"empty mapping", P, "{}", "{}"},
        {"empty user data", Json::object(), R"({"account": "username", "e": "", "x": "a[0]"})", "{}"},
        // The segment kinds.
        {"index", S, R"({"v": "users[1]"})", R"({"v": "u1"})"},
        {"first group indexes", S, R"({"v": "users[0][1]"})", R"({"v": "u0"})"},
        {"group inside the name", S, R"({"v": "a[2]b"})", R"({"v": "ab2"})"},
        {"text after the group", S, R"({"v": "users[0]x"})", R"({"v": "x0"})"},
        {"leading group", S, R"({"v": "[0][1]"})", R"({"v": "empty0"})"},
        {"lone group is a key", S, R"({"v": "[0]"})", R"({"v": "literal [0]"})"},
        {"negative is a key", S, R"({"v": "users[-1]"})", R"({"v": "literal negative"})"},
        {"letters are a key", S, R"({"v": "users[x]"})", R"({"v": "literal x"})"},
        {"no digits is a key", S, R"({"v": "users[]"})", R"({"v": "literal empty brackets"})"},
        {"bare number is a key", S, R"({"v": "0"})", R"({"v": "key zero"})"},
        {"group after a line feed is a key", S, R"({"v": "a\nb[1]"})", R"({"v": "group after a line feed"})"},
        {"line feed after the group", S, R"({"v": "x[1]\n"})", R"({"v": "lf1"})"},
        {"only group before the line feed starts it", S, R"({"v": "[1]\n[2]"})",
         R"({"v": "groups around a line feed"})"},
        {"unclosed group is a key", S, R"({"v": "c[1"})", R"({"v": "unclosed"})"},
        {"stray bracket stays in the name", S, R"({"v": "d[1]]"})", R"({"v": "d1"})"},
        {"group after an opening bracket", S, R"({"v": "[[1]"})", R"({"v": "b1"})"},
        {"group inside a group", S, R"({"v": "e[1[2]]"})", R"({"v": "e2"})"},
        {"leading zeros", S, R"({"a": "users[002]", "b": "users[0000]", "c": "users[007]"})",
         R"({"a": "u2", "b": "u0"})"},
        {"index at length", S, R"({"v": "users[3]"})", "{}"},
        {"non-ASCII digit is a key", S, R"({"v": "users[\u0661]"})", "{}"},
        {"index then keys", S, R"({"v": "m[0].k[1]", "w": "users[0].x"})", R"({"v": "k1"})"},
        {"empty path is the empty key", S, R"({"v": ""})", R"({"v": "['empty0', 'empty1']"})"},
        {"empty segment in the middle", S, R"({"v": "gap..b"})", R"({"v": "through an empty segment"})"},
        {"null on the way", S, R"({"v": "nil.x", "w": "nil_list[0]", "n": "nil"})", "{}"},
        // Type errors name the argument and give no partial result.
        {"user_map absent", Json(), R"({"a": "b"})", nullptr, "user_map"},
        {"user_map a list", Json::array({1}), R"({"a": "b"})", nullptr, "user_map"},
        {"mapping_map a list", P, R"(["username"])", nullptr, "mapping_map"},
        {"mapping_map absent", P, "null", nullptr, "mapping_map"},
        {"path a number", P, R"({"account": "username", "bad": 5})", nullptr, "path"},
        {"path null", P, R"({"bad": null})", nullptr, "path"},
        {"path a list", Json::object(), R"({"bad": ["a"]})", nullptr, "path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json mapping = Json::parse(c.mapping);
        if (c.error != nullptr) {
            try {
                Tarrowin::map_nested_user_data(c.user, mapping);
                // Reached only when the call returns normally; without it a row whose error never
                // comes would pass unnoticed.
                ADD_FAILURE() << "no TypeError";
            } catch (const TypeError& e) {
                // rfind with position 0 can match only at the start, so the message must begin
                // with the argument's name.
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
            continue;
        }
        // Comparing dumped text makes key order count, and parsing expected first evens out its
        // spacing.
        EXPECT_EQ(Tarrowin::map_nested_user_data(c.user, mapping).dump(), Json::parse(c.expected).dump());
    }

    // Index at length again, with a known value just past the list's end (left in its storage by pop_back):
    // a read one place too far finds it, whatever memory follows the list. Made in place, as a copy of the
    // list would not keep the spare storage.
    Json leftover = {{"users", Json::array()}};
    // A reference to the vector inside leftover itself, so that reserve and pop_back act on the
    // storage the lookup will read.
    auto& users = leftover["users"].get_ref<Json::array_t&>();
    // With room for four the pushes do not reallocate, and after the pop the list holds u0, u1 and
    // u2 with a spare slot behind them.
    users.reserve(4);
    for (const Json& value : {Json("u0"), Json("u1"), Json("u2"), Json(3)})
        users.push_back(value);
    users.pop_back();
    // Without a spare slot the case would prove nothing, so the test stops here.
    ASSERT_GT(users.capacity(), users.size());
    // Index 3 equals the list's size and is left out, while index 2, the last valid one, still
    // gives u2.
    EXPECT_EQ(Tarrowin::map_nested_user_data(leftover, Json::parse(R"({"v": "users[3]", "w": "users[2]"})")),
              Json::parse(R"({"w": "u2"})"));
}

TEST(Tarrowin, NestedValueIsTheValueItselfAndArgumentsStayUntouched) {
    const Json user = profile_user();
    const Json* found = Tarrowin::_get_nested_value(user, "data.users[1]");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &user["data"]["users"][1]) << "a pointer into the user data, not a copy";
    // A null found at the end of the path is reported like a missing key, in line with the table
    // rows where nulls are dropped.
    EXPECT_EQ(Tarrowin::_get_nested_value(user, "profile.manager"), nullptr);
    // User data that is not an object gives a null pointer here, whereas map_nested_user_data
    // raises a TypeError for it.
    EXPECT_EQ(Tarrowin::_get_nested_value(Json(), "a"), nullptr);
    EXPECT_EQ(Tarrowin::_get_nested_value(Json("text"), ""), nullptr);

    const Json mapping = Json::parse(R"({"account": "username"})");
    const Json before = user;
    Json result = Tarrowin::map_nested_user_data(user, mapping);
    // Writing to the result shows that it holds its own text: if it shared storage with user, the
    // comparison below would fail.
    result["account"] = "changed";
    EXPECT_EQ(user, before);
    EXPECT_EQ(mapping, Json::parse(R"({"account": "username"})"));
}

}  // namespace
}  // namespace zendra_vantel::authentication::tarrowin
