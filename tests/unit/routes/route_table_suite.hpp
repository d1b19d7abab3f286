#pragma once

// Every route that zendra-server serves, in the order of its route list, with what each answers without a
// token, with an ordinary user's token and with the administrator's. The same table is checked over HTTP on
// both backends (instantiated on SQLite by the unit tests and on a real PostgreSQL by the integration tests)
// and against the route list in README.md.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/served_app.hpp"
#include "support/test_server.hpp"

namespace zendra::testing::routes {

// What a request of a row carries.
enum class Body { None, EmptyJson, EmptyList, EmptyArgs };

struct RouteRow {
    std::string method;
    std::string path;    // as served, with {name} segments
    std::string target;  // the request sent
    Body body;
    int no_token;     // the answer without a token
    int user_token;   // with an ordinary user's token
    int admin_token;  // with the administrator's token
    std::string what;
};

// The route list of zendra-server, in order: the permission router that the host mounts itself, the add-on's
// routers as it mounts them (appearance, custom prompts, sign-on), and the host's own three routes last.
inline const std::vector<RouteRow>& route_table() {
    static const std::vector<RouteRow> rows = {
        // Data-source permission rules: mounted by the host.
        {"POST", "/api/v1/lunqvar/save", "/api/v1/lunqvar/save", Body::None, 401, 422, 422,
         "save a rule with its permission records"},
        {"POST", "/api/v1/lunqvar/delete/{id}", "/api/v1/lunqvar/delete/1", Body::None, 401, 200, 200,
         "delete a rule and its records"},
        {"POST", "/api/v1/lunqvar/list", "/api/v1/lunqvar/list", Body::None, 401, 200, 200,
         "the workspace's rules"},
        {"POST", "/api/v1/lunqvar/get/{id}", "/api/v1/lunqvar/get/1", Body::None, 401, 404, 404, "one rule"},
        // Appearance settings.
        {"GET", "/api/v1/system/appearance/picture/{file_id}", "/api/v1/system/appearance/picture/none.png",
         Body::None, 404, 404, 404, "a stored picture"},
        {"GET", "/api/v1/system/appearance/ui", "/api/v1/system/appearance/ui", Body::None, 200, 200, 200,
         "the appearance settings"},
        {"POST", "/api/v1/system/appearance", "/api/v1/system/appearance", Body::EmptyArgs, 401, 403, 200,
         "save settings and images"},
        // Custom prompts.
        {"GET", "/api/v1/system/velmark/{velmark_type}/page/{current_page}/{page_size}",
         "/api/v1/system/velmark/GENERATE_SQL/page/1/10", Body::None, 401, 200, 200, "a page of prompts"},
        {"PUT", "/api/v1/system/velmark", "/api/v1/system/velmark", Body::None, 401, 422, 422,
         "create or update a prompt"},
        {"DELETE", "/api/v1/system/velmark", "/api/v1/system/velmark", Body::EmptyList, 401, 200, 200,
         "delete prompts by id"},
        {"GET", "/api/v1/system/velmark/{velmark_type}/export", "/api/v1/system/velmark/GENERATE_SQL/export",
         Body::None, 401, 200, 200, "prompts of a type as a workbook"},
        {"GET", "/api/v1/system/velmark/template", "/api/v1/system/velmark/template", Body::None, 401, 200,
         200, "the import template"},
        {"POST", "/api/v1/system/velmark/{velmark_type}/uploadExcel",
         "/api/v1/system/velmark/GENERATE_SQL/uploadExcel", Body::None, 401, 422, 422,
         "import prompts from a workbook"},
        // Single sign-on.
        {"POST", "/api/v1/system/authentication/platform", "/api/v1/system/authentication/platform",
         Body::None, 401, 403, 422, "save a platform's configuration"},
        {"GET", "/api/v1/system/authentication/platform", "/api/v1/system/authentication/platform",
         Body::None, 401, 403, 200, "the platforms' configurations, secrets masked"},
        {"POST", "/api/v1/system/authentication/validate", "/api/v1/system/authentication/validate",
         Body::None, 401, 403, 422, "check a configuration against its provider"},
        {"GET", "/api/v1/system/authentication/login/{origin}", "/api/v1/system/authentication/login/2",
         Body::None, 400, 400, 400, "the provider's login URL of a platform"},
        {"GET", "/api/v1/system/authentication/callback", "/api/v1/system/authentication/callback",
         Body::None, 400, 400, 400, "where the provider sends the browser back: an access token"},
        {"POST", "/api/v1/system/authentication/ldap/login", "/api/v1/system/authentication/ldap/login",
         Body::None, 400, 400, 400, "sign on with a directory account: an access token"},
        {"POST", "/api/v1/system/authentication/logout", "/api/v1/system/authentication/logout", Body::None,
         401, 422, 422, "the provider's logout URL"},
        // The host's own routes, last.
        {"GET", "/health", "/health", Body::None, 200, 200, 200, "liveness"},
        {"POST", "/api/v1/login/access-token", "/api/v1/login/access-token", Body::None, 422, 422, 422,
         "local login: an access token"},
        {"GET", "/api/v1/user/info", "/api/v1/user/info", Body::None, 401, 200, 200, "the signed-in user"},
    };
    return rows;
}

// Who may call a row's route, as the README says it.
inline std::string access_of(const RouteRow& row) {
    if (row.no_token != 401) return "public";
    if (row.user_token == 403) return "administrator";
    return "signed-in user";
}

// The README's route list, made from the table.
inline std::string readme_block() {
    std::string out = "| method | path | access | what |\n|---|---|---|---|\n";
    for (const auto& row : route_table())
        out += "| " + row.method + " | `" + row.path + "` | " + access_of(row) + " | " + row.what + " |\n";
    return out;
}

inline HttpResult send(HttpClient& c, const std::string& method, const std::string& target, Body body) {
    std::string json;
    switch (body) {
        case Body::EmptyArgs:
            return c.post_multipart(target, {FormPart{"data", "[]", "", ""}});
        case Body::EmptyJson:
            json = "{}";
            break;
        case Body::EmptyList:
            json = "[]";
            break;
        case Body::None:
            break;
    }
    const std::string type = json.empty() ? "" : "application/json";
    if (method == "GET") return c.get(target);
    if (method == "POST") return c.post(target, json, type.empty() ? "application/json" : type);
    if (method == "PUT") return c.put(target, json, type.empty() ? "application/json" : type);
    if (method == "DELETE") return json.empty() ? c.del(target) : c.del(target, json, type);
    ADD_FAILURE() << "no client call for " << method;
    return {};
}

inline std::set<std::string> split_methods(const std::string& allow) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start <= allow.size()) {
        std::size_t comma = allow.find(',', start);
        std::string m = allow.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!m.empty() && m.front() == ' ')
            m.erase(m.begin());
        while (!m.empty() && m.back() == ' ')
            m.pop_back();
        if (!m.empty()) out.insert(m);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// The callers a row says what to answer to.
