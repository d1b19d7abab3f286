#pragma once

// The permission rules API under hostile and unlucky use, shared by both backends: deep and huge JSON,
// concurrent saves and deletes of one rule, concurrent saves of one new name, failures half-way through a
// save or a delete. After every race the tables are checked: every record a rule lists exists, every record
// is listed by a rule, one rule per workspace and name.

#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "unit/permissions/permission_suite.hpp"
#include "zendra/common/core/migrations.hpp"

namespace zendra::testing::permission_rules {

// `depth` arrays inside each other: "[[[...]]]".
inline std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// What the tables hold that no sequence of whole saves and deletes could leave behind.
inline std::vector<std::string> table_faults() {
    db::Session s(db::engine());
    std::vector<std::string> faults;
    std::set<std::int64_t> records;
    for (const auto& r : s.select<Lunqvar>().all())
        records.insert(**r->id);
    std::set<std::int64_t> listed;
    std::map<std::pair<std::int64_t, std::string>, int> names;
    for (const auto& rule : s.select<Herrimot>().all()) {
        const std::string id = std::to_string(**rule->id);
        for (const auto& v : Json::parse(rule->permission_list->value_or("null"))) {
            const auto record = v.get<std::int64_t>();
            listed.insert(record);
            if (!records.contains(record))
                faults.push_back("rule " + id + " lists record " + std::to_string(record) +
                                 ", which is gone");
        }
        if (++names[{rule->oid->value_or(-1), **rule->name}] == 2)
            faults.push_back("two rules named " + **rule->name + " in workspace " +
                             std::to_string(rule->oid->value_or(-1)));
    }
    for (auto record : records) {
        if (!listed.contains(record)) faults.push_back("record " + std::to_string(record) + " is an orphan");
    }
    return faults;
}

// Runs `body(client, thread, round)` on `threads` threads for `rounds` rounds; all threads start each round
// together. Each thread keeps one connection, authenticated with `token`. Fewer threads than the test
// server's 8 workers: a connection beyond them waits for a worker to let an idle one go (about a second).
template <class Body>
void race(int port, const std::string& token, int threads, int rounds, Body body) {
    std::barrier<> start(threads);
    std::vector<std::thread> pool;
    const std::string bearer = std::string("Bearer ").append(token);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            HttpClient client(port);
            client.set_header("Authorization", bearer);
            for (int r = 0; r < rounds; ++r) {
                start.arrive_and_wait();
                body(client, t, r);
            }
        });
    }
    for (auto& th : pool)
        th.join();
}

// Answers other than the expected ones, "status body" each, collected from many threads.
class Unexpected {
  public:
    void add(const HttpResult& r) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::to_string(r.status) + " " + r.body.substr(0, 200) + r.error);
    }
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

template <class Backend>
class PermissionReliabilitySuite : public PermissionSuite<Backend> {
  protected:
    HttpResult post_text(const std::string& path, const std::string& body) {
        HttpClient c(this->port());
        c.set_bearer(this->admin_);
        return c.post("/api/v1/lunqvar" + path, body, "application/json");
    }
    bool postgres() const { return db::engine().backend() == db::Backend::postgresql; }

    // Makes the database refuse every `operation` (INSERT, UPDATE or DELETE) on the rule table, so that a
    // save or delete fails after its records were written.
    void refuse_rule_writes(const std::string& operation) {
        db::Session s(db::engine());
        if (postgres()) {
            s.execute(
                "CREATE OR REPLACE FUNCTION refuse_rule_write() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN RAISE EXCEPTION 'rule writes refused'; END $$");
            s.execute("CREATE TRIGGER refuse_rule_" + operation + " BEFORE " + operation +
                      " ON herrimot FOR EACH ROW EXECUTE FUNCTION refuse_rule_write()");
        } else {
            s.execute("CREATE TRIGGER refuse_rule_" + operation + " BEFORE " + operation +
                      " ON herrimot BEGIN SELECT RAISE(ABORT, 'rule writes refused'); END");
        }
        s.commit();
    }
};

TYPED_TEST_SUITE_P(PermissionReliabilitySuite);

