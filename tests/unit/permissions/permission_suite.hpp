/*
 * Posts rules to a running application and checks both the answers and the rows behind them, which
 * are read through separate database sessions. The fixture logs in two users of different
 * workspaces, and many tests set one against the other to show what a caller may see or change. A
 * rule keeps the ids of its records as a JSON text, so tests go from a saved rule through ids_of
 * to the records. Some tests write SQL directly to reach states that the API wouldn't produce.
 * Exact row counts need tables that start empty for each test.
 */
#pragma once

// The permission rules API over HTTP (save, list, get, delete), shared by both backends: instantiated on
// SQLite by the unit tests and on a real PostgreSQL by the integration tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "support/served_app.hpp"
#include "support/test_server.hpp"
#include "zendra/apps/datasource/models/datasource.hpp"
#include "zendra/apps/system/api/user.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra_vantel/permissions/models/herrimot.hpp"
#include "zendra_vantel/permissions/models/lunqvar.hpp"

namespace zendra::testing::permission_rules {

namespace config = common::core::config;
namespace db = common::core::db;
namespace ds = apps::datasource::models::datasource;
using common::core::model::DateTime;
using zendra_vantel::permissions::models::herrimot::Herrimot;
using zendra_vantel::permissions::models::lunqvar::Lunqvar;

// The base class depends on Backend, so its members, and this fixture's members inside the typed
// tests, are reached through "this->".
template <class Backend>
class PermissionSuite : public ServedAppTest<Backend> {
  protected:
    void SetUp() override {
        // The base goes first, because the logins below need the application it serves.
        ServedAppTest<Backend>::SetUp();
        admin_ = this->token_of("admin", this->kAdminPassword);  // workspace 1
        // The user must exist before a token can be asked for; the number is the workspace.
        this->add_user("wanda", 2);
        other_ = this->token_of("wanda", "wanda-pw");  // workspace 2
    }

    // POST /api/v1/lunqvar<path>, with a JSON body or none.
    HttpResult post(const std::string& token, const std::string& path, const Json& body = Json(),
                    const std::string& lang = "en") {
        // A client per call shares no connection, which lets the large-rule test post from two
        // threads at once.
        HttpClient c(this->port());
        c.set_bearer(token);
        c.set_header("Accept-Language", lang);
        const std::string target = "/api/v1/lunqvar" + path;
        // Null stands for no body, as reading, listing and deleting need. An empty object isn't
        // null and is sent as JSON.
        return body.is_null() ? c.post(target, "", "application/json") : c.post_json(target, body);
    }
    // Records a failure and carries on with an empty object when the save is refused. ASSERT
    // macros can't be used here, because they return from the function without a value. A test
    // that needs the id or the record list has to expect success.
    Json save(const std::string& token, const Json& rule) {
        auto r = post(token, "/save", rule);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json() : Json::object();
    }
    // Like save, a failed request gives an empty value, here an array, after the failure is
    // recorded.
    Json list(const std::string& token) {
        auto r = post(token, "/list");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json() : Json::array();
    }
    // The record ids that a saved rule lists.
    static Json ids_of(const Json& saved) { return Json::parse(saved["permission_list"].get<std::string>()); }

    // Reads the record past the API in a session of its own, so it sees what the server has
    // committed. The pointer is null when no such record exists, and the row stays usable after
    // the session ends.
    static std::shared_ptr<Lunqvar> record(std::int64_t id) {
        db::Session s(db::engine());
        return s.get<Lunqvar>(id);
    }
    static std::shared_ptr<Herrimot> rule(std::int64_t id) {
        db::Session s(db::engine());
        return s.get<Herrimot>(id);
    }
    // Changes rows behind the API's back. The commit matters: without it the server's own sessions
    // wouldn't see the change.
    static void execute(const std::string& sql, const Json& params) {
        db::Session s(db::engine());
        s.execute(sql, params);
        s.commit();
    }
    // The table name is joined into the SQL because a bound parameter can't name a table, so
    // callers pass literal names.
    static std::int64_t count(const std::string& table) {
        return ServedAppTest<Backend>::scalar_int("SELECT count(*) FROM " + table);
    }