enum class Caller { Nobody, User, Admin };

// Sends every row to the server on `port` as `caller` (with `token`) and checks the table's answer. Every 401
// names the Bearer scheme.
inline void expect_answers(int port, Caller caller, const std::string& token) {
    for (const auto& row : route_table()) {
        SCOPED_TRACE(row.method + " " + row.target + " as caller " +
                     std::to_string(static_cast<int>(caller)));
        HttpClient c(port);
        if (!token.empty()) c.set_bearer(token);
        auto r = send(c, row.method, row.target, row.body);
        const int expected = caller == Caller::Nobody ? row.no_token
                             : caller == Caller::User ? row.user_token
                                                      : row.admin_token;
        EXPECT_EQ(r.status, expected) << r.body;
        if (r.status == 401) {
            EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
        }
    }
}

// A method that a path does not serve answers 405 with the methods it does serve, with or without a token;
// the API's paths without "/api/v1" (or under another letter case or version) are not served at all.
inline void expect_405_and_404(int port, const std::string& admin_token) {
    std::map<std::string, std::set<std::string>> methods_of;
    for (const auto& row : route_table())
        methods_of[row.path].insert(row.method);
    for (const auto& row : route_table()) {
        SCOPED_TRACE(row.method + " " + row.target);
        const auto& allowed = methods_of[row.path];
        std::string wrong;
        for (const char* m : {"GET", "POST", "PUT", "DELETE"}) {
            if (!allowed.count(m)) {
                wrong = m;
                break;
            }
        }
        ASSERT_FALSE(wrong.empty());
        for (bool with_token : {false, true}) {
            HttpClient c(port);
            if (with_token) c.set_bearer(admin_token);
            auto r = send(c, wrong, row.target, Body::None);
            EXPECT_EQ(r.status, 405) << wrong << " " << r.body;
            EXPECT_EQ(split_methods(r.header("Allow")), allowed) << r.header("Allow");
        }

        const std::string api = "/api/v1";
        if (row.target.rfind(api, 0) != 0) continue;
        const std::string rest = row.target.substr(api.size());
        for (const std::string& outside : {rest, "/API/v1" + rest, "/api/v2" + rest}) {
            HttpClient c(port);
            c.set_bearer(admin_token);
            auto r = send(c, row.method, outside, row.body);
            EXPECT_EQ(r.status, 404) << outside << " " << r.body;
        }
    }
}

template <class Backend>
class RouteTableSuite : public ServedAppTest<Backend> {};

TYPED_TEST_SUITE_P(RouteTableSuite);

// The served route list is the table, route for route and in order.
TYPED_TEST_P(RouteTableSuite, ServedRoutesAreTheTableInOrder) {
    std::vector<std::string> served, table;
    for (const auto& r : this->server_->app().routes())
        served.push_back(r->method() + " " + r->path());
    for (const auto& row : route_table())
        table.push_back(row.method + " " + row.path);
    EXPECT_EQ(served, table);
}

// Each route answers as the table says without a token, with a user's token and with the administrator's.
TYPED_TEST_P(RouteTableSuite, EachRouteAnswersPerCaller) {
    this->add_user("alice");
    expect_answers(this->port(), Caller::Nobody, "");
    expect_answers(this->port(), Caller::User, this->token_of("alice", "alice-pw"));
    expect_answers(this->port(), Caller::Admin, this->token_of("admin", this->kAdminPassword));
}

TYPED_TEST_P(RouteTableSuite, WrongMethodIs405AndPathsOutsideTheApiAre404) {
    expect_405_and_404(this->port(), this->token_of("admin", this->kAdminPassword));
}

REGISTER_TYPED_TEST_SUITE_P(RouteTableSuite, ServedRoutesAreTheTableInOrder, EachRouteAnswersPerCaller,
                            WrongMethodIs405AndPathsOutsideTheApiAre404);

}  // namespace zendra::testing::routes