TYPED_TEST_P(PermissionReliabilitySuite, DeepAndHugeBodiesAreShort422s) {
    const std::string deep_users = R"({"name": "deep", "users": )" + nested_arrays(100000) + "}";
    for (const std::string& body : {nested_arrays(100000), nested_arrays(60000), nested_arrays(257),
                                    deep_users, std::string(R"({"id": 1e400, "name": "big"})"),
                                    std::string(R"({"name": "big", "users": [-1e400]})")}) {
        auto r = this->post_text("/save", body);
        EXPECT_EQ(r.status, 422) << body.substr(0, 40) << ": " << r.body.substr(0, 300) << r.error;
        EXPECT_LT(r.body.size(), 1000u) << "a 422 echoes at most a short prefix of the input";
    }
    // A flat body that is no object, holding a long text: refused without echoing it.
    auto wide = this->post_text("/save", "[\"" + std::string(200000, 'w') + "\"]");
    EXPECT_EQ(wide.status, 422);
    EXPECT_LT(wide.body.size(), 1000u) << wide.body.substr(0, 300);
    // 256 levels are within the limit: the same users come back.
    auto fits = this->post_text("/save", R"({"name": "fits", "users": )" + nested_arrays(255) + "}");
    ASSERT_EQ(fits.status, 200) << fits.body.substr(0, 300);
    EXPECT_EQ(this->list(this->admin_)[0]["users"], Json::parse(nested_arrays(255)));
    EXPECT_EQ(this->count("herrimot"), 1);
    EXPECT_EQ(this->count("lunqvar"), 0);
}

TYPED_TEST_P(PermissionReliabilitySuite, RecordTextsThatCouldNeverBeReadBackAreRefused) {
    const std::string deep_tree = R"({"logic": "and", "items": )" + nested_arrays(100000) + "}";
    for (const auto& [field, text] : std::vector<std::pair<std::string, std::string>>{
             {"expression_tree", deep_tree},
             {"permissions", nested_arrays(300)},
             {"expression_tree", R"({"logic": "and", "items": [1e999]})"}}) {
        auto r = this->post(
            this->admin_, "/save",
            {{"name", "r"}, {"permissions", {{{"name", "ok"}}, {{"name", "bad"}, {field, text}}}}});
        ASSERT_EQ(r.status, 422) << field << ": " << r.body.substr(0, 300);
        EXPECT_LT(r.body.size(), 1000u);
        EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"body", "permissions", 1, field})) << r.body;
    }
    EXPECT_EQ(this->count("herrimot") + this->count("lunqvar"), 0) << "a refused save writes nothing";

    // The deepest text that reads back, and a text that is no JSON at all (stored as it comes).
    const std::string deepest = nested_arrays(256);
    Json saved = this->save(
        this->admin_,
        {{"name", "deepest"},
         {"permissions",
          {{{"name", "d"}, {"expression_tree", deepest}}, {{"name", "x"}, {"permissions", "[1, 2"}}}}});
    ASSERT_TRUE(saved.contains("id"));
    EXPECT_EQ(this->count("lunqvar"), 2);
}

TYPED_TEST_P(PermissionReliabilitySuite, StoredTextsTooDeepToReadAreA500NotACrash) {
    Json saved = this->save(this->admin_, {{"name", "old"}, {"permissions", {{{"name", "p"}}}}});
    const std::int64_t record = this->ids_of(saved)[0];
    // As an earlier build could have stored it.
    this->execute("UPDATE lunqvar SET expression_tree = :t WHERE id = :id",
                  {{"t", R"({"items": )" + nested_arrays(100000) + "}"}, {"id", record}});
    LogCapture logs;
    for (const std::string& path : {std::string("/list"), "/get/" + saved["id"].dump()}) {
        auto r = this->post(this->admin_, path);
        EXPECT_EQ(r.status, 500) << path << " " << r.body.substr(0, 200) << r.error;
        EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
    }
    EXPECT_TRUE(logs.contains("expression_tree")) << logs.text();
    // The server is still there, and the rule can be mended by saving it again.
    auto mended = this->post(this->admin_, "/save",
                             {{"id", saved["id"]}, {"name", "old"}, {"permissions", {{{"id", record}}}}});
    EXPECT_EQ(mended.status, 200) << mended.body;
    EXPECT_EQ(this->list(this->admin_)[0]["permissions"][0]["tree"], Json::object());
}

