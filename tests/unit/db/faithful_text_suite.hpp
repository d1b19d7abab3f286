#pragma once

// Texts from outside are stored whole or refused, with the same answer on both databases: a NUL in a JSON
// body is refused (422 naming the field) before anything is written, a query text that is not UTF-8 is
// refused (422), and a login name holding either is no account's name (401, never a token).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/served_app.hpp"

namespace zendra::testing::faithful_text {

template <class Backend>
class FaithfulTextSuite : public ServedAppTest<Backend> {
  protected:
    HttpClient client() {
        HttpClient c(this->port());
        c.set_bearer(token_);
        return c;
    }
    HttpResult login_form(const std::string& body) {
        HttpClient c(this->port());
        return c.post("/api/v1/login/access-token", body, "application/x-www-form-urlencoded");
    }
    void SetUp() override {
        ServedAppTest<Backend>::SetUp();
        token_ = this->token_of("admin", this->kAdminPassword);
    }
    std::string token_;
};

TYPED_TEST_SUITE_P(FaithfulTextSuite);

TYPED_TEST_P(FaithfulTextSuite, ALoginNameThatNoAccountCanHaveGetsNoToken) {
    const std::string password = std::string("password=") + this->kAdminPassword;
    struct Case {
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"username=admin%00zz&" + password, 401},  // the name cut at NUL would be the administrator's
        {"username=admin%00&" + password, 401},
        {"username=%ff&" + password, 401},
        {"username=adm%ffin&" + password, 401},
        {"username=admin&password=%ff", 401},
        {"username=admin&password=" + std::string(this->kAdminPassword) + "%00", 401},
        {"username=admin&" + password, 200},
    };
    for (const auto& c : cases) {
        auto r = this->login_form(c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
        if (c.status == 401) {
            EXPECT_EQ(r.body.find("access_token"), std::string::npos) << c.body;
        }
    }
}

TYPED_TEST_P(FaithfulTextSuite, ANulInABodyIsRefusedNamingTheFieldAndNothingIsWritten) {
    const std::string nul("\0", 1);
    struct Case {
        std::string method, target;
        Json body;
        Json loc;
    };
    const Json record = {{"ds_id", 1}, {"table_id", 1}, {"expression_tree", nul}, {"permissions", "[]"}};
    const std::vector<Case> cases = {
        {"PUT",
         "/api/v1/system/velmark",
         {{"type", "GENERATE_SQL"}, {"name", "n"}, {"prompt", "before" + nul + "after"}},
         {"body", "prompt"}},
        {"PUT",
         "/api/v1/system/velmark",
         {{"type", "GENERATE_SQL"}, {"name", "x" + nul + "one"}, {"prompt", "p"}},
         {"body", "name"}},
        {"POST",
         "/api/v1/lunqvar/save",
         {{"name", "x" + nul + "one"}, {"permissions", Json::array()}},
         {"body", "name"}},
        {"POST",
         "/api/v1/lunqvar/save",
         {{"name", "r"}, {"permissions", Json::array({record})}},
         {"body", "permissions", 0, "expression_tree"}},
        {"POST",
         "/api/v1/lunqvar/save",
         {{"name", "r"}, {"users", Json::array({"u" + nul})}},
         {"body", "users", 0}},
    };
    for (const auto& c : cases) {
        auto client = this->client();
        auto r = c.method == "PUT" ? client.put_json(c.target, c.body) : client.post_json(c.target, c.body);
        ASSERT_EQ(r.status, 422) << c.target << " " << r.body;
        EXPECT_EQ(r.json()["detail"][0]["loc"], c.loc) << r.body;
    }
    EXPECT_EQ(this->scalar_int("SELECT count(*) FROM herrimot"), 0);
    EXPECT_EQ(this->scalar_int("SELECT count(*) FROM lunqvar"), 0);
    EXPECT_EQ(this->scalar_int("SELECT count(*) FROM velmark"), 0);

    // The same texts without the NUL are stored as sent.
    auto r = this->client().put_json(
        "/api/v1/system/velmark", {{"type", "GENERATE_SQL"}, {"name", "x one"}, {"prompt", "before after"}});
    EXPECT_EQ(r.status, 200) << r.body;
}

TYPED_TEST_P(FaithfulTextSuite, AQueryTextThatIsNotUtf8IsRefusedBeforeTheDatabase) {
    for (const std::string target : {"/api/v1/system/velmark/GENERATE_SQL/page/1/10?name=%ff",
                                     "/api/v1/system/velmark/GENERATE_SQL/page/1/10?name=a%00b",
                                     "/api/v1/system/velmark/GENERATE_SQL/export?name=%ff",
                                     "/api/v1/system/velmark/GENERATE_SQL/export?name=%c3"}) {
        auto r = this->client().get(target);
        ASSERT_EQ(r.status, 422) << target << " " << r.body;
        EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"query", "name"})) << r.body;
    }
    auto r = this->client().get("/api/v1/system/velmark/GENERATE_SQL/page/1/10?name=%c3%a9");
    EXPECT_EQ(r.status, 200) << r.body;
}

REGISTER_TYPED_TEST_SUITE_P(FaithfulTextSuite, ALoginNameThatNoAccountCanHaveGetsNoToken,
                            ANulInABodyIsRefusedNamingTheFieldAndNothingIsWritten,
                            AQueryTextThatIsNotUtf8IsRefusedBeforeTheDatabase);

}  // namespace zendra::testing::faithful_text