    // Login tokens of the two users. The application takes the workspace from the token, so
    // choosing a token chooses the workspace.
    std::string admin_;
    std::string other_;
};

// Has to come before the first TYPED_TEST_P of the suite.
TYPED_TEST_SUITE_P(PermissionSuite);

TYPED_TEST_P(PermissionSuite, NewRuleStoresItsRecordsAndListsTheirIdsInItemOrder) {
    // Taken before the first save, so it is a lower bound for the creation times checked below.
    const DateTime before = DateTime::now();
    // Without records: the users are stored as the standard JSON text, non-ASCII escaped.
    Json bare =
        this->save(this->admin_, {{"name", "bare"}, {"users", {7, "中", {{"b", 1}, {"a", {2.5, nullptr}}}}}});
    EXPECT_EQ(bare["oid"], 1);
    EXPECT_EQ(bare["permission_list"], "[]");
    // Keys keep the order of the body, b before a, and separators are a comma or colon with one
    // space. The Chinese character is U+4E2D, hence the escape.
    EXPECT_EQ(bare["user_list"], R"([7, "\u4e2d", {"b": 1, "a": [2.5, null]}])");
    auto created = DateTime::parse(bare["create_time"].get<std::string>());
    ASSERT_TRUE(created);
    // The transfer object's own default is the instant its model was loaded, which would lie
    // before this bound.
    EXPECT_GE(*created, before) << "a new rule carries the time of its insert, not a default";
    EXPECT_EQ(this->count("lunqvar"), 0);
    auto stored = this->rule(bare["id"].get<std::int64_t>());
    ASSERT_TRUE(stored);
    // The answer must show the text as stored, not a second rendering of the users.
    EXPECT_EQ(*stored->user_list, bare["user_list"].get<std::string>());
    EXPECT_EQ(*stored->oid, 1);

    // With two records: each inserted under a fresh id with its defaults and the time of the save.
    Json two = this->save(this->admin_,
                          {{"name", "two"},
                           {"oid", 99},
                           {"permissions",
                            {{{"name", "p1"}, {"ds_id", 4}, {"expression_tree", R"({"logic": "and"})"}},
                             {{"name", "p2"}, {"type", "column"}, {"permissions", "[{}]"}}}}});
    EXPECT_EQ(two["oid"], 1) << "the workspace is always the caller's";
    EXPECT_EQ(two["user_list"], "[]");
    Json ids = this->ids_of(two);
    ASSERT_EQ(ids.size(), 2u);
    // Ids 1 and 2, for example, must be stored as "[1, 2]", in the order of the items and with a
    // space after the comma.
    EXPECT_EQ(two["permission_list"], "[" + ids[0].dump() + ", " + ids[1].dump() + "]");
    auto p1 = this->record(ids[0].get<std::int64_t>());
    auto p2 = this->record(ids[1].get<std::int64_t>());
    // Stops here if a record is missing, because the checks below dereference both pointers.
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(*p1->name, "p1");
    EXPECT_EQ(*p2->name, "p2");
    EXPECT_EQ(*p1->expression_tree, R"({"logic": "and"})");
    // The first record left its type out and gets the default; the second named its own.
    EXPECT_EQ(*p1->type, "row");
    EXPECT_EQ(*p2->type, "column");
    EXPECT_EQ(*p1->auth_target_type, "user");
    EXPECT_EQ(*p1->white_list_user, "[]");
    EXPECT_EQ(*p2->permissions, "[{}]");
    // The field wraps a nullable value: one star gives the optional, two give the time itself.
    ASSERT_TRUE(p1->create_time->has_value());
    EXPECT_GE(**p1->create_time, before);
}

TYPED_TEST_P(PermissionSuite, UpdateKeepsListedRecordsInsertsNewOnesAndDeletesTheRest) {
    Json first =
        this->save(this->admin_, {{"name", "r"},
                                  {"description", "d"},
                                  {"permissions", {{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}}}});
    Json old = this->ids_of(first);
    // Three records to begin with: the update below names b alone, so a and c have to go.
    const std::int64_t a = old[0], b = old[1], c = old[2];
    const std::int64_t id = first["id"];
    // Copied out now, so that the values from before the update can be compared with those after
    // it.
    const auto rule_created = *this->rule(id)->create_time;
    const auto b_created = *this->record(b)->create_time;

    // The same id twice is applied twice, in order; an id that names no record becomes a new record.
    Json second = this->save(this->admin_, {{"id", id},
                                            {"name", "r"},
                                            {"permissions",
                                             {{{"id", b}, {"name", "b2"}},
                                              {{"name", "new"}},
                                              {{"id", 987654}, {"name", "ghost"}},
                                              {{"id", b}, {"name", "b3"}, {"ds_id", 5}}}}});
    // The new list is b, new, ghost, b: the repeated id stays in the list twice although it is one
    // record.
    Json now = this->ids_of(second);
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(now[0], b);
    EXPECT_EQ(now[3], b);
    // The unknown id isn't taken over; the database gives the record an id of its own.
    EXPECT_NE(now[2], 987654);
    EXPECT_EQ(*this->record(now[2].get<std::int64_t>())->name, "ghost");
    EXPECT_EQ(*this->record(now[1].get<std::int64_t>())->name, "new");
    EXPECT_EQ(this->record(a), nullptr);
    EXPECT_EQ(this->record(c), nullptr);
    auto kept = this->record(b);
    // Both changes reached the same record, and the later item wins.
    EXPECT_EQ(*kept->name, "b3");
    EXPECT_EQ(*kept->ds_id, 5);
    // An update never rewrites a creation time, not even with the default of a body that leaves it out.
    EXPECT_EQ(*kept->create_time, b_created);
    auto stored = this->rule(id);
    EXPECT_EQ(*stored->create_time, rule_created);
    EXPECT_EQ(DateTime::parse(second["create_time"].get<std::string>()), rule_created);
    EXPECT_EQ(*stored->permission_list, second["permission_list"].get<std::string>());
    EXPECT_EQ(*stored->description, "") << "fields the body leaves out take the transfer object's defaults";
    // b, new and ghost remain; a and c were deleted with the update.
    EXPECT_EQ(this->count("lunqvar"), 3);

    // An empty list deletes every record of the old one.
    Json emptied =
        this->save(this->admin_, {{"id", id}, {"name", "r"}, {"create_time", "2001-02-03T04:05:06"}});
    // The body has no permissions at all, which counts as an empty list and not as "leave the
    // records alone".
    EXPECT_EQ(emptied["permission_list"], "[]");
    EXPECT_EQ(this->count("lunqvar"), 0);
    // Even a creation time that the body states outright is ignored on an update.
    EXPECT_EQ(*this->rule(id)->create_time, rule_created);
}

TYPED_TEST_P(PermissionSuite, NamesAreUniqueWithinAWorkspaceOnly) {
    Json alpha = this->save(this->admin_, {{"name", "alpha"}});
    Json beta = this->save(this->admin_, {{"name", "beta"}, {"permissions", {{{"name", "kept"}}}}});
    // Counts the one record of beta, to be compared after the two refused saves.
    const auto records = this->count("lunqvar");

    // Renaming an existing rule to a taken name is refused in the same way as creating one, which
    // follows in the other language.
    auto taken = this->post(this->admin_, "/save",
                            {{"id", beta["id"]}, {"name", "alpha"}, {"permissions", {{{"name", "x"}}}}});
    EXPECT_EQ(taken.status, 500);
    EXPECT_EQ(taken.json()["detail"], "The name already exists");
    auto fresh =
        this->post(this->admin_, "/save", {{"name", "alpha"}, {"permissions", {{{"name", "y"}}}}}, "zh-CN");
    EXPECT_EQ(fresh.status, 500);
    EXPECT_EQ(fresh.json()["detail"], "名称已存在");
    EXPECT_EQ(this->count("lunqvar"), records) << "a refused save writes nothing, not even its records";
    EXPECT_EQ(*this->rule(beta["id"].get<std::int64_t>())->name, "beta");

    // A rule keeps its own name; another workspace may use any name.
    EXPECT_EQ(this->post(this->admin_, "/save", {{"id", alpha["id"]}, {"name", "alpha"}}).status, 200);
    EXPECT_EQ(this->post(this->other_, "/save", {{"name", "alpha"}}).status, 200);
    // The second save has no id, so it asks for another rule of a name that its workspace now
    // holds.
    EXPECT_EQ(this->post(this->other_, "/save", {{"name", "alpha"}}).status, 500);

    // The name is checked first: a taken name is the answer even when the rule's id names no rule.
    auto missing = this->post(this->admin_, "/save", {{"id", 99999}, {"name", "alpha"}});
    EXPECT_EQ(missing.status, 500) << missing.body;
    EXPECT_EQ(missing.json()["detail"], "The name already exists");
    // With a free name the name check passes, and the unknown id gives the 404.
    EXPECT_EQ(this->post(this->admin_, "/save", {{"id", 99999}, {"name", "free"}}).status, 404);
}

TYPED_TEST_P(PermissionSuite, ListingGivesTheWorkspaceRulesByNameWithRecordsNewestFirst) {
    // An empty workspace answers with an empty array, not with null or an error.
    EXPECT_EQ(this->list(this->other_), Json::array());
    std::int64_t source = 0, table = 0;
    {
        // The block ends the session before the requests below start.
        db::Session s(db::engine());
        ds::CoreDatasource d;
        d.name = "sales";
        auto sd = s.add(std::move(d));
        // The flush gives the data source its id, which the table row needs before the commit.
        s.flush();
        ds::CoreTable t;
        t.ds_id = **sd->id;
        t.table_name = "orders";
        auto st = s.add(std::move(t));
        s.commit();
        source = **sd->id;
        table = **st->id;
    }
    // The older record points at a real data source and table; the newer one points at ids that
    // name nothing, to show how missing names are listed.
    Json b = this->save(this->admin_, {{"name", "b"},
                                       {"users", {{{"id", 3}}, "x"}},
                                       {"permissions",
                                        {{{"name", "older"},
                                          {"ds_id", source},
                                          {"table_id", table},
                                          {"expression_tree", R"({"logic": "or", "items": [1, "x"]})"},
                                          {"permissions", R"([{"field_id": 3}])"}},
                                         {{"name", "newer"}, {"ds_id", 424242}, {"table_id", 424242}}}}});
    // Saved as b, c, a, so that neither the order of insertion nor that of the ids can pass for
    // the order by name. The rule a2 of the other workspace must not appear.
    this->save(this->admin_, {{"name", "c"}});
    this->save(this->admin_, {{"name", "a"}});
    this->save(this->other_, {{"name", "a2"}});
    const Json ids = this->ids_of(b);
    const std::int64_t older = ids[0], newer = ids[1];
    // The list [older, newer, older, gone] with explicit times: the time orders, not the list; the repeated
    // id gives one record and the id of a missing record none.
    this->execute("UPDATE lunqvar SET create_time = :t WHERE id = :id",
                  {{"t", "2020-01-01 00:00:00.000000"}, {"id", older}});
    this->execute("UPDATE lunqvar SET create_time = :t WHERE id = :id",
                  {{"t", "2021-01-01 00:00:00.000000"}, {"id", newer}});
    // Written straight into the table, since a save wouldn't list the id of a missing record.
    const std::string listed = "[" + std::to_string(older) + ", " + std::to_string(newer) + ", " +
                               std::to_string(older) + ", 99999]";
    this->execute("UPDATE herrimot SET permission_list = :l WHERE id = :id",
                  {{"l", listed}, {"id", b["id"]}});
    // Another rule listing one of the same records reads it too.
    this->execute("UPDATE herrimot SET permission_list = :l WHERE name = 'c'",
                  {{"l", "[" + std::to_string(older) + "]"}});

    Json rules = this->list(this->admin_);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0]["name"], "a");
    EXPECT_EQ(rules[1]["name"], "b");
    EXPECT_EQ(rules[2]["name"], "c");
    EXPECT_EQ(rules[0]["permissions"], Json::array());
    // A reference into rules, so rules has to stay alive and unchanged while it is used.
    const Json& rb = rules[1];
    EXPECT_EQ(rb["permission_list"], listed) << "the stored texts come back unchanged";
    EXPECT_EQ(rb["user_list"], R"([{"id": 3}, "x"])");
    EXPECT_EQ(rb["users"], Json::parse(R"([{"id": 3}, "x"])"));
    // Four listed ids come down to two records: the repeat is merged and 99999 names nothing.
    ASSERT_EQ(rb["permissions"].size(), 2u);
    const Json& first = rb["permissions"][0];
    const Json& second = rb["permissions"][1];
    // The time from 2021 comes before the one from 2020, although the list names the older record
    // first.
    EXPECT_EQ(first["id"], newer);
    EXPECT_EQ(first["ds_name"], nullptr) << "no data source has that id";
    EXPECT_EQ(first["table_name"], nullptr);
    EXPECT_EQ(first["tree"], Json::object()) << "the stored default text parses to an empty object";
    EXPECT_EQ(first["create_time"], "2021-01-01T00:00:00");
    EXPECT_EQ(second["id"], older);
    EXPECT_EQ(second["ds_name"], "sales");
    EXPECT_EQ(second["table_name"], "orders");
    EXPECT_EQ(second["expression_tree"], R"({"logic": "or", "items": [1, "x"]})");
    EXPECT_EQ(second["tree"], Json::parse(R"({"logic": "or", "items": [1, "x"]})"));
    // A column item in a request gains a default enable flag; one read back from a stored text
    // does not.
    EXPECT_EQ(second["permission_list"], Json::parse(R"([{"field_id": 3}])"))
        << "parsed as stored, not reshaped";
    EXPECT_EQ(second["auth_target_type"], "user");
    ASSERT_EQ(rules[2]["permissions"].size(), 1u);
    // The same record under another rule must come out identical, names and parsed texts included.
    EXPECT_EQ(rules[2]["permissions"][0], second);

    // Reading one rule gives what the listing gives for it.
    auto one = this->post(this->admin_, "/get/" + b["id"].dump());
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.json(), rb);
}