TYPED_TEST_P(PermissionReliabilitySuite, ConcurrentUpdatesOfOneRuleEndAsIfOneAfterTheOther) {
    Json rule =
        this->save(this->admin_, {{"name", "raced"}, {"permissions", {{{"name", "a"}}, {{"name", "b"}}}}});
    Unexpected unexpected;
    race(this->port(), this->admin_, 6, 30, [&](HttpClient& c, int t, int r) {
        auto current = c.post("/api/v1/lunqvar/get/" + rule["id"].dump(), "", "application/json");
        if (current.status != 200) return unexpected.add(current);
        // Keep the records the rule lists as read (another thread may drop them meanwhile), add one.
        const std::string name = std::to_string(t).append("/").append(std::to_string(r));
        const Json read = current.json();  // kept: a range over a temporary's member would dangle
        Json items = Json::array();
        for (const auto& p : read["permissions"])
            items.push_back({{"id", p["id"]}, {"name", name}});
        items.push_back({{"name", "new"}});
        auto saved = c.post_json("/api/v1/lunqvar/save",
                                 {{"id", rule["id"]}, {"name", "raced"}, {"permissions", items}});
        if (saved.status != 200) unexpected.add(saved);
    });
    EXPECT_EQ(unexpected.list(), std::vector<std::string>{});
    EXPECT_EQ(table_faults(), std::vector<std::string>{});
    EXPECT_EQ(this->count("herrimot"), 1);
}

TYPED_TEST_P(PermissionReliabilitySuite, UpdatesRacingADeleteEndAsIfOneAfterTheOther) {
    std::vector<Json> rules;
    for (int r = 0; r < 30; ++r)
        rules.push_back(this->save(this->admin_, {{"name", "doomed" + std::to_string(r)},
                                                  {"permissions", {{{"name", "a"}}, {{"name", "b"}}}}}));
    Unexpected unexpected;
    race(this->port(), this->admin_, 5, 30, [&](HttpClient& c, int t, int r) {
        const Json& rule = rules[static_cast<std::size_t>(r)];
        if (t == 0) {
            auto deleted = c.post("/api/v1/lunqvar/delete/" + rule["id"].dump(), "", "application/json");
            if (deleted.status != 200 || deleted.body != "null") unexpected.add(deleted);
            return;
        }
        const Json ids = Json::parse(rule["permission_list"].get<std::string>());
        auto saved =
            c.post_json("/api/v1/lunqvar/save",
                        {{"id", rule["id"]},
                         {"name", rule["name"]},
                         {"permissions", {{{"id", ids[0]}, {"name", "kept"}}, {{"name", "added"}}}}});
        // Before the delete: saved; after it: the rule is gone.
        if (saved.status != 200 && saved.status != 404) unexpected.add(saved);
    });
    EXPECT_EQ(unexpected.list(), std::vector<std::string>{});
    EXPECT_EQ(table_faults(), std::vector<std::string>{});
    EXPECT_EQ(this->count("herrimot"), 0) << "every rule was deleted, last or not";
    EXPECT_EQ(this->count("lunqvar"), 0);
}

TYPED_TEST_P(PermissionReliabilitySuite, ConcurrentSavesOfOneNewNameLeaveOneRule) {
    Unexpected unexpected;
    std::mutex mutex;
    std::map<int, int> saved_per_round;
    race(this->port(), this->admin_, 6, 15, [&](HttpClient& c, int, int r) {
        auto saved = c.post_json("/api/v1/lunqvar/save",
                                 {{"name", "name" + std::to_string(r)}, {"permissions", {{{"name", "p"}}}}});
        if (saved.status == 200) {
            std::lock_guard lock(mutex);
            ++saved_per_round[r];
        } else if (saved.status != 500 || saved.json()["detail"] != "The name already exists") {
            unexpected.add(saved);
        }
    });
    EXPECT_EQ(unexpected.list(), std::vector<std::string>{});
    for (int r = 0; r < 15; ++r)
        EXPECT_EQ(saved_per_round[r], 1) << "round " << r;
    EXPECT_EQ(table_faults(), std::vector<std::string>{});
    EXPECT_EQ(this->count("lunqvar"), 15) << "the refused saves left no records behind";
}

TYPED_TEST_P(PermissionReliabilitySuite, TheDatabaseKeepsNamesUniqueWithinAWorkspace) {
    auto insert = [](std::int64_t oid, const std::string& name) {
        db::Session s(db::engine());
        Herrimot h;
        h.oid = oid;
        h.name = name;
        s.add(std::move(h));
        s.commit();
    };
    insert(1, "same");
    EXPECT_THROW(insert(1, "same"), db::IntegrityError);
    EXPECT_NO_THROW(insert(2, "same"));
    EXPECT_NO_THROW(insert(1, "Same"));
}

