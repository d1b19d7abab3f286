#pragma once

// The custom-prompt API over HTTP (paging, create or update, delete, export, template, import), shared by
// both backends: instantiated on SQLite by the unit tests and on a real PostgreSQL by the integration tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/served_app.hpp"
#include "support/test_server.hpp"
#include "zendra/apps/datasource/models/datasource.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra_vantel/velmark/models/brelvin.hpp"

namespace zendra::testing::velmark_api {

namespace db = common::core::db;
namespace ds = apps::datasource::models::datasource;
using zendra_vantel::velmark::models::brelvin::Velmark;

template <class Backend>
class VelmarkSuite : public ServedAppTest<Backend> {
  protected:
    static constexpr const char* kBase = "/api/v1/system/velmark";

    void SetUp() override {
        ServedAppTest<Backend>::SetUp();
        admin_ = this->token_of("admin", this->kAdminPassword);  // workspace 1
        this->add_user("wanda", 2);
        other_ = this->token_of("wanda", "wanda-pw");  // workspace 2
    }

    HttpClient client(const std::string& token, const std::string& lang = "en") {
        HttpClient c(this->port());
        c.set_bearer(token);
        c.set_header("Accept-Language", lang);
        return c;
    }
    HttpResult put(const std::string& token, const Json& body, const std::string& lang = "en") {
        return client(token, lang).put_json(kBase, body);
    }
    // Stores a prompt and returns the answer.
    Json create(const std::string& token, const Json& body) {
        auto r = put(token, body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json() : Json::object();
    }
    Json create_named(const std::string& token, const std::string& name,
                      const std::string& type = "GENERATE_SQL") {
        return create(token, {{"type", type}, {"name", name}, {"prompt", "text of " + name}});
    }
    HttpResult del(const std::string& token, const Json& ids) {
        return client(token).del(kBase, ids.dump(), "application/json");
    }
    HttpResult page(const std::string& token, const std::string& type, const std::string& number,
                    const std::string& size, const std::string& query = "") {
        return client(token).get(std::string(kBase) + "/" + type + "/page/" + number + "/" + size + query);
    }
    // The names of a paging answer's rows, in order.
    static std::vector<std::string> names_of(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& row : answer["data"])
            out.push_back(row["name"].get<std::string>());
        return out;
    }

    static std::int64_t add_datasource(const std::string& name, std::int64_t oid = 1) {
        db::Session s(db::engine());
        ds::CoreDatasource source;
        source.name = name;
        source.oid = oid;
        auto stored = s.add(std::move(source));
        s.commit();
        return **stored->id;
    }
    static std::int64_t count_prompts() {
        return ServedAppTest<Backend>::scalar_int("SELECT count(*) FROM velmark");
    }
    static std::shared_ptr<Velmark> stored(std::int64_t id) {
        db::Session s(db::engine());
        return s.get<Velmark>(id);
    }