TYPED_TEST_P(PermissionSuite, ReadingAndDeletingTreatOtherWorkspacesAsAbsent) {
    Json shared =
        this->save(this->admin_, {{"name", "shared"}, {"permissions", {{{"name", "s"}}, {{"name", "t"}}}}});
    Json empty = this->save(this->admin_, {{"name", "empty"}});
    // Both are records of the shared rule; s will also be listed by another rule, and t will
    // vanish before the delete.
    const std::int64_t s = this->ids_of(shared)[0], t = this->ids_of(shared)[1];
    Json other = this->save(this->admin_, {{"name", "other"}});
    this->execute("UPDATE herrimot SET permission_list = :l WHERE id = :id",
                  {{"l", "[" + std::to_string(s) + "]"}, {"id", other["id"]}});

    // An id of no rule, the id of another workspace's rule, and a number beyond 32 bits. All three
    // must look the same to the caller, so the answer doesn't reveal that a rule exists elsewhere.
    for (const std::string& id : {std::string("99999"), shared["id"].dump(), std::string("1000000000000")}) {
        auto missing = this->post(this->other_, "/get/" + id, Json(), "zh-CN");
        EXPECT_EQ(missing.status, 404) << id;
        EXPECT_EQ(missing.json()["detail"], "规则 " + id + " 不存在");
        auto deleted = this->post(this->other_, "/delete/" + id);
        // Deleting what the caller can't see succeeds without effect, as the counts after the loop
        // confirm.
        EXPECT_EQ(deleted.status, 200);
        EXPECT_EQ(deleted.body, "null");
    }
    EXPECT_EQ(this->post(this->admin_, "/get/99999").json()["detail"], "Rule 99999 does not exist");
    // A path that isn't a number fails validation, unlike a number that names no rule.
    EXPECT_EQ(this->post(this->admin_, "/get/x").status, 422);
    // The rules shared, empty and other, and the records s and t, are all still there.
    EXPECT_EQ(this->count("herrimot"), 3);
    EXPECT_EQ(this->count("lunqvar"), 2);

    // A record gone before the delete is passed over; one that another rule lists goes too.
    this->execute("DELETE FROM lunqvar WHERE id = :id", {{"id", t}});
    EXPECT_EQ(this->post(this->admin_, "/delete/" + shared["id"].dump()).body, "null");
    EXPECT_EQ(this->rule(shared["id"].get<std::int64_t>()), nullptr);
    // The delete takes the records its rule lists without asking whether another rule lists them
    // too.
    EXPECT_EQ(this->record(s), nullptr);
    // The stored list of this rule still names s, but a missing record is passed over when the
    // rule is read.
    EXPECT_EQ(this->post(this->admin_, "/get/" + other["id"].dump()).json()["permissions"], Json::array());
    EXPECT_EQ(this->post(this->admin_, "/delete/" + empty["id"].dump()).status, 200);
    // The remaining rule is the one called other.
    EXPECT_EQ(this->count("herrimot"), 1);
}

