#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zendra_vantel/authentication/manage.hpp"

namespace zendra_vantel::authentication::manage {
namespace {

TEST(Manage, PlatformCodesAndNamesConvertBothWays) {
    EXPECT_EQ(get_origin_name(1), "cas");
    EXPECT_EQ(get_origin_name(2), "oidc");
    EXPECT_EQ(get_origin_name(3), "ldap");
    EXPECT_EQ(get_origin_name(4), "oauth2");
    EXPECT_EQ(get_origin_name(5), "saml2");
    for (std::int64_t outside : {std::int64_t{0}, std::int64_t{6}, std::int64_t{-3}, INT64_MIN, INT64_MAX})
        EXPECT_EQ(get_origin_name(outside), std::nullopt) << outside;

    for (std::int64_t code = 1; code <= 5; ++code)
        EXPECT_EQ(get_name_origin(*get_origin_name(code)), code);
    for (const char* unknown : {"LDAP", "", "ldap ", "saml", "oauth"})
        EXPECT_THROW(get_name_origin(unknown), ValueError) << unknown;
}

TEST(Manage, StoredMappingFallsBackToTheDefault) {
    const std::string kDefault = R"({"account":"username","email":"email","name":"name"})";
    struct Case {
        std::optional<std::string> stored;
        std::string expected;  // dump of the result
    };
    const std::vector<Case> cases = {
        {std::nullopt, kDefault},
        {"", kDefault},
        {"null", "null"},
        {" null ", "null"},
        {"[]", kDefault},
        {R"(["account"])", kDefault},
        {"42", kDefault},
        {"\"text\"", kDefault},
        {"true", kDefault},
        {"   ", kDefault},
        {"{not json", kDefault},
        {"NaN", kDefault},
        {"{}", "{}"},
        {R"({"account": "uid"})", R"({"account":"uid"})"},
        // Document order and unchecked values, never merged with the default.
        {R"({"name": "cn", "account": ["x"], "email": 5})", R"({"name":"cn","account":["x"],"email":5})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<absent>"));
        EXPECT_EQ(get_user_mapping(c.stored).dump(), c.expected);
    }
    EXPECT_EQ(get_user_mapping().dump(), kDefault);
    // Each call gives a new default the caller may change.
    Json mine = get_user_mapping();
    mine["account"] = "uid";
    EXPECT_EQ(get_user_mapping().dump(), kDefault);
}

TEST(Manage, UserInfoMapsProviderDataOntoLocalFields) {
    const Json provider = Json::parse(R"({"preferred": "bob", "attrs": {"mail": ["bob@corp.example"]}})");
    EXPECT_EQ(get_user_info(provider, Json::parse(R"({"account": "preferred", "email": "attrs.mail[0]",
                                                      "name": "attrs.cn"})"))
                  .dump(),
              R"({"account":"bob","email":"bob@corp.example"})");
    EXPECT_EQ(get_user_info(Json::parse(R"({"username": "u", "name": "N"})"), get_user_mapping()).dump(),
              R"({"account":"u","name":"N"})");

    // Empty user data comes back as it is; the mapping (here with a path that is not text) is not used.
    EXPECT_EQ(get_user_info(Json::object(), Json::parse(R"({"account": 5})")), Json::object());
    EXPECT_THROW(get_user_info(provider, Json::parse(R"({"account": 5})")), TypeError);

    // The mapping must be a dictionary, also the "no mapping" of a stored JSON null, and even for empty data.
    for (const Json& bad : {Json(), get_user_mapping("null"), Json::array(), Json("username")}) {
        try {
            get_user_info(Json::object(), bad);
            ADD_FAILURE() << bad.dump();
        } catch (const TypeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("mapping ", 0), 0u) << e.what();
        }
    }
    try {
        get_user_info(Json(), get_user_mapping());
        ADD_FAILURE() << "absent user data accepted";
    } catch (const TypeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("user_data ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace zendra_vantel::authentication::manage
