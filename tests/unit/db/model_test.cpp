// Table models and transfer objects: set fields, dumps, construction from mappings, checks (422 issues).

#include <gtest/gtest.h>

#include "unit/db/test_models.hpp"
#include "zendra/web/errors.hpp"

namespace zendra::testing::dbsuite {
namespace {

using zendra::web::RequestValidationError;

struct Item : Model<Item> {
    Field<std::optional<std::int64_t>> field_id;
    Field<bool> enable{true};
    static Schema<Item> declare() {
        return {{field(&Item::field_id, "field_id"), field(&Item::enable, "enable")}};
    }
};

struct Tree : Model<Tree> {
    Field<std::string> logic;
    Field<std::vector<Json>> items;  // elements pass unchecked
    static Schema<Tree> declare() { return {{field(&Tree::logic, "logic"), field(&Tree::items, "items")}}; }
};

const DateTime& loaded_at() {
    static const DateTime instant = DateTime::now();
    return instant;
}

struct Dto : Model<Dto> {
    Field<std::optional<std::int64_t>> id;
    Field<std::optional<std::string>> title;
    Field<std::string> kind{"row"};
    Field<DateTime> created{loaded_at()};
    Field<std::optional<Tree>> tree;
    Field<std::vector<Item>> items;
    Field<std::vector<std::string>> names;
    Field<std::optional<Mood>> mood;
    Field<std::int32_t> small;
    Field<std::optional<std::string>> label;

    static Schema<Dto> declare() {
        return {{field(&Dto::id, "id"), field(&Dto::title, "title"), field(&Dto::kind, "kind"),
                 field(&Dto::created, "created"), field(&Dto::tree, "tree"), field(&Dto::items, "items"),
                 field(&Dto::names, "names"), field(&Dto::mood, "mood"), field(&Dto::small, "small"),
                 field(&Dto::label, "label", required)}};
    }
};

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items())
        out.push_back(k);
    return out;
}

TEST(TableModel, SetFieldsFollowConstructionAndAssignment) {
    Note empty;
    EXPECT_TRUE(empty.fields_set().empty());
    EXPECT_EQ(empty.dump_set(), Json::object());
    EXPECT_EQ(keys(empty.dump()), (std::vector<std::string>{"id", "title", "done", "owner", "rank", "mood",
                                                            "body", "doc", "created", "refs"}))
        << "the full dump follows the declaration order";
    EXPECT_EQ(empty.dump()["done"], false);
    EXPECT_EQ(empty.dump()["refs"], Json::array());

    // The keys of the mapping become set, null values included; the dump keeps declaration order.
    Note n = Note::from_json({{"rank", nullptr}, {"title", "t"}});
    EXPECT_EQ(n.fields_set(), (std::vector<std::string>{"title", "rank"}));
    EXPECT_EQ(n.dump_set().dump(), R"({"title":"t","rank":null})");

    n.body = "b";
    n.title = std::nullopt;        // cleared: set, and null
    n.refs->value().push_back(4);  // changed in place: not an assignment
    EXPECT_EQ(n.dump_set().dump(), R"({"title":null,"rank":null,"body":"b"})");
    EXPECT_TRUE(n.is_set("body"));
    EXPECT_FALSE(n.is_set("refs"));
    EXPECT_THROW((void)n.is_set("nope"), KeyError);
    n.refs.mut()->push_back(5);
    EXPECT_TRUE(n.is_set("refs"));

    // Made from its own full dump: every field set, same values.
    Note copy = Note::from_json(n.dump());
    EXPECT_EQ(copy.dump(), n.dump());
    EXPECT_EQ(copy.dump_set(), n.dump());
}

TEST(TableModel, CopyByFieldNameSetsSharedFieldsAndSkipsTheRest) {
    Dto dto = Dto::from_json({{"id", 4}, {"title", "x"}, {"label", "l"}});
    Note target;
    target.assign(dto.dump());
    // Every field both have, each now set; the fields only the transfer object has are skipped.
    EXPECT_EQ(target.fields_set(), (std::vector<std::string>{"id", "title", "mood", "created"}));
    EXPECT_EQ(**target.id, 4);
    EXPECT_EQ(**target.created, *dto.created);
    EXPECT_THROW(target.assign(Json{{"rank", "high"}}), RequestValidationError);
}