TYPED_TEST_P(PermissionSuite, ForeignRecordsAndRulesAreNeverWritten) {
    Json mine =
        this->save(this->admin_, {{"name", "mine"}, {"permissions", {{{"name", "private"}, {"ds_id", 1}}}}});
    const std::int64_t record = this->ids_of(mine)[0];
    // A record that no rule lists belongs to no workspace.
    std::int64_t orphan = 0;
    {
        // Stored directly, because a save through the API would list the record in its rule.
        db::Session s(db::engine());
        Lunqvar l;
        l.name = "orphan";
        l.type = "row";
        auto stored = s.add(std::move(l));
        s.commit();
        orphan = **stored->id;
    }

    // Naming another workspace's record (or an unlisted one) stores a new record instead.
    Json theirs = this->save(this->other_,
                             {{"name", "theirs"}, {"permissions", {{{"id", record}, {"name", "hijack"}}}}});
    // The foreign id is answered with a new record, not an error, and the original keeps its name.
    EXPECT_NE(this->ids_of(theirs)[0], record);
    EXPECT_EQ(*this->record(record)->name, "private");
    Json again =
        this->save(this->admin_, {{"name", "again"}, {"permissions", {{{"id", orphan}, {"name", "taken"}}}}});
    // Even the admin can't take over an unlisted record by naming its id.
    EXPECT_NE(this->ids_of(again)[0], orphan);
    EXPECT_EQ(*this->record(orphan)->name, "orphan");

    // A rule id of another workspace, or of no rule: 404 before any record is written.
    const auto records = this->count("lunqvar");
    // The name "mine" is free in the caller's own workspace, so the name check passes and the rule
    // id decides the answer.
    auto foreign = this->post(this->other_, "/save",
                              {{"id", mine["id"]}, {"name", "mine"}, {"permissions", {{{"name", "sneak"}}}}});
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.json()["detail"], "Rule " + mine["id"].dump() + " does not exist");
    EXPECT_EQ(
        this->post(this->admin_, "/save", {{"id", 99999}, {"name", "n"}, {"permissions", {{{"name", "z"}}}}})
            .status,
        404);
    // An id too large for the 32-bit rule id is treated as absent, not as an error of the body or
    // the server.
    EXPECT_EQ(this->post(this->admin_, "/save", {{"id", 1000000000000}, {"name", "n"}}).status, 404);
    EXPECT_EQ(this->count("lunqvar"), records);
    auto kept = this->rule(mine["id"].get<std::int64_t>());
    EXPECT_EQ(*kept->oid, 1);
    // The stored list is still the one from the first save, so the refused save left no trace in
    // it.
    EXPECT_EQ(*kept->permission_list, mine["permission_list"].get<std::string>());
}