    std::string admin_;
    std::string other_;
};

TYPED_TEST_SUITE_P(VelmarkSuite);

TYPED_TEST_P(VelmarkSuite, PagingAnswersFiveKeysNewestFirstWithinTheWorkspace) {
    for (int i = 1; i <= 12; ++i)
        this->create_named(this->admin_, std::string(1, 'p').append(std::to_string(i)));
    this->create_named(this->admin_, "analysis one", "ANALYSIS");
    this->create_named(this->other_, "foreign");

    auto r = this->page(this->admin_, "GENERATE_SQL", "1", "5");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json first = r.json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items())
        keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"current_page", "page_size", "total_count", "total_pages", "data"}));
    EXPECT_EQ(first["current_page"], 1);
    EXPECT_EQ(first["page_size"], 5);
    EXPECT_EQ(first["total_count"], 12);
    EXPECT_EQ(first["total_pages"], 3) << "rounded up";
    EXPECT_EQ(this->names_of(first), (std::vector<std::string>{"p12", "p11", "p10", "p9", "p8"}));
    std::vector<std::string> row_keys;
    for (const auto& [k, v] : first["data"][0].items())
        row_keys.push_back(k);
    EXPECT_EQ(row_keys, (std::vector<std::string>{"id", "oid", "type", "create_time", "name", "prompt",
                                                  "specific_ds", "datasource_ids", "datasource_names"}));

    EXPECT_EQ(this->names_of(this->page(this->admin_, "GENERATE_SQL", "3", "5").json()),
              (std::vector<std::string>{"p2", "p1"}));
    const Json beyond = this->page(this->admin_, "GENERATE_SQL", "4", "5").json();
    EXPECT_EQ(beyond["current_page"], 4);
    EXPECT_TRUE(beyond["data"].empty());
    // An offset past 64 bits is simply beyond the last page.
    const Json huge = this->page(this->admin_, "GENERATE_SQL", "9223372036854775807", "3").json();
    EXPECT_EQ(huge["total_count"], 12);
    EXPECT_TRUE(huge["data"].empty());

    EXPECT_EQ(this->names_of(this->page(this->admin_, "ANALYSIS", "1", "10").json()),
              (std::vector<std::string>{"analysis one"}));
    EXPECT_EQ(this->names_of(this->page(this->other_, "GENERATE_SQL", "1", "10").json()),
              (std::vector<std::string>{"foreign"}));
}

TYPED_TEST_P(VelmarkSuite, NameAndDataSourceFiltersMatchLiterally) {
    const auto sales = this->add_datasource("sales");
    const auto crm = this->add_datasource("crm");
    const auto hr = this->add_datasource("hr");
    this->create(this->admin_, {{"type", "GENERATE_SQL"},
                                {"name", "50%_off"},
                                {"prompt", "a"},
                                {"specific_ds", true},
                                {"datasource_ids", {sales, crm}}});
    this->create(this->admin_, {{"type", "GENERATE_SQL"},
                                {"name", "500 Off"},
                                {"prompt", "b"},
                                {"specific_ds", true},
                                {"datasource_ids", {hr}}});
    this->create(this->admin_, {{"type", "GENERATE_SQL"}, {"name", "all"}, {"prompt", "c"}});

    using V = std::vector<std::string>;
    auto names = [&](const std::string& query) {
        auto r = this->page(this->admin_, "GENERATE_SQL", "1", "10", query);
        EXPECT_EQ(r.status, 200) << query << ": " << r.body;
        return r.status == 200 ? this->names_of(r.json()) : V{};
    };
    EXPECT_EQ(names("?name=0%25_"), V{"50%_off"}) << "% and _ are literal";
    EXPECT_EQ(names("?name=%20OFF"), V{}) << "blank-trimmed and case-sensitive";
    EXPECT_EQ(names("?name=Off"), V{"500 Off"});
    EXPECT_EQ(names("?name="), (V{"all", "500 Off", "50%_off"}));
    EXPECT_EQ(names("?dslist=" + std::to_string(crm)), V{"50%_off"});
    EXPECT_EQ(names("?dslist=" + std::to_string(hr) + ",%20" + std::to_string(sales)),
              (V{"500 Off", "50%_off"}));
    EXPECT_EQ(names("?dslist=99999"), V{});
    EXPECT_EQ(names("?name=50&dslist=" + std::to_string(hr)), V{"500 Off"});

    const Json row =
        this->page(this->admin_, "GENERATE_SQL", "1", "10", "?dslist=" + std::to_string(crm)).json();
    EXPECT_EQ(row["data"][0]["datasource_names"], (Json{"sales", "crm"}));
}

