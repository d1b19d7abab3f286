// JSON bodies read into transfer objects of the model facility, over HTTP: defaults, fresh lists and 422s.
#include <gtest/gtest.h>

#include "support/test_server.hpp"
#include "zendra/common/core/model.hpp"
#include "zendra/web/application.hpp"

namespace zendra::web {
namespace {

using namespace zendra::common::core::model;

// An omitted field_id stays an empty optional, which dumps as null, while an omitted enable takes
// its initializer, true.
struct Column : Model<Column> {
    Field<std::optional<std::int64_t>> field_id;
    Field<bool> enable{true};
    static Schema<Column> declare() {
        return {{field(&Column::field_id, "field_id"), field(&Column::enable, "enable")}};
    }
};

// Only name is marked required, so a body may omit the other three fields; columns nests a second
// model, so its elements are checked field by field.
struct RuleBody : Model<RuleBody> {
    Field<std::optional<std::int64_t>> id;
    Field<std::string> name;
    Field<std::vector<Column>> columns;
    Field<std::vector<Json>> users;  // passes unchecked
    static Schema<RuleBody> declare() {
        return {{field(&RuleBody::id, "id"), field(&RuleBody::name, "name", required),
                 field(&RuleBody::columns, "columns"), field(&RuleBody::users, "users")}};
    }
};

TEST(ModelBody, DefaultsListsAndNestedIssuesOverHttp) {
    auto app = std::make_shared<Application>();
    app->post("/rules",
              [](Request& r) {
                  const auto& body = r.body_as<RuleBody>();
                  // Both views go back to the client so that one request can tell a field filled
                  // by default from one the client sent.
                  return Response::json({{"dump", body.dump()}, {"set", body.dump_set()}});
              },
              {.body = json_body<RuleBody>()});
    testing::TestServer server(app);
    auto c = server.client();

    // The body omits id and the column's enable: {"field_id": 3} must come back as {"field_id": 3,
    // "enable": true}.
    auto ok = c.post_json("/rules",
                          {{"name", "r1"}, {"columns", {{{"field_id", 3}}}}, {"users", {1, "x", nullptr}}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto j = ok.json();
    EXPECT_EQ(j["dump"]["id"], nullptr);
    EXPECT_EQ(j["dump"]["columns"][0], Json({{"field_id", 3}, {"enable", true}}));
    EXPECT_EQ(j["dump"]["users"], Json({1, "x", nullptr}));
    EXPECT_FALSE(j["set"].contains("id"));
    EXPECT_TRUE(j["set"].contains("name"));

    // Two faults in one body, a missing name and a text field_id, must both appear in the same
    // 422.
    auto bad = c.post_json("/rules", {{"columns", {{{"field_id", "three"}}}}});
    ASSERT_EQ(bad.status, 422) << bad.body;
    auto detail = bad.json()["detail"];
    // Locations are gathered first and then searched, so the order of the issues does not matter.
    std::vector<Json> locs;
    for (const auto& issue : detail)
        locs.push_back(issue["loc"]);
    EXPECT_NE(std::find(locs.begin(), locs.end(), Json::array({"body", "name"})), locs.end()) << bad.body;
    // The 0 is the index of the faulty element in columns.
    EXPECT_NE(std::find(locs.begin(), locs.end(), Json::array({"body", "columns", 0, "field_id"})),
              locs.end())
        << bad.body;
}

}  // namespace
}  // namespace zendra::web