TYPED_TEST_P(PermissionSuite, BodiesThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
    // Bodies with one misfit each: no object, a null name, an id that isn't a number, users or
    // tree items that are no list, a flag that isn't boolean, an unreadable time, and a null where
    // a text is required. A missing name isn't the cause of any refusal, because it defaults to an
    // empty text.
    const Json refused[] = {
        Json::array(),
        {{"name", nullptr}},
        {{"id", "abc"}},
        {{"users", "x"}},
        {{"permissions", {{{"tree", {{"items", 5}}}}}}},
        {{"permissions", {{{"permission_list", {{{"enable", "maybe"}}}}}}}},
        {{"permissions", {{{"create_time", "yesterday"}}}}},
        {{"permissions", {{{"auth_target_type", nullptr}}}}},
    };
    for (const auto& body : refused) {
        auto r = this->post(this->admin_, "/save", body);
        EXPECT_EQ(r.status, 422) << body.dump() << " " << r.body;
    }
    // The sum is zero when neither table received a row, so one check covers both.
    EXPECT_EQ(this->count("herrimot") + this->count("lunqvar"), 0);
    // Tree items of any form, and column items with missing keys, pass.
    EXPECT_EQ(this->post(this->admin_, "/save",
                         {{"name", "loose"},
                          {"permissions",
                           {{{"tree", {{"items", {1, "a", {{"x", {nullptr}}}}}}},
                             {"permission_list", {Json::object()}}}}}})
                  .status,
              200);
}