TYPED_TEST_P(VelmarkSuite, MalformedRequestsAre422) {
    struct Case {
        std::string what;
        std::string method;
        std::string target;
        std::string body;
        Json loc;
    };
    const std::string base = this->kBase;
    const std::vector<Case> cases{
        {"page 0", "GET", base + "/ANALYSIS/page/0/10", "", {"path", "current_page"}},
        {"size 0", "GET", base + "/ANALYSIS/page/1/0", "", {"path", "page_size"}},
        {"negative size", "GET", base + "/ANALYSIS/page/1/-3", "", {"path", "page_size"}},
        {"size not a number", "GET", base + "/ANALYSIS/page/1/ten", "", {"path", "page_size"}},
        {"unknown type", "GET", base + "/SUMMARY/page/1/10", "", {"path", "velmark_type"}},
        {"dslist with a word", "GET", base + "/ANALYSIS/page/1/10?dslist=1,x", "", {"query", "dslist"}},
        {"dslist with a hole", "GET", base + "/ANALYSIS/page/1/10?dslist=1,,2", "", {"query", "dslist"}},
        {"dslist as SQL",
         "GET",
         base + "/ANALYSIS/page/1/10?dslist=1)%20OR%201=1--",
         "",
         {"query", "dslist"}},
        {"unknown type in body",
         "PUT",
         base,
         R"({"type": "SUMMARY", "name": "n", "prompt": "p"})",
         {"body", "type"}},
        {"blank name", "PUT", base, R"({"type": "ANALYSIS", "name": "  ", "prompt": "p"})", {"body", "name"}},
        {"no prompt", "PUT", base, R"({"type": "ANALYSIS", "name": "n"})", {"body", "prompt"}},
        {"no type", "PUT", base, R"({"name": "n", "prompt": "p"})", {"body", "type"}},
        {"no data source",
         "PUT",
         base,
         R"({"type": "ANALYSIS", "name": "n", "prompt": "p", "specific_ds": true})",
         {"body", "datasource_ids"}},
        {"body not an object", "PUT", base, "[1]", {"body"}},
        {"ids with a text", "DELETE", base, R"([1, "x"])", {"body", 1}},
        {"ids not a list", "DELETE", base, R"({"ids": [1]})", {"body"}},
    };
    for (const auto& c : cases) {
        auto http = this->client(this->admin_);
        HttpResult r = c.method == "GET"   ? http.get(c.target)
                       : c.method == "PUT" ? http.put(c.target, c.body, "application/json")
                                           : http.del(c.target, c.body, "application/json");
        ASSERT_EQ(r.status, 422) << c.what << ": " << r.body;
        EXPECT_EQ(r.json()["detail"][0]["loc"], c.loc) << c.what << ": " << r.body;
    }
    EXPECT_EQ(this->count_prompts(), 0);
}

TYPED_TEST_P(VelmarkSuite, CreateOrUpdateByIdWithinTheWorkspace) {
    const auto mine = this->add_datasource("mine");
    const auto theirs = this->add_datasource("theirs", 2);
    // The client's id 0, workspace and creation time are not stored.
    const Json created = this->create(this->admin_, {{"id", 0},
                                                     {"oid", 2},
                                                     {"create_time", "2000-01-01T00:00:00"},
                                                     {"type", "ANALYSIS"},
                                                     {"name", "  spaced  "},
                                                     {"prompt", "first"},
                                                     {"specific_ds", true},
                                                     {"datasource_ids", {mine, mine}}});
    ASSERT_TRUE(created["id"].is_number_integer());
    const std::int64_t id = created["id"].get<std::int64_t>();
    EXPECT_EQ(created["oid"], 1);
    EXPECT_EQ(created["name"], "spaced");
    EXPECT_EQ(created["datasource_ids"], Json::array({mine}));
    EXPECT_EQ(created["datasource_names"], Json::array({"mine"}));
    EXPECT_NE(created["create_time"], "2000-01-01T00:00:00");
    const auto created_time = this->stored(id)->create_time.get();

    const Json no_id =
        this->create(this->admin_, {{"type", "ANALYSIS"}, {"name", "second"}, {"prompt", "p"}});
    EXPECT_NE(no_id["id"], created["id"]);

    const Json updated = this->create(
        this->admin_,
        {{"id", id}, {"oid", 2}, {"type", "PREDICT_DATA"}, {"name", "renamed"}, {"prompt", "changed"}});
    EXPECT_EQ(updated["id"], id);
    EXPECT_EQ(updated["type"], "PREDICT_DATA");
    EXPECT_EQ(updated["specific_ds"], false);
    EXPECT_EQ(updated["datasource_ids"], Json::array()) << "a prompt for all data sources keeps no list";
    const auto row = this->stored(id);
    EXPECT_EQ(**row->oid, 1);
    EXPECT_EQ(**row->prompt, "changed");
    EXPECT_EQ(*row->create_time, created_time) << "an update keeps the creation time";
    EXPECT_EQ(this->count_prompts(), 2);

    // Another workspace's prompt, or none, is not found; another workspace's data source does not count.
    for (const std::int64_t foreign : {id, std::int64_t{987654}}) {
        auto r =
            this->put(this->other_, {{"id", foreign}, {"type", "ANALYSIS"}, {"name", "x"}, {"prompt", "y"}});
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(r.json()["detail"], "Prompt " + std::to_string(foreign) + " does not exist");
    }
    auto r = this->put(this->admin_, {{"type", "ANALYSIS"},
                                      {"name", "x"},
                                      {"prompt", "y"},
                                      {"specific_ds", true},
                                      {"datasource_ids", {mine, theirs}}});
    ASSERT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json()["detail"][0]["msg"], "Data source not found: " + std::to_string(theirs));
    EXPECT_EQ(**this->stored(id)->name, "renamed");
}