TEST(TransferObject, DefaultsAndFreshLists) {
    Dto a = Dto::from_json({{"label", "a"}});
    EXPECT_EQ(*a.kind, "row");
    EXPECT_FALSE(a.tree->has_value());
    EXPECT_TRUE(a.items->empty());
    EXPECT_EQ(*a.created, loaded_at());
    EXPECT_EQ(a.fields_set(), (std::vector<std::string>{"label"}));

    Dto b = Dto::from_json({{"label", "b"}});
    a.items->push_back(Item{});
    a.names->push_back("n");
    EXPECT_TRUE(b.items->empty()) << "each object has its own list";
    EXPECT_TRUE(b.names->empty());
    EXPECT_EQ(*b.created, *a.created) << "the declared default instant, not the time of making";

    // Nested objects take their own defaults; unchecked list elements keep any JSON.
    Dto c = Dto::from_json({{"label", "c"},
                            {"items", {{{"field_id", 3}}, Json::object()}},
                            {"tree", {{"items", {1, "two", {{"three", 3}}, nullptr}}}}});
    ASSERT_EQ(c.items->size(), 2u);
    EXPECT_EQ(*(*c.items)[0].field_id, 3);
    EXPECT_TRUE(*(*c.items)[0].enable);
    EXPECT_FALSE((*c.items)[1].field_id->has_value());
    ASSERT_TRUE(c.tree->has_value());
    EXPECT_EQ((*c.tree)->items->size(), 4u);
    EXPECT_EQ(*(*c.tree)->logic, "");
    // The set-fields dump carries nested objects with their own set fields only.
    EXPECT_EQ(c.dump_set()["tree"].dump(), R"({"items":[1,"two",{"three":3},null]})");
    EXPECT_EQ(c.dump()["tree"].dump(), R"({"logic":"","items":[1,"two",{"three":3},null]})");
}

TEST(TransferObject, LaxValuesAreAccepted) {
    Dto d = Dto::from_json({{"label", "x"},
                            {"id", " 12 "},
                            {"small", 7.0},
                            {"mood", "BUSY"},
                            {"created", "2026-01-02 03:04:05"},
                            {"items", {{{"enable", "no"}}}}});
    EXPECT_EQ(**d.id, 12);
    EXPECT_EQ(*d.small, 7);
    EXPECT_EQ(**d.mood, Mood::busy);
    EXPECT_EQ(d.created->iso(), "2026-01-02T03:04:05");
    EXPECT_FALSE(*(*d.items)[0].enable);
    EXPECT_EQ(d.dump()["mood"], "BUSY");
}

TEST(TransferObject, WrongValuesGiveIssuesUnderTheLocationPrefix) {
    const Json body = {{"id", "abc"},
                       {"title", 5},
                       {"items", {{{"field_id", "x"}}, 7}},
                       {"tree", 3},
                       {"names", "not a list"},
                       {"mood", "NOPE"},
                       {"small", 1.5},
                       {"created", "yesterday"}};
    try {
        (void)Dto::from_json(body, Json::array({"body"}));
        FAIL() << "no error";
    } catch (const RequestValidationError& e) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& issue : e.issues())
            got.emplace_back(issue.loc.dump(), issue.type);
        const std::vector<std::pair<std::string, std::string>> want{
            {R"(["body","id"])", "int_parsing"},
            {R"(["body","title"])", "string_type"},
            {R"(["body","created"])", "datetime_parsing"},
            {R"(["body","tree"])", "model_type"},
            {R"(["body","items",0,"field_id"])", "int_parsing"},
            {R"(["body","items",1])", "model_type"},
            {R"(["body","names"])", "list_type"},
            {R"(["body","mood"])", "enum"},
            {R"(["body","small"])", "int_from_float"},
            {R"(["body","label"])", "missing"},
        };
        EXPECT_EQ(got, want);
        EXPECT_EQ(e.issues()[0].input, "abc");
        EXPECT_EQ(e.issues()[7].msg, "Input should be 'CALM' or 'BUSY'");
        EXPECT_EQ(e.detail()[0]["loc"], Json::array({"body", "id"}));
    }
    EXPECT_THROW((void)Dto::from_json(Json::array()), RequestValidationError);
    try {
        (void)Dto::from_json({{"label", "x"}, {"small", std::int64_t{1} << 33}});
        FAIL() << "no error";
    } catch (const RequestValidationError& e) {
        EXPECT_EQ(e.issues().at(0).type, "less_than_equal");
    }
}