TYPED_TEST_P(PermissionSuite, TablesRefuseWhatTheyCannotHold) {
    // 129 characters, one more than the name columns hold.
    const std::string long128(129, 'n');
    // Tries one row in a session of its own, so a refused row can't disturb the next attempt. It
    // takes rows of either table and turns an IntegrityError into true; an exception of another
    // kind escapes and fails the test. An accepted row is committed and stays.
    auto refused = [](auto row) {
        db::Session s(db::engine());
        try {
            s.add(std::move(row));
            s.commit();
            return false;
        } catch (const db::IntegrityError&) {
            return true;
        }
    };
    // Starts from a row that the table accepts and applies one change, so that a refusal can be
    // traced to that change.
    auto record = [](auto change) {
        Lunqvar l;
        l.type = "row";
        change(l);
        return l;
    };
    // Ids come from the database; a row that brings its own is refused, and likewise for rules
    // below.
    EXPECT_TRUE(refused(record([](Lunqvar& l) { l.id = std::int64_t{77}; })));
    EXPECT_TRUE(refused(record([](Lunqvar& l) { l.type = std::nullopt; })));
    EXPECT_TRUE(refused(record([&](Lunqvar& l) { l.name = long128; })));
    EXPECT_TRUE(refused(record([&](Lunqvar& l) { l.auth_target_type = long128; })));
    EXPECT_TRUE(refused(record([](Lunqvar& l) { l.type = std::string(65, 't'); })));
    // The boundary itself: 128 characters are accepted where 129 were refused.
    EXPECT_FALSE(refused(record([](Lunqvar& l) { l.name = std::string(128, 'n'); })));

    // The shared name makes the last two checks insert two rows of equal name.
    auto rule = [](auto change) {
        Herrimot h;
        h.name = "same";
        change(h);
        return h;
    };
    EXPECT_TRUE(refused(rule([](Herrimot& h) { h.id = std::int32_t{5}; })));
    EXPECT_TRUE(refused(rule([](Herrimot& h) { h.name = std::nullopt; })));
    EXPECT_TRUE(refused(rule([&](Herrimot& h) { h.name = long128; })));
    EXPECT_TRUE(refused(rule([](Herrimot& h) { h.description = std::string(513, 'd'); })));
    EXPECT_FALSE(refused(rule([](Herrimot&) {})));
    // Both rows leave the workspace unset. SQLite and PostgreSQL treat nulls in a unique index as
    // distinct, so equal names don't collide here, whereas they do within a numbered workspace.
    EXPECT_FALSE(refused(rule([](Herrimot&) {}))) << "the database does not make names unique";
}