TYPED_TEST_P(VelmarkSuite, NamesAreUniquePerWorkspaceAndTypeAndLimitedTo255Characters) {
    this->create_named(this->admin_, "shared", "ANALYSIS");
    auto again =
        this->put(this->admin_, {{"type", "ANALYSIS"}, {"name", " shared "}, {"prompt", "p"}}, "zh-CN");
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(again.json()["detail"], "名称为 shared 的提示词已存在");
    this->create_named(this->admin_, "shared", "PREDICT_DATA");
    this->create_named(this->other_, "shared", "ANALYSIS");
    const Json other = this->create_named(this->admin_, "other", "ANALYSIS");
    auto rename = this->put(this->admin_,
                            {{"id", other["id"]}, {"type", "ANALYSIS"}, {"name", "shared"}, {"prompt", "p"}});
    EXPECT_EQ(rename.status, 400) << rename.body;

    std::string longest;
    for (int i = 0; i < 255; ++i)
        longest += "名";
    this->create_named(this->admin_, longest);
    auto too_long =
        this->put(this->admin_, {{"type", "GENERATE_SQL"}, {"name", longest + "名"}, {"prompt", "p"}});
    EXPECT_EQ(too_long.status, 422) << too_long.body;
    EXPECT_EQ(this->count_prompts(), 5);
}

TYPED_TEST_P(VelmarkSuite, DeleteTouchesOnlyTheWorkspacesListedPrompts) {
    const auto a = this->create_named(this->admin_, "a")["id"];
    const auto b = this->create_named(this->admin_, "b")["id"];
    const auto foreign = this->create_named(this->other_, "f")["id"];

    auto r = this->del(this->admin_, Json::array());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(this->count_prompts(), 3);

    r = this->del(this->admin_, {a, foreign, 424242});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "null");
    EXPECT_FALSE(this->stored(a.template get<std::int64_t>()));
    EXPECT_TRUE(this->stored(b.template get<std::int64_t>()));
    EXPECT_TRUE(this->stored(foreign.template get<std::int64_t>())) << "another workspace's prompt stays";
}

REGISTER_TYPED_TEST_SUITE_P(VelmarkSuite, PagingAnswersFiveKeysNewestFirstWithinTheWorkspace,
                            NameAndDataSourceFiltersMatchLiterally, MalformedRequestsAre422,
                            CreateOrUpdateByIdWithinTheWorkspace,
                            NamesAreUniquePerWorkspaceAndTypeAndLimitedTo255Characters,
                            DeleteTouchesOnlyTheWorkspacesListedPrompts);

}  // namespace zendra::testing::velmark_api