TEST(ModelDeclarations, ColumnsAndEnumerations) {
    const TableInfo& t = Note::table();
    EXPECT_EQ(t.name, "note");
    EXPECT_EQ(t.columns.size(), 10u);
    EXPECT_EQ(t.primary_key, 0u);
    EXPECT_TRUE(t.columns[0].column.identity);
    EXPECT_EQ(t.index_of("created"), 8u);
    EXPECT_THROW((void)Dto::table(), TypeError) << "a transfer object is not stored";
    EXPECT_EQ(enum_values<Mood>(), (std::vector<std::string>{"CALM", "BUSY"}));
    EXPECT_EQ(enum_from_value<Mood>("CALM"), Mood::calm);
    EXPECT_FALSE(enum_from_value<Mood>("calm").has_value());
}

TEST(DateTimeText, ParseAndFormat) {
    struct Case {
        const char* in;
        const char* iso;
        const char* sql;
    };
    const Case cases[] = {
        {"2026-12-17T10:20:30.123456", "2026-12-17T10:20:30.123456", "2026-12-17 10:20:30.123456"},
        {"2026-12-17 10:20:30", "2026-12-17T10:20:30", "2026-12-17 10:20:30.000000"},
        {"2026-12-17T10:20:30.5", "2026-12-17T10:20:30.500000", "2026-12-17 10:20:30.500000"},
        {"2026-12-17T10:20", "2026-12-17T10:20:00", "2026-12-17 10:20:00.000000"},
        {"2026-12-17", "2026-12-17T00:00:00", "2026-12-17 00:00:00.000000"},
        {"2024-02-29t23:59:59.000001", "2024-02-29T23:59:59.000001", "2024-02-29 23:59:59.000001"},
    };
    for (const auto& c : cases) {
        auto dt = DateTime::parse(c.in);
        ASSERT_TRUE(dt) << c.in;
        EXPECT_EQ(dt->iso(), c.iso);
        EXPECT_EQ(dt->sql_text(), c.sql);
        EXPECT_EQ(DateTime::parse(dt->sql_text()), dt);
    }
    for (const char* bad : {"2026-02-30", "2025-02-29T00:00", "2026-12-17T24:00", "2026-12-17T10:20:30+01:00",
                            "17/12/2026", "2026-12-17T10:20:30.1234567", "2026-12-17T10:2", ""}) {
        EXPECT_FALSE(DateTime::parse(bad)) << bad;
    }
    EXPECT_LT(*DateTime::parse("2026-12-17T10:20:30.1"), *DateTime::parse("2026-12-17T10:20:30.11"));

    // now() is the local wall clock.
    const time_t t = ::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    const auto now = DateTime::now();
    const DateTime expected(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                            static_cast<unsigned>(local.tm_mday), local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_LT(std::chrono::abs(now.wall() - expected.wall()), std::chrono::seconds(3));
}

TEST(DatabaseUrl, PostgresUrlBecomesAQuotedConnectionString) {
    EXPECT_EQ(
        postgres_conninfo("postgresql://us%40er:p%27a%20s%5Cs@db.example:5433/my%20db?sslmode=require"),
        R"(host='db.example' port='5433' dbname='my db' user='us@er' password='p\'a s\\s' sslmode='require')");
    EXPECT_EQ(postgres_conninfo("postgres://[::1]:5432/d"), "host='::1' port='5432' dbname='d'");
    EXPECT_EQ(postgres_conninfo("postgresql+psycopg://u@h/d"), "host='h' dbname='d' user='u'");
    EXPECT_EQ(postgres_conninfo("postgresql://u:p@h/d?options=-csearch_path%3Ds1"),
              "host='h' dbname='d' user='u' password='p' options='-csearch_path=s1'");
    for (const char* bad : {"mysql://u@h/d", "postgresql://h:12a/d", "postgresql://u:%zz@h/d",
                            "postgresql://u:%4@h", "postgresql://h/d?x'=1", "postgresql://h/d?novalue"}) {
        EXPECT_THROW((void)postgres_conninfo(bad), ValueError) << bad;
    }
    EXPECT_EQ(redact_url("postgresql://u:secret@h:5/d"), "postgresql://u:***@h:5/d");
    EXPECT_EQ(redact_url("postgresql://u@h/d?sslmode=require&password=x&a=b"),
              "postgresql://u@h/d?sslmode=require&password=***&a=b");
    EXPECT_EQ(redact_url("postgresql://u@h/d"), "postgresql://u@h/d");
}

TEST(DatabaseUrl, LikePatternsEscapeWildcards) {
    EXPECT_EQ(like_prefix_pattern("a%b_c\\"), "a\\%b\\_c\\\\%");
    EXPECT_EQ(like_contains_pattern("x"), "%x%");
    EXPECT_EQ(like_prefix_pattern(""), "%");
}

}  // namespace
}  // namespace zendra::testing::dbsuite