TYPED_TEST_P(PermissionSuite, TextsTooLongForTheirColumnsAre422AndLeaveNoRecords) {
    // Counted in characters: 128 Chinese characters fit a name, 129 do not.
    std::string fits, too_long;
    // The character takes three bytes in UTF-8, so the text is 128 characters but 384 bytes long;
    // a limit counted in bytes would refuse it.
    for (int i = 0; i < 128; ++i)
        fits += "名";
    too_long = fits + "x";
    // The first record is valid on purpose: if records were written before the rule was checked,
    // it would be left behind.
    auto r = this->post(
        this->admin_, "/save",
        {{"name", too_long},
         {"permissions", {{{"name", "ok"}}, {{"name", too_long}, {"type", std::string(65, 't')}}}}});
    ASSERT_EQ(r.status, 422) << r.body;
    const Json detail = r.json()["detail"];  // kept: a range over a temporary's member would dangle
    std::vector<Json> locs;
    for (const auto& issue : detail)
        locs.push_back(issue["loc"]);
    // Every misfit is reported in one answer, the records' before the rule's own, each with its
    // path. The 1 is the index of the second record, counted from zero.
    EXPECT_EQ(locs, (std::vector<Json>{Json::array({"body", "permissions", 1, "name"}),
                                       Json::array({"body", "permissions", 1, "type"}),
                                       Json::array({"body", "name"})}))
        << r.body;
    EXPECT_EQ(this->count("lunqvar"), 0) << "no record may be committed for a refused rule";
    EXPECT_EQ(this->count("herrimot"), 0);
    // The same text at the limit is accepted both as a rule name and as a record name.
    EXPECT_EQ(this->save(this->admin_, {{"name", fits}, {"permissions", {{{"name", fits}}}}})["name"], fits);
}