// A database made before names were unique may hold rules of one name; the upgrade renames all but the
// oldest of them to the first free "name #2", "name #3", ... of their workspace (within the column's 128
// characters), past names that other rules already have, and loses none.
TYPED_TEST_P(PermissionReliabilitySuite, AnOlderDatabaseWithDuplicateNamesIsUpgradedKeepingEveryRule) {
    this->execute("DROP INDEX herrimot_oid_name", Json::object());
    this->execute("DELETE FROM schema_migrations WHERE version = 2003", Json::object());
    const std::string long_name(128, 'n');
    std::vector<std::int64_t> ids;
    for (const auto& [oid, name] : std::vector<std::pair<std::int64_t, std::string>>{
             {1, "dup"}, {1, "dup"}, {2, "dup"}, {1, long_name}, {1, "dup"}, {1, long_name}, {1, "dup #2"}}) {
        db::Session s(db::engine());
        Herrimot h;
        h.oid = oid;
        h.name = name;
        h.permission_list = "[]";
        auto stored = s.add(std::move(h));
        s.commit();
        ids.push_back(**stored->id);
    }
    common::core::migrations::apply(db::engine(), common::core::migrations::registered());

    auto name_of = [&](std::size_t i) { return **this->rule(ids[i])->name; };
    EXPECT_EQ(name_of(0), "dup");
    EXPECT_EQ(name_of(1), "dup #3") << "\"dup #2\" is another rule's name";
    EXPECT_EQ(name_of(2), "dup") << "another workspace keeps its name";
    EXPECT_EQ(name_of(3), long_name);
    EXPECT_EQ(name_of(4), "dup #4");
    EXPECT_EQ(name_of(5), long_name.substr(0, 128 - 3) + " #2");
    EXPECT_EQ(name_of(6), "dup #2");
    EXPECT_EQ(table_faults(), std::vector<std::string>{});
    EXPECT_EQ(this->post(this->admin_, "/save", {{"name", "dup"}}).status, 500) << "the index is back";
}

TYPED_TEST_P(PermissionReliabilitySuite, ASaveOrDeleteThatFailsHalfWayLeavesNothingBehind) {
    Json rule =
        this->save(this->admin_, {{"name", "r"}, {"permissions", {{{"name", "a"}}, {{"name", "b"}}}}});
    const Json ids = this->ids_of(rule);
    this->refuse_rule_writes("INSERT");
    this->refuse_rule_writes("UPDATE");
    this->refuse_rule_writes("DELETE");
    auto created = this->post(this->admin_, "/save", {{"name", "new"}, {"permissions", {{{"name", "c"}}}}});
    EXPECT_EQ(created.status, 500) << created.body;
    auto updated =
        this->post(this->admin_, "/save",
                   {{"id", rule["id"]}, {"name", "r"}, {"permissions", {{{"id", ids[0]}, {"name", "a2"}}}}});
    EXPECT_EQ(updated.status, 500) << updated.body;
    auto deleted = this->post(this->admin_, "/delete/" + rule["id"].dump());
    EXPECT_EQ(deleted.status, 500) << deleted.body;

    EXPECT_EQ(this->count("lunqvar"), 2);
    auto kept = this->record(ids[0].get<std::int64_t>());
    ASSERT_TRUE(kept) << "the failed delete removed a record";
    EXPECT_EQ(*kept->name, "a") << "the failed update changed a record";
    EXPECT_EQ(table_faults(), std::vector<std::string>{});
}

REGISTER_TYPED_TEST_SUITE_P(
    PermissionReliabilitySuite, DeepAndHugeBodiesAreShort422s, RecordTextsThatCouldNeverBeReadBackAreRefused,
    StoredTextsTooDeepToReadAreA500NotACrash, ConcurrentUpdatesOfOneRuleEndAsIfOneAfterTheOther,
    UpdatesRacingADeleteEndAsIfOneAfterTheOther, ConcurrentSavesOfOneNewNameLeaveOneRule,
    TheDatabaseKeepsNamesUniqueWithinAWorkspace, AnOlderDatabaseWithDuplicateNamesIsUpgradedKeepingEveryRule,
    ASaveOrDeleteThatFailsHalfWayLeavesNothingBehind);

}  // namespace zendra::testing::permission_rules
