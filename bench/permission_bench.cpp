// Listing the permission rules of a workspace: 1,000 rules of 5 records each, with their data-source and
// table names, read in a fixed number of statements ("batched") against one query per rule and two per record
// ("per_record"), on SQLite and on a throw-away PostgreSQL (skipped when it cannot be started).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_postgres.hpp"
#include "zendra/apps/datasource/models/datasource.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/core/migrations.hpp"
#include "zendra/host_migrations.hpp"
#include "zendra_vantel/host_extensions.hpp"
#include "zendra_vantel/permissions/api/permission.hpp"
#include "zendra_vantel/permissions/utils/utils.hpp"

namespace {

namespace db = zendra::common::core::db;
namespace migrations = zendra::common::core::migrations;
namespace ds = zendra::apps::datasource::models::datasource;
namespace permission = zendra_vantel::permissions::api::permission;
using permission::Herrimot;
using permission::Lunqvar;
using permission::RuleDTO;
using zendra::Json;
using zendra::common::core::model::DateTime;

// Together these give 5,000 records (1,000 rules of 5) and 50 tables (10 sources of 5). They drive
// both the seed and the statement count printed at the end of main.
constexpr int kRules = 1000;
constexpr int kRecordsPerRule = 5;
constexpr int kSources = 10;
constexpr int kTablesPerSource = 5;

// One workspace's rules with their records, spread over a few data sources and tables.
void seed(const db::Engine& engine) {
    db::Session s(engine);
    std::vector<std::int64_t> sources;
    std::vector<std::int64_t> tables;
    for (int d = 0; d < kSources; ++d) {
        ds::CoreDatasource source;
        source.name = "source " + std::to_string(d);
        auto stored = s.add(std::move(source));
        // The flush sends the insert, so the generated id is there to read below. The records need
        // the real ids of the sources and tables.
        s.flush();
        sources.push_back(**stored->id);
        for (int t = 0; t < kTablesPerSource; ++t) {
            ds::CoreTable table;
            table.ds_id = **stored->id;
            table.table_name = "table_" + std::to_string(d) + "_" + std::to_string(t);
            auto st = s.add(std::move(table));
            s.flush();
            tables.push_back(**st->id);
        }
    }
    const DateTime base(2026, 1, 1);
    int n = 0;
    for (int r = 0; r < kRules; ++r) {
        Json ids = Json::array();
        // n runs on across the rules, so rule r owns records 5r to 5r + 4 and no record belongs to
        // two rules: rule 2 holds records 10 to 14. The creation time is n * 7919 seconds modulo
        // 100,000. As 7919 shares no factor with 100,000, the 5,000 times are distinct: record 12
        // gets 95,028 seconds, record 13 wraps round to 2,947.
        for (int k = 0; k < kRecordsPerRule; ++k, ++n) {
            Lunqvar record;
            record.name = "record " + std::to_string(n);
            record.type = "row";
            record.auth_target_type = "user";
            record.ds_id = sources[static_cast<std::size_t>(n) % sources.size()];
            record.table_id = tables[static_cast<std::size_t>(n) % tables.size()];
            record.expression_tree =
                R"({"logic": "and", "items": [{"field_id": 1, "term": "eq", "value": "x"}]})";
            record.permissions = R"([{"field_id": 1, "enable": true}, {"field_id": 2, "enable": false}])";
            record.white_list_user = "[]";
            // Times out of id order, so the ordering has work to do.
            record.create_time = DateTime(base.wall() + std::chrono::seconds((n * 7919) % 100000));
            auto stored = s.add(std::move(record));
            s.flush();
            ids.push_back(**stored->id);
        }
        Herrimot rule;
        rule.oid = 1;
        // Multiplying by 389, which shares no factor with 1,000, permutes the numbers: rules 0, 1,
        // 2 and 3 are named 0, 389, 778 and 167. The names stay unique, so ordering by name has
        // one possible result, yet it differs from the order of insertion.
        rule.name = "rule " + std::to_string((r * 389) % kRules);
        rule.description = "";
        // The link from a rule to its records is this JSON text of ids, not a join table;
        // list_per_record parses it back into numbers.
        rule.permission_list = zendra_vantel::permissions::utils::utils::dumps(ids);
        rule.user_list = R"([1, 2, 3])";
        rule.white_list_user = "[]";
        rule.create_time = base;
        s.add(std::move(rule));
        // A session looks at every object written in its open transaction before each statement: commit
        // often, so seeding stays linear.
        if (r % 20 == 19) s.commit();
    }
    // With 1,000 rules the loop has already committed at r = 999. This commit covers a kRules that
    // is not a multiple of 20, whose last rules would otherwise stay uncommitted.
    s.commit();
}

// The listing as one query per rule and two per record. Every statement of a session flushes first, and the
// flush looks at each object the session holds: with `hold_rows` the rule rows stay held while the
// per-record statements run (as a handler written the plain way keeps them); without, they are copied out,
// which leaves the cost of the statements themselves.
std::vector<RuleDTO> list_per_record(db::Session& s, std::int64_t oid, bool hold_rows = false) {
    std::vector<RuleDTO> out;
    auto held =
        s.select<Herrimot>().where(db::col(&Herrimot::oid) == oid).order_by(db::asc(&Herrimot::name)).all();
    // Both modes end up with the same pointer type, so the loop below is shared: with hold_rows
    // the pointer shares the session's own row, otherwise it owns a separate copy.
    std::vector<std::shared_ptr<const Herrimot>> rules;
    for (const auto& row : held)
        rules.push_back(hold_rows ? std::shared_ptr<const Herrimot>(row)
                                  : std::make_shared<const Herrimot>(*row));
    // Without this, held would keep the session's rows alive in both modes, and hold_rows would
    // make no difference to what is measured.
    held.clear();
    for (const auto& rule : rules) {
        RuleDTO dto;
        zendra_vantel::permissions::utils::utils::deepcopy_ignore_extra(*rule, dto);
        // This reads dto.user_list, so it has to come after the copy from the rule has filled that
        // field.
        dto.users = zendra_vantel::permissions::models::lunqvar::CheckedJson<std::vector<Json>>{
            Json::parse(*dto.user_list)};
        // The column must hold a JSON array of integers, as seed writes it. A null column has no
        // value to dereference here, and other text makes the parse or the conversion throw.
        std::vector<std::int64_t> ids = Json::parse(**rule->permission_list).get<std::vector<std::int64_t>>();
        std::vector<permission::PermissionDTO> records;
        // Newest first, with the higher id first on equal times. The order matters beyond looks:
        // the answers are compared as JSON arrays, where the same records in another order count
        // as different.
        for (const auto& record : s.select<Lunqvar>()
                                      .where(db::col(&Lunqvar::id).in(ids))
                                      .order_by(db::desc(&Lunqvar::create_time))
                                      .order_by(db::desc(&Lunqvar::id))
                                      .all()) {
            // The session is passed along because this call looks up the data-source and table
            // names, the two statements per record counted in main.
            records.push_back(permission::transRecord2DTO(s, *record));
        }
        dto.permissions = std::move(records);
        out.push_back(std::move(dto));
    }
    return out;
}

// Turns a listing into one JSON value that can be compared with ==. Array order is part of that
// comparison, so both listings must sort rules and records alike.
Json dump_all(const std::vector<RuleDTO>& rules) {
    Json out = Json::array();
    for (const auto& r : rules)
        out.push_back(r.dump());
    return out;
}

// Workspace 1 is the oid that seed gives its rules and that the per-record benchmark passes to
// list_per_record. A different number here would make the two listings answer different questions.
permission::UserModel workspace_user() {
    permission::UserModel user;
    user.oid = 1;
    return user;
}

// Whether the per-record listing gave exactly the batched answer, by backend.
std::map<std::string, bool>& identical() {
    // A backend without an entry was never compared, which main reports differently from an entry
    // of false.
    static std::map<std::string, bool> results;
    return results;
}

// Registers the benchmarks of one seeded backend. The registered functions hold shared pointers to
// the engine, so it stays open after this function returns, until main clears the registrations.
void register_backend(const std::string& name, std::shared_ptr<db::Engine> engine) {
    auto user = std::make_shared<permission::UserModel>(workspace_user());
    std::shared_ptr<const Json> batched_answer;
    {
        // The reference answer is taken once, outside any timing, and the block closes its session
        // before a benchmark runs.
        db::Session s(*engine);
        batched_answer = std::make_shared<const Json>(dump_all(permission::p_list(s, *user)));
    }
    benchmark::RegisterBenchmark(("ListRules/" + name + "/batched").c_str(),
                                 [engine, user](benchmark::State& state) {
                                     for (auto _ : state) {
                                         // A new session per iteration, so no rows held from the
                                         // previous one can change the cost of the next.
                                         db::Session s(*engine);
                                         auto rules = permission::p_list(s, *user);
                                         if (rules.size() != kRules) state.SkipWithError("wrong rule count");
                                         benchmark::DoNotOptimize(rules);
                                     }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    // A factory for the two per-record variants: the outer call fixes hold_rows, and the function
    // it returns is what the library runs.
    auto per_record = [engine, name, batched_answer](bool hold_rows) {
        return [engine, name, batched_answer, hold_rows](benchmark::State& state) {
            for (auto _ : state) {
                db::Session s(*engine);
                auto rules = list_per_record(s, 1, hold_rows);
                // Dumping and comparing 1,000 rules is not part of the listing, so the clock
                // stands still meanwhile. The result is stored under the backend's name, so the
                // first per-record run settles it and later runs skip the work.
                state.PauseTiming();
                // Both ways must give the same answer before their times mean anything.
                if (!identical().contains(name)) identical()[name] = dump_all(rules) == *batched_answer;
                state.ResumeTiming();
                benchmark::DoNotOptimize(rules);
            }
        };
    };
    // One iteration per repetition, since a single listing already issues thousands of statements;
    // the median is taken over three of them.
    benchmark::RegisterBenchmark(("ListRules/" + name + "/per_record").c_str(), per_record(false))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    // Slow (seconds per run on PostgreSQL): only on request.
    if (::getenv("ZENDRA_BENCH_HELD_ROWS") == nullptr) return;
    benchmark::RegisterBenchmark(("ListRules/" + name + "/per_record_held_rows").c_str(), per_record(true))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

// The migrations create the tables that seed fills, so they come first. They must have been
// registered before this call, which main does at its start.
std::shared_ptr<db::Engine> prepared_engine(db::EngineOptions options) {
    auto engine = std::make_shared<db::Engine>(std::move(options));
    migrations::apply(*engine, migrations::registered());
    seed(*engine);
    return engine;
}

// Prints the console figures and keeps each benchmark's median, for the ratios at the end.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Aggregates arrive as runs of their own, told apart by aggregate_name. The key is
            // function_name, such as ListRules/sqlite/batched, without the iteration and
            // repetition suffixes of the full name, so main can build the same key. The value is
            // in the benchmark's unit, milliseconds.
            if (run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zendra::register_host_migrations();
    for (const auto& registration : zendra_vantel::host_extensions().register_migrations)
        registration();

    char tmpl[] = "/tmp/zendra-bench-sqlite-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string sqlite_dir = tmpl;
    std::vector<std::string> names;
    {
        db::EngineOptions sqlite;
        sqlite.data_dir = sqlite_dir;
        register_backend("sqlite", prepared_engine(sqlite));
        names.push_back("sqlite");

        // Declared after the SQLite backend and before the run, so the server lives until the end
        // of this block, past the point where the registrations release their engines.
        zendra::bench::Postgres postgres;
        if (postgres.url().empty()) {
            std::cout << "postgresql: not started, its half is skipped\n";
        } else {
            db::EngineOptions pg;
            pg.database_url = postgres.url();
            register_backend("postgresql", prepared_engine(pg));
            names.push_back("postgresql");
        }

        MedianReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        for (const auto& name : names) {
            // find, not operator[], which would insert false and turn a comparison that never ran
            // into a reported difference.
            const auto found = identical().find(name);
            std::printf("%s: the per-record answer is %s the batched one\n", name.c_str(),
                        found == identical().end() ? "not compared with"
                        : found->second            ? "identical to"
                                                   : "DIFFERENT from");
            const auto batched = reporter.medians.find("ListRules/" + name + "/batched");
            // A benchmark filter on the command line can leave out either side; a ratio is printed
            // just where both medians exist.
            if (batched == reporter.medians.end()) continue;
            for (const char* way : {"per_record", "per_record_held_rows"}) {
                const auto other = reporter.medians.find("ListRules/" + name + "/" + way);
                if (other == reporter.medians.end()) continue;
                // The statement count is 1 for the rules, 1,000 for their record lists and 2 *
                // 5,000 for the names, 11,001 together. A ratio above 1 means the batched listing
                // was faster.
                std::printf(
                    "%s: median %.1f ms batched (4 statements) vs %.1f ms %s (%d statements): %.1fx\n",
                    name.c_str(), batched->second, other->second, way,
                    1 + kRules + 2 * kRules * kRecordsPerRule, other->second / batched->second);
            }
        }
        // Drops the registered functions and with them the last references to the engines. Their
        // connections close while PostgreSQL still runs, and before the SQLite folder is removed.
        benchmark::ClearRegisteredBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(sqlite_dir, ec);
    return 0;
}