// One rule of 100,000 records saved, updated keeping every record, shrunk to half and deleted, each in a
// bounded time: the update costs no more than about twice the creation (it was quadratic), and lists longer
// than the databases' bound-value limits are written and deleted whole. The times are printed.
TYPED_TEST_P(PermissionSuite, ALargeRuleIsSavedUpdatedShrunkAndDeletedInLinearTime) {
    constexpr std::size_t kRecords = 100000;
    // Builds n record items. With ids null they are new records; otherwise item i carries ids[i],
    // so ids needs at least n entries. Passing a smaller n with the full list keeps the first n
    // records and drops the rest.
    auto records = [](std::size_t n, const Json* ids) {
        Json out = Json::array();
        for (std::size_t i = 0; i < n; ++i) {
            // Table ids run from 1 to 7 and start over: item 6 gets 7 and item 7 gets 1.
            Json r = {
                {"ds_id", 1}, {"table_id", 1 + i % 7}, {"expression_tree", "{}"}, {"permissions", "[]"}};
            if (ids != nullptr) r["id"] = (*ids)[i];
            out.push_back(std::move(r));
        }
        return out;
    };
    using Clock = std::chrono::steady_clock;
    auto timed = [&](const std::string& what, const std::string& path, const Json& body) {
        // A steady clock isn't moved by changes of the system time. The measured span covers the
        // whole request, including writing the body and receiving the answer.
        const auto start = Clock::now();
        auto r = this->post(this->admin_, path, body);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::cout << "large rule, " << kRecords << " records: " << what << " " << seconds << " s"
                  << std::endl;
        // A failure is recorded but doesn't stop the test, since the function has to return the
        // answer and its time.
        EXPECT_EQ(r.status, 200) << what << ": " << r.body.substr(0, 300);
        return std::pair{r, seconds};
    };
    auto [created, create_s] =
        timed("create", "/save", {{"name", "big"}, {"permissions", records(kRecords, nullptr)}});
    // Stops here on failure, because the later steps need the id and record list of this rule.
    ASSERT_EQ(created.status, 200);
    const Json rule = created.json();
    const Json ids = this->ids_of(rule);
    ASSERT_EQ(ids.size(), kRecords);
    // Meanwhile another workspace saves small rules: none of them may fail waiting for the large one.
    std::atomic<bool> updating{true};
    auto others = std::async(std::launch::async, [&] {
        std::vector<int> statuses;
        // The first pass runs even if the update has already finished, so there is at least one
        // status to check.
        for (int k = 0; updating || k == 0; ++k)
            statuses.push_back(
                this->post(this->other_, "/save", {{"name", "small " + std::to_string(k)}}).status);
        return statuses;
    });
    auto [updated, update_s] = timed(
        "update", "/save", {{"id", rule["id"]}, {"name", "big"}, {"permissions", records(kRecords, &ids)}});
    // Cleared before waiting for the other thread, which would otherwise go on saving and never
    // return.
    updating = false;
    const std::vector<int> small_saves = others.get();
    for (int status : small_saves)
        EXPECT_EQ(status, 200) << "a small save of another workspace during the update";
    EXPECT_EQ(this->ids_of(updated.json()), ids) << "every record kept under its id";
    // Twice the creation, with room for a noisy machine.
    EXPECT_LT(update_s, 3 * create_s + 1.0) << "update " << update_s << " s, create " << create_s << " s";
    std::cout << "large rule: update / create = " << update_s / create_s << std::endl;

    // Sends the first 50,000 ids, so the other half is deleted by the update.
    auto [shrunk, shrink_s] =
        timed("shrink", "/save",
              {{"id", rule["id"]}, {"name", "big"}, {"permissions", records(kRecords / 2, &ids)}});
    // The small rules of the other workspace have no records and don't affect this count.
    EXPECT_EQ(this->count("lunqvar"), static_cast<std::int64_t>(kRecords / 2));
    auto [deleted, delete_s] = timed("delete", "/delete/" + rule["id"].dump(), Json());
    EXPECT_EQ(this->count("lunqvar"), 0);
    // Deleting the large rule must leave the small ones, one for each save made during the update.
    EXPECT_EQ(this->count("herrimot"), static_cast<std::int64_t>(small_saves.size()))
        << "the other workspace's";
    (void)shrink_s;
    (void)delete_s;
}

TYPED_TEST_P(PermissionSuite, StoredListsAreWrittenAsAStandardJsonWriterWritesThem) {
    const Json saved = this->save(this->admin_, {{"name", "w"}, {"users", {"a\x7f\x01", "中", 7}}});
    // Both control characters are escaped, 0x7f included, and the answer carries the text itself,
    // not a parsed list.
    EXPECT_EQ(saved["user_list"], R"(["a\u007f\u0001", "\u4e2d", 7])");
    // The stored column must hold the same text as the answer.
    EXPECT_EQ(**this->rule(saved["id"].get<std::int64_t>())->user_list, R"(["a\u007f\u0001", "\u4e2d", 7])");
}

// A new TYPED_TEST_P has to be named here as well; it then runs on each backend that instantiates
// the suite.
REGISTER_TYPED_TEST_SUITE_P(
    PermissionSuite, ALargeRuleIsSavedUpdatedShrunkAndDeletedInLinearTime,
    StoredListsAreWrittenAsAStandardJsonWriterWritesThem, NewRuleStoresItsRecordsAndListsTheirIdsInItemOrder,
    UpdateKeepsListedRecordsInsertsNewOnesAndDeletesTheRest, NamesAreUniqueWithinAWorkspaceOnly,
    ListingGivesTheWorkspaceRulesByNameWithRecordsNewestFirst, ReadingAndDeletingTreatOtherWorkspacesAsAbsent,
    ForeignRecordsAndRulesAreNeverWritten, BodiesThatDoNotFitAreRefusedBeforeAnythingIsWritten,
    TablesRefuseWhatTheyCannotHold, TextsTooLongForTheirColumnsAre422AndLeaveNoRecords);

}  // namespace zendra::testing::permission_rules
