/*
 * Drives the prompt endpoints as a client would and then checks the answers against the prompt
 * table and the folder of saved uploads. The fixture logs in two users of different workspaces;
 * its helpers send the requests, read workbooks back into rows and reach the database directly for
 * what the API does not offer. Tests compare absolute numbers of prompts and files, so each relies
 * on starting with no prompts and no upload folder. The tests are type-parameterised: they reach
 * fixture members through this-> and run only if they are listed in the registration at the end.
 */
#pragma once

// The custom-prompt API over HTTP (paging, create or update, delete, export, template, import), shared by
// both backends: instantiated on SQLite by the unit tests and on a real PostgreSQL by the integration tests.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/served_app.hpp"
#include "support/test_server.hpp"
#include "support/xlsx_package.hpp"
#include "zendra/apps/datasource/models/datasource.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/excel/excel.hpp"
#include "zendra_vantel/velmark/curd/velmark.hpp"
#include "zendra_vantel/velmark/models/brelvin.hpp"

namespace zendra::testing::velmark_api {

namespace db = common::core::db;
namespace ds = apps::datasource::models::datasource;
namespace excel = common::excel;
using Rows = std::vector<std::vector<std::string>>;
using zendra_vantel::velmark::models::brelvin::Velmark;
using zendra_vantel::velmark::models::brelvin::VelmarkInfo;
using zendra_vantel::velmark::models::brelvin::VelmarkTypeEnum;
namespace curd = zendra_vantel::velmark::curd;

// Holds one token per workspace, so a test can set the same request of two users side by side.
// Helpers returning a raw HttpResult serve the tests of refusals; create() and create_named()
// expect success.
template <class Backend>
class VelmarkSuite : public ServedAppTest<Backend> {
  protected:
    // A plain character pointer, so paths are built from std::string(kBase); adding a literal to
    // the pointer itself would not compile.
    static constexpr const char* kBase = "/api/v1/system/velmark";

    // The base set-up runs first, and wanda has to be added before her token can be asked for.
    void SetUp() override {
        ServedAppTest<Backend>::SetUp();
        admin_ = this->token_of("admin", this->kAdminPassword);  // workspace 1
        this->add_user("wanda", 2);
        other_ = this->token_of("wanda", "wanda-pw");  // workspace 2
    }

    // Makes a new client for each call, so neither token nor language carries over to the next
    // request, and the threads of the concurrent import test share no client.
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
        // EXPECT, not ASSERT: an ASSERT can return only from a void function. After a failure the
        // caller gets an empty object and goes on, with the failure already recorded.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json() : Json::object();
    }
    Json create_named(const std::string& token, const std::string& name,
                      const std::string& type = "GENERATE_SQL") {
        // The prompt text is derived from the name, which lets later checks work it out: "a" has
        // the text "text of a".
        return create(token, {{"type", type}, {"name", name}, {"prompt", "text of " + name}});
    }
    HttpResult del(const std::string& token, const Json& ids) {
        return client(token).del(kBase, ids.dump(), "application/json");
    }
    // Number and size are passed as text, so a test can send any digits it likes; `query` brings
    // its own question mark.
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

    // The file name goes out exactly as given, with path parts or control characters. The declared
    // content type is the .xlsx one even for an .xls file, and such an upload is still accepted.
    HttpResult upload(const std::string& token, const std::string& type, const std::string& filename,
                      const std::string& content, const std::string& lang = "en") {
        return client(token, lang)
            .post_multipart(std::string(kBase) + "/" + type + "/uploadExcel",
                            {{"file", content, filename,
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}});
    }
    // `target` is appended to the base path as it stands, so it starts with a slash and may end in
    // a query.
    HttpResult download(const std::string& token, const std::string& target, const std::string& lang = "en") {
        return client(token, lang).get(std::string(kBase) + target);
    }

    // Whether `name` is `stem`, "_", 10 lower-case hexadecimal digits, then `rest`.
    static bool tagged(const std::string& name, const std::string& stem, const std::string& rest) {
        // For the stem "prompts" and the rest "_error.xlsx" the tag starts at index 8, and the
        // whole name must be 8 + 10 + 11 = 29 characters long.
        const std::size_t tag = stem.size() + 1;
        // The length is compared first, which keeps the later indexes in range. With an empty stem
        // the underscore is the first character, as for an upload named ".xlsx".
        if (name.size() != tag + 10 + rest.size() || name.compare(0, stem.size(), stem) != 0 ||
            name[stem.size()] != '_' || name.compare(tag + 10, rest.size(), rest) != 0)
            return false;
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(tag),
                           name.begin() + static_cast<std::ptrdiff_t>(tag + 10),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }

    // Reads in binary mode, so contents can be compared byte for byte. A file that cannot be
    // opened gives an empty string, which shows up as a failed comparison, not as an error here.
    static std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static std::string fixture(const std::string& name) {
        return slurp(std::filesystem::path(ZENDRA_SOURCE_DIR) / "tests/fixtures/velmark" / name);
    }
    static std::filesystem::path excel_dir() { return common::core::config::settings().EXCEL_PATH; }
    static std::vector<std::string> files_in_excel_dir() {
        std::vector<std::string> out;
        // A folder not yet created counts as empty; directory_iterator would throw on it.
        if (!std::filesystem::exists(excel_dir())) return out;
        for (const auto& entry : std::filesystem::directory_iterator(excel_dir()))
            out.push_back(entry.path().filename().string());
        // Directory order is unspecified, and std::set_difference in the file-name test needs both
        // of its lists sorted.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Every row of every sheet of a workbook, header rows included, each as wide as its sheet.
    static Rows rows_of(const std::string& bytes) {
        auto book = excel::Workbook::from_bytes(bytes);
        Rows out;
        for (const auto& name : book.sheet_names()) {
            excel::ReadOptions options;
            // With the header option off, the title row comes back among the ordinary rows, so the
            // tests can compare the titles too.
            options.header = false;
            for (auto& row : book.read_sheet(name, options).rows)
                out.push_back(std::move(row.cells));
        }
        return out;
    }
    // A one-sheet workbook: a header, then the rows.
    static std::string workbook(const Rows& rows) {
        // write_xlsx takes its cells as Json, so each row of strings is converted through the
        // iterator range.
        std::vector<std::vector<Json>> values;
        for (const auto& row : rows)
            values.emplace_back(row.begin(), row.end());
        // These titles differ from the ones an export writes, and imports of both succeed: the
        // wording of the title row does not matter.
        return excel::write_xlsx({"name", "prompt", "datasource", "all"}, values);
    }

    // Inserts the row through a session of its own instead of the API, which also lets a test
    // place a data source in a workspace of its choice.
    static std::int64_t add_datasource(const std::string& name, std::int64_t oid = 1) {
        db::Session s(db::engine());
        ds::CoreDatasource source;
        source.name = name;
        source.oid = oid;
        auto stored = s.add(std::move(source));
        // Without the commit the server's own sessions would not see the row.
        s.commit();
        return **stored->id;
    }
    // Counts over all workspaces and types, so prompts of the second user are included.
    static std::int64_t count_prompts() {
        return ServedAppTest<Backend>::scalar_int("SELECT count(*) FROM velmark");
    }
    // Opens a new session per call, so a test sees the row as now committed and not a copy loaded
    // earlier. The pointer is empty when no such prompt exists, which the delete test relies on.
    static std::shared_ptr<Velmark> stored(std::int64_t id) {
        db::Session s(db::engine());
        return s.get<Velmark>(id);
    }

    std::string admin_;
    std::string other_;
};

TYPED_TEST_SUITE_P(VelmarkSuite);

// Twelve prompts of the queried type stand beside one of another type and one of another
// workspace; a total of 12 instead of 14 shows that neither leaks in.
TYPED_TEST_P(VelmarkSuite, PagingAnswersFiveKeysNewestFirstWithinTheWorkspace) {
    // The prompts are created in quick succession. Should two get the same creation time, the
    // larger id comes first, so the expected order holds however fast the loop runs.
    for (int i = 1; i <= 12; ++i)
        this->create_named(this->admin_, std::string(1, 'p').append(std::to_string(i)));
    this->create_named(this->admin_, "analysis one", "ANALYSIS");
    this->create_named(this->other_, "foreign");

    auto r = this->page(this->admin_, "GENERATE_SQL", "1", "5");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json first = r.json();
    // The keys are collected in the order in which the answer gives them, so the comparison fixes
    // their order as well as their presence.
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

    // Page 3 of size 5 skips ten of the twelve rows and leaves the two oldest.
    EXPECT_EQ(this->names_of(this->page(this->admin_, "GENERATE_SQL", "3", "5").json()),
              (std::vector<std::string>{"p2", "p1"}));
    const Json beyond = this->page(this->admin_, "GENERATE_SQL", "4", "5").json();
    // The requested number is echoed, not reduced to the last page, which is 3.
    EXPECT_EQ(beyond["current_page"], 4);
    EXPECT_TRUE(beyond["data"].empty());
    // An offset past 64 bits is simply beyond the last page.
    const Json huge = this->page(this->admin_, "GENERATE_SQL", "9223372036854775807", "3").json();
    // The offset would be (2^63 - 2) * 3, about 2.8e19, while a signed 64-bit number ends near
    // 9.2e18. The total is still counted; only the rows are missing.
    EXPECT_EQ(huge["total_count"], 12);
    EXPECT_TRUE(huge["data"].empty());

    EXPECT_EQ(this->names_of(this->page(this->admin_, "ANALYSIS", "1", "10").json()),
              (std::vector<std::string>{"analysis one"}));
    EXPECT_EQ(this->names_of(this->page(this->other_, "GENERATE_SQL", "1", "10").json()),
              (std::vector<std::string>{"foreign"}));
}

// The names are chosen so that a wrong match shows: "500 Off" would also fit "50%_off" if its
// signs were read as wildcards.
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
    // A refused request is recorded by the EXPECT before the empty list is returned, so it cannot
    // pass for a filter that matches nothing.
    auto names = [&](const std::string& query) {
        auto r = this->page(this->admin_, "GENERATE_SQL", "1", "10", query);
        EXPECT_EQ(r.status, 200) << query << ": " << r.body;
        return r.status == 200 ? this->names_of(r.json()) : V{};
    };
    // The query decodes to "0%_". As a LIKE pattern it would also find "500 Off": a zero followed
    // by further characters.
    EXPECT_EQ(names("?name=0%25_"), V{"50%_off"}) << "% and _ are literal";
    // "OFF" differs only in case from the "Off" and "off" that are stored, so a match ignoring
    // case would return two rows.
    EXPECT_EQ(names("?name=%20OFF"), V{}) << "blank-trimmed and case-sensitive";
    EXPECT_EQ(names("?name=Off"), V{"500 Off"});
    // An empty name means no filter: all three come back, newest first.
    EXPECT_EQ(names("?name="), (V{"all", "500 Off", "50%_off"}));
    // crm is the second id in its prompt's list, so the filter has to look past the first entry.
    // The prompt "all" has no list and is not returned.
    EXPECT_EQ(names("?dslist=" + std::to_string(crm)), V{"50%_off"});
    // One shared id is enough for a match, and a blank after the comma is accepted.
    EXPECT_EQ(names("?dslist=" + std::to_string(hr) + ",%20" + std::to_string(sales)),
              (V{"500 Off", "50%_off"}));
    EXPECT_EQ(names("?dslist=99999"), V{});
    // Both filters must hold: "50" fits two names, and the data source leaves one of them.
    EXPECT_EQ(names("?name=50&dslist=" + std::to_string(hr)), V{"500 Off"});

    const Json row =
        this->page(this->admin_, "GENERATE_SQL", "1", "10", "?dslist=" + std::to_string(crm)).json();
    // The names follow the order of the prompt's ids and are not sorted alphabetically.
    EXPECT_EQ(row["data"][0]["datasource_names"], (Json{"sales", "crm"}));
}

// Each case sends one faulty value and names the place the answer must blame, so a request refused
// for some other reason fails the test.
TYPED_TEST_P(VelmarkSuite, MalformedRequestsAre422) {
    // `loc` starts with the part of the request, then gives the field or, for an element of a list
    // body, its index: in [1, "x"] the text stands at 1.
    struct Case {
        std::string what;
        std::string method;
        std::string target;
        std::string body;
        Json loc;
    };
    const std::string base = this->kBase;
    // In dslist each part between commas has to be a number. A blank beside a number passes, as
    // the filter test shows, but an empty part does not.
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
        // ASSERT, because an answer with another status need not have the `detail` list that the
        // next line indexes.
        ASSERT_EQ(r.status, 422) << c.what << ": " << r.body;
        EXPECT_EQ(r.json()["detail"][0]["loc"], c.loc) << c.what << ": " << r.body;
    }
    // None of the refused PUT bodies may have stored a row before its fault was found.
    EXPECT_EQ(this->count_prompts(), 0);
}

// One request serves both purposes: with an id it changes that prompt, without one, or with 0, it
// adds a new one.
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
    // ASSERT, as the id is read on the next line and the rest of the test works with it.
    ASSERT_TRUE(created["id"].is_number_integer());
    const std::int64_t id = created["id"].get<std::int64_t>();
    EXPECT_EQ(created["oid"], 1);
    EXPECT_EQ(created["name"], "spaced");
    // The id was sent twice and is kept once.
    EXPECT_EQ(created["datasource_ids"], Json::array({mine}));
    EXPECT_EQ(created["datasource_names"], Json::array({"mine"}));
    EXPECT_NE(created["create_time"], "2000-01-01T00:00:00");
    // Remembered before the update, to be compared with the row afterwards.
    const auto created_time = this->stored(id)->create_time.get();

    const Json no_id =
        this->create(this->admin_, {{"type", "ANALYSIS"}, {"name", "second"}, {"prompt", "p"}});
    EXPECT_NE(no_id["id"], created["id"]);

    // The type may change along with the texts. specific_ds is left out and falls back to false,
    // which empties the list stored earlier.
    const Json updated = this->create(
        this->admin_,
        {{"id", id}, {"oid", 2}, {"type", "PREDICT_DATA"}, {"name", "renamed"}, {"prompt", "changed"}});
    EXPECT_EQ(updated["id"], id);
    EXPECT_EQ(updated["type"], "PREDICT_DATA");
    EXPECT_EQ(updated["specific_ds"], false);
    EXPECT_EQ(updated["datasource_ids"], Json::array()) << "a prompt for all data sources keeps no list";
    const auto row = this->stored(id);
    // The update sent workspace 2 as well; the row stays in 1.
    EXPECT_EQ(**row->oid, 1);
    EXPECT_EQ(**row->prompt, "changed");
    EXPECT_EQ(*row->create_time, created_time) << "an update keeps the creation time";
    // Two creations and one update: the update must not have added a third row.
    EXPECT_EQ(this->count_prompts(), 2);

    // Another workspace's prompt, or none, is not found; another workspace's data source does not count.
    for (const std::int64_t foreign : {id, std::int64_t{987654}}) {
        // An id of the other workspace and an id that exists nowhere get the same status and the
        // same wording.
        auto r =
            this->put(this->other_, {{"id", foreign}, {"type", "ANALYSIS"}, {"name", "x"}, {"prompt", "y"}});
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(r.json()["detail"], "Prompt " + std::to_string(foreign) + " does not exist");
    }
    // One valid id does not save the request: it is refused as a whole, and the message names only
    // the id that was not found.
    auto r = this->put(this->admin_, {{"type", "ANALYSIS"},
                                      {"name", "x"},
                                      {"prompt", "y"},
                                      {"specific_ds", true},
                                      {"datasource_ids", {mine, theirs}}});
    ASSERT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json()["detail"][0]["msg"], "Data source not found: " + std::to_string(theirs));
    // Neither the other user's attempt nor the refused request has changed the row since its
    // update.
    EXPECT_EQ(**this->stored(id)->name, "renamed");
}

TYPED_TEST_P(VelmarkSuite, NamesAreUniquePerWorkspaceAndTypeAndLimitedTo255Characters) {
    this->create_named(this->admin_, "shared", "ANALYSIS");
    // The name is trimmed before it is compared, so the blanks do not get round the rule, and the
    // message shows the trimmed form.
    auto again =
        this->put(this->admin_, {{"type", "ANALYSIS"}, {"name", " shared "}, {"prompt", "p"}}, "zh-CN");
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(again.json()["detail"], "名称为 shared 的提示词已存在");
    // Both calls expect 200: the same name is free under another type and in another workspace.
    this->create_named(this->admin_, "shared", "PREDICT_DATA");
    this->create_named(this->other_, "shared", "ANALYSIS");
    const Json other = this->create_named(this->admin_, "other", "ANALYSIS");
    // An update is held to the same rule: a prompt cannot take the name of another one of its
    // type.
    auto rename = this->put(this->admin_,
                            {{"id", other["id"]}, {"type", "ANALYSIS"}, {"name", "shared"}, {"prompt", "p"}});
    EXPECT_EQ(rename.status, 400) << rename.body;

    // 255 of these characters are 765 bytes in UTF-8, so the limit must count characters; a limit
    // in bytes would refuse the name.
    std::string longest;
    for (int i = 0; i < 255; ++i)
        longest += "名";
    this->create_named(this->admin_, longest);
    auto too_long =
        this->put(this->admin_, {{"type", "GENERATE_SQL"}, {"name", longest + "名"}, {"prompt", "p"}});
    // A name too long is a faulty request (422), while a name already taken is 400.
    EXPECT_EQ(too_long.status, 422) << too_long.body;
    // Three prompts named "shared", then "other" and the longest name; the refused ones add
    // nothing.
    EXPECT_EQ(this->count_prompts(), 5);
}

TYPED_TEST_P(VelmarkSuite, DeleteTouchesOnlyTheWorkspacesListedPrompts) {
    const auto a = this->create_named(this->admin_, "a")["id"];
    const auto b = this->create_named(this->admin_, "b")["id"];
    const auto foreign = this->create_named(this->other_, "f")["id"];

    // An empty list is a valid request that deletes nothing; it must not be read as "delete all".
    auto r = this->del(this->admin_, Json::array());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(this->count_prompts(), 3);

    // One id to delete, one of another workspace and one that does not exist. The last two are
    // passed over without an error, so a success does not mean that every listed prompt was
    // deleted.
    r = this->del(this->admin_, {a, foreign, 424242});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "null");
    EXPECT_FALSE(this->stored(a.template get<std::int64_t>()));
    EXPECT_TRUE(this->stored(b.template get<std::int64_t>()));
    EXPECT_TRUE(this->stored(foreign.template get<std::int64_t>())) << "another workspace's prompt stays";
}

TYPED_TEST_P(VelmarkSuite, ExportWritesTextCellsInTheImportLayout) {
    const auto sales = this->add_datasource("sales");
    const auto crm = this->add_datasource("crm");
    // Written as a number, the name would lose its leading zeros and become 123; written as a
    // formula, the text would come back as a result or not at all.
    this->create(this->admin_, {{"type", "GENERATE_SQL"}, {"name", "00123"}, {"prompt", "=1+2"}});
    this->create(this->admin_, {{"type", "GENERATE_SQL"},
                                {"name", "two sources"},
                                {"prompt", "p"},
                                {"specific_ds", true},
                                {"datasource_ids", {sales, crm}}});
    this->create(this->admin_, {{"type", "GENERATE_SQL"}, {"name", "filter me"}, {"prompt", "q"}});
    this->create(this->other_, {{"type", "GENERATE_SQL"}, {"name", "foreign"}, {"prompt", "x"}});

    auto r = this->download(this->admin_, "/GENERATE_SQL/export");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    // header() gives an empty string here, so this checks that the header is not set.
    EXPECT_EQ(r.header("Content-Disposition"), "") << "no file name is sent";
    // Rows run newest first, the reverse of their creation. The third column joins the data source
    // names with ", " and stays empty when the last one says Y.
    EXPECT_EQ(this->rows_of(r.body),
              (Rows{{"Prompt name", "Prompt content", "Effective data sources", "All data sources"},
                    {"filter me", "q", "", "Y"},
                    {"two sources", "p", "sales, crm", "N"},
                    {"00123", "=1+2", "", "Y"}}))
        << "digits and formulas stay text";

    // The export takes the same name filter as the paging request.
    EXPECT_EQ(this->rows_of(this->download(this->admin_, "/GENERATE_SQL/export?name=filter").body),
              (Rows{{"Prompt name", "Prompt content", "Effective data sources", "All data sources"},
                    {"filter me", "q", "", "Y"}}));
    EXPECT_EQ(this->rows_of(this->download(this->admin_, "/PREDICT_DATA/export", "zh-CN").body),
              (Rows{{"提示词名称", "提示词内容", "生效数据源", "所有数据源"}}))
        << "a type without prompts gives the title row only";
}

TYPED_TEST_P(VelmarkSuite, ExportOrderIsTheListingsWithTimelessPromptsLast) {
    // Ids in creation order; then times set so that the order is not the ids': one without a time, two
    // with the same time (the larger id first), one older.
    std::vector<std::int64_t> ids;
    for (const char* name : {"a", "b", "c", "d", "e"})
        ids.push_back(
            this->create_named(this->admin_, name, "GENERATE_SQL")["id"].template get<std::int64_t>());
    {
        // The times are set in the database because the API ignores a creation time sent by the
        // client.
        db::Session s(db::engine());
        const auto set_time = [&](std::int64_t id, const Json& time) {
            // The time is a bound parameter, so a null Json value is stored as SQL NULL.
            s.execute("UPDATE velmark SET create_time = :t WHERE id = :id", {{"t", time}, {"id", id}});
        };
        set_time(ids[0], "2030-01-01 00:00:00");
        set_time(ids[1], nullptr);
        set_time(ids[2], "2020-01-01 00:00:00");
        set_time(ids[3], "2020-01-01 00:00:00");
        set_time(ids[4], nullptr);
        s.commit();
    }
    Rows expected{{"Prompt name", "Prompt content", "Effective data sources", "All data sources"}};
    // a has the latest time. c and d share theirs, so d with the larger id comes first; b and e
    // have none and follow last, e before b. The databases differ by default here: sorting
    // downwards, PostgreSQL puts NULLs first and SQLite puts them last.
    for (const char* name : {"a", "d", "c", "e", "b"})
        expected.push_back({name, std::string("text of ") + name, "", "Y"});
    EXPECT_EQ(this->rows_of(this->download(this->admin_, "/GENERATE_SQL/export").body), expected);
    // The page lists them alike.
    EXPECT_EQ(this->names_of(this->page(this->admin_, "GENERATE_SQL", "1", "20").json()),
              (std::vector<std::string>{"a", "d", "c", "e", "b"}));
}

TYPED_TEST_P(VelmarkSuite, TemplateHasTranslatedTitlesAndTwoExampleRows) {
    const auto en = this->rows_of(this->download(this->admin_, "/template").body);
    // The title row and two examples; ASSERT, because the rows are indexed below.
    ASSERT_EQ(en.size(), 3u);
    EXPECT_EQ(en[0],
              (std::vector<std::string>{
                  "Prompt name (required)", "Prompt content (required)",
                  "Effective data sources (data source names separated by commas; only when not for all "
                  "data sources)",
                  "All data sources (Y/N)"}));
    EXPECT_EQ(en[1][2], "Sales, Finance");
    EXPECT_EQ(en[1][3], "N");
    // The empty third cell is still there: a row is as wide as its sheet, so column 3 can be read.
    EXPECT_EQ(en[2].size(), 4u);
    EXPECT_EQ(en[2][2], "");
    EXPECT_EQ(en[2][3], "Y");
    const auto zh = this->rows_of(this->download(this->admin_, "/template", "zh-CN").body);
    ASSERT_EQ(zh.size(), 3u);
    EXPECT_EQ(zh[0][0], "提示词名称（必填）");
    // The example rows are translated too, not just the titles.
    EXPECT_EQ(zh[1][0], "财年");
    EXPECT_EQ(zh[2][0], "通俗回答");
}

// Runs one mixed upload through both file formats. The counts, the error rows and the stored
// prompts must come out the same for each.
TYPED_TEST_P(VelmarkSuite, ImportStoresFailsAndSkipsDuplicatesFromXlsxAndXls) {
    const auto sales = this->add_datasource("sales");
    this->add_datasource("nowhere", 2);  // another workspace's data source is not found either
    // Each file goes to a type of its own, so the prompts stored in the first round are no
    // duplicates in the second.
    for (const auto& [file, type] : std::vector<std::pair<std::string, std::string>>{
             {"prompts.xlsx", "GENERATE_SQL"}, {"prompts.xls", "ANALYSIS"}}) {
        SCOPED_TRACE(file);
        // Stored before the upload, so that the file's row of the same name meets an existing
        // prompt.
        this->create_named(this->admin_, "stored already", type);
        const std::string content = this->fixture(file);
        LogCapture log;
        auto r = this->upload(this->admin_, type, file, content);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_FALSE(log.contains("zendra_vantel.velmark")) << "the import logs nothing of its own";
        const Json answer = r.json();
        std::vector<std::string> keys;
        for (const auto& [k, v] : answer.items())
            keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"success_count", "failed_count", "duplicate_count",
                                                  "original_count", "error_excel_filename"}));
        // Every row falls into exactly one group: 3 + 3 + 2 = 8. A duplicate is not a failure and
        // does not appear in the error workbook.
        EXPECT_EQ(answer["success_count"], 3);
        EXPECT_EQ(answer["failed_count"], 3);
        EXPECT_EQ(answer["duplicate_count"], 2);
        EXPECT_EQ(answer["original_count"], 8);

        // The saved copy is the upload, byte for byte; the error workbook lies beside it.
        const std::string stem = file.substr(0, file.find('.'));
        const std::string error_name = answer["error_excel_filename"].template get<std::string>();
        EXPECT_TRUE(this->tagged(error_name, stem, "_error.xlsx")) << error_name;
        // Cutting "_error.xlsx" off leaves the stem and the tag, to which the upload's own
        // extension is added. The error workbook is .xlsx even when the upload was .xls.
        const std::string copy = error_name.substr(0, error_name.size() - std::string("_error.xlsx").size()) +
                                 file.substr(file.find('.'));
        EXPECT_EQ(this->slurp(this->excel_dir() / copy), content);
        // Failed rows keep their cells and their order, with a fifth column for the reason. A row
        // with several faults lists them all, joined by "; ", and an unknown data source is named
        // without the valid ones beside it.
        EXPECT_EQ(
            this->rows_of(this->slurp(this->excel_dir() / error_name)),
            (Rows{{"Prompt name", "Prompt content", "Effective data sources", "All data sources",
                   "Error information"},
                  {"bad ds", "p", "sales, nowhere", "N", "Data source not found: nowhere"},
                  {"", "no name", "", "Y", "The prompt name is required"},
                  {"", "", "", "N",
                   "The prompt name is required; The prompt content is required; Choose at least one data "
                   "source, or let the prompt apply to all data sources"}}));

        const Json page = this->page(this->admin_, type, "1", "20").json();
        // Keyed by name, so the checks do not depend on the listing's order. Looking up a missing
        // name yields null, and its comparison then fails.
        std::map<std::string, Json> stored;
        for (const auto& row : page["data"])
            stored[row["name"].template get<std::string>()] = row;
        // The three imported prompts and the one stored before.
        ASSERT_EQ(stored.size(), 4u) << page.dump();
        EXPECT_EQ(stored["ok one"]["prompt"], "prompt one");
        EXPECT_EQ(stored["ok one"]["specific_ds"], true);
        EXPECT_EQ(stored["ok one"]["datasource_ids"], Json::array({sales}));
        EXPECT_EQ(stored["all two"]["specific_ds"], false);
        // Cells that look like formulas are stored as the text they show.
        EXPECT_EQ(stored["=1+2"]["prompt"], "=SUM(A1:A3)");
        EXPECT_EQ(stored["stored already"]["prompt"], "text of stored already")
            << "a duplicate changes nothing";
        // Stored names are read whole while the workspace holds few more than the upload names, else looked
        // up by the upload's names: the second file meets a workspace of many more.
        for (int i = 0; i < 20 && type == "GENERATE_SQL"; ++i)
            this->create_named(this->admin_, "filler " + std::to_string(i), "PREDICT_DATA");
    }
}

TYPED_TEST_P(VelmarkSuite, ImportChecksTheFileNameAndKeepsCopiesInTheExcelFolder) {
    // The content is a valid workbook each time, so the name alone decides. The second name has no
    // dot, and in the third the last extension counts.
    for (const std::string name : {"prompts.csv", "promptsxlsx", "prompts.xlsx.exe"}) {
        auto r = this->upload(this->admin_, "ANALYSIS", name, this->fixture("prompts.xlsx"));
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.json()["detail"], "Only support .xlsx/.xls") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(this->excel_dir())) << "nothing created for a refused file";

    const std::string ok = this->workbook({{"n1", "p", "", "y"}});
    // Its only row lacks a name, so the row is refused and an error workbook is written, whose
    // name the answer then reveals.
    const std::string failing = this->workbook({{"", "p", "", "y"}});
    struct Case {
        std::string sent;
        std::string stem;  // the saved copy: stem, "_", the random tag, extension
        std::string extension;
    };
    for (const auto& c : std::vector<Case>{{"Prompts.XLSX", "Prompts", ".XLSX"},
                                           {"sub/my.prompts.xlsx", "my", ".xlsx"},
                                           {"..\\..\\C:evil.xlsx", "evil", ".xlsx"},
                                           {".xlsx", "", ".xlsx"},
                                           {"a\tb\x01.xlsx", "ab", ".xlsx"}}) {
        const auto before = this->files_in_excel_dir();
        auto r = this->upload(this->admin_, "ANALYSIS", c.sent, failing);
        ASSERT_EQ(r.status, 200) << c.sent << ": " << r.body;
        auto after = this->files_in_excel_dir();
        std::vector<std::string> added;
        // What the upload added is the difference of the two listings; with a random tag in each
        // name, the files cannot be looked up directly.
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(added));
        ASSERT_EQ(added.size(), 2u)
            << c.sent;  // the copy and its error workbook, both directly in the folder
        const std::string error_name = r.json()["error_excel_filename"].template get<std::string>();
        EXPECT_NE(std::find(added.begin(), added.end(), error_name), added.end());
        const std::string copy = added[0] == error_name ? added[1] : added[0];
        // The extension keeps the case in which it was sent: ".XLSX" is not turned into lower
        // case.
        EXPECT_TRUE(this->tagged(copy, c.stem, c.extension)) << c.sent << " saved as " << copy;
        // Copy and error workbook carry the same tag, which ties the two together.
        EXPECT_EQ(error_name, copy.substr(0, copy.rfind('.')) + "_error.xlsx");
    }
    auto r = this->upload(this->admin_, "ANALYSIS", "clean.xlsx", ok);
    EXPECT_EQ(r.json()["error_excel_filename"], nullptr) << "no error workbook without rejected rows";
    EXPECT_EQ(r.json()["success_count"], 1);
}

TYPED_TEST_P(VelmarkSuite, ImportOfANarrowSheetOrABrokenFileStoresNothing) {
    auto narrow = this->upload(this->admin_, "ANALYSIS", "narrow.xlsx", this->fixture("narrow.xlsx"));
    EXPECT_EQ(narrow.status, 500) << narrow.body;
    auto corrupt = this->upload(this->admin_, "ANALYSIS", "corrupt.xlsx", "name,prompt\nnot,a workbook\n");
    EXPECT_EQ(corrupt.status, 500) << corrupt.body;
    auto truncated = this->fixture("prompts.xlsx");
    // A ZIP archive has its directory at the end, so half a file has lost it.
    truncated.resize(truncated.size() / 2);
    EXPECT_EQ(this->upload(this->admin_, "ANALYSIS", "half.xlsx", truncated).status, 500);
    // An .xls that makes the parser crash: the server answers 500, logs the saved copy's name and why, and
    // keeps serving.
    auto crashing = this->fixture("prompts.xls");
    // The offset fits the bytes of this very fixture: if prompts.xls is replaced, a new place has
    // to be found.
    crashing[2680] = 0x57;
    LogCapture log;
    EXPECT_EQ(this->upload(this->admin_, "ANALYSIS", "crash.xls", crashing).status, 500);
    const std::string logged = log.wait_for("not a readable .xls workbook");
    // The log names the saved copy, stem and tag, and not "crash.xls" as it was sent.
    EXPECT_NE(logged.find("/crash_"), std::string::npos) << logged;
    // Killed by the fault, the reader is reported with its signal. A sanitizer catches the fault
    // itself and ends the process with an exit status, hence the second wording.
    EXPECT_TRUE(logged.find("the reader stopped on signal") != std::string::npos ||
                logged.find("the reader failed with exit status") != std::string::npos)  // sanitizer builds
        << logged;
    EXPECT_EQ(this->count_prompts(), 0);
    // One copy for each of the four failed uploads and no error workbook, as none of them got as
    // far as judging single rows.
    EXPECT_EQ(this->files_in_excel_dir().size(), 4u) << "the saved copies stay";
    // The undamaged file is accepted afterwards, which shows the server has outlived the crash.
    EXPECT_EQ(this->upload(this->admin_, "ANALYSIS", "prompts.xls", this->fixture("prompts.xls")).status,
              200);
}

TYPED_TEST_P(VelmarkSuite, ExportThenImportKeepsEveryPrompt) {
    // Braces evaluate from left to right, so sales is created before crm.
    const Json both = {this->add_datasource("sales"), this->add_datasource("crm")};
    std::vector<Json> sent;
    for (int i = 0; i < 30; ++i) {
        // The texts are picked to strain the round trip: five prompts look like formulas (0, 7,
        // 14, 21 and 28), the others have a line break and non-ASCII characters, and every third
        // one names two data sources.
        Json body = {
            {"type", "PREDICT_DATA"},
            {"name", std::string("prompt ").append(std::to_string(i))},
            {"prompt", i % 7 == 0 ? std::string("=A").append(std::to_string(i)) : "line one\nline two 提示"}};
        if (i % 3 == 0) {
            body["specific_ds"] = true;
            body["datasource_ids"] = both;
        }
        sent.push_back(body);
        this->create(this->admin_, body);
    }
    // Leaves out id and creation time, which a new import assigns afresh, and uses a set, so the
    // order does not matter either.
    auto summary = [&] {
        std::set<std::string> out;
        const Json listed = this->page(this->admin_, "PREDICT_DATA", "1", "100").json();
        for (const auto& row : listed["data"]) {
            out.insert(row["name"].template get<std::string>() + "|" +
                       row["prompt"].template get<std::string>() + "|" + row["specific_ds"].dump() + "|" +
                       row["datasource_names"].dump());
        }
        return out;
    };
    const auto before = summary();
    // Makes sure the comparison below covers all thirty and not two empty sets.
    ASSERT_EQ(before.size(), 30u);
    const std::string exported = this->download(this->admin_, "/PREDICT_DATA/export").body;
    Json ids = Json::array();
    const Json listed = this->page(this->admin_, "PREDICT_DATA", "1", "100").json();
    for (const auto& row : listed["data"])
        ids.push_back(row["id"]);
    // The originals have to go first; otherwise each imported row would count as a duplicate and
    // nothing would be stored.
    ASSERT_EQ(this->del(this->admin_, ids).status, 200);
    auto r = this->upload(this->admin_, "PREDICT_DATA", "export.xlsx", exported);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["success_count"], 30);
    EXPECT_EQ(summary(), before);
}

TYPED_TEST_P(VelmarkSuite, LongTextsAreRefusedWhereTheyEnterAndEveryStoredPromptExports) {
    // Both ways in must give this same reason: the PUT request and the import's error column.
    constexpr const char* kReason = "longer than a workbook cell holds (32,767 characters)";
    // 32,767 characters of three bytes each make 98,301 bytes, so this only passes if the bound
    // counts characters.
    std::string longest;
    for (int i = 0; i < 32767; ++i)
        longest += "长";
    this->create(this->admin_, {{"type", "ANALYSIS"}, {"name", "longest"}, {"prompt", longest}});
    auto refused =
        this->put(this->admin_, {{"type", "ANALYSIS"}, {"name", "over"}, {"prompt", longest + "x"}});
    // The answer may repeat the long text, so the message prints only its beginning.
    EXPECT_EQ(refused.status, 422) << refused.body.substr(0, 300);
    EXPECT_NE(refused.body.find(kReason), std::string::npos) << refused.body.substr(0, 300);
    // Characters XML cannot hold are stored as sent.
    const std::string odd = "U+FFFE \xEF\xBF\xBE, U+FFFF \xEF\xBF\xBF, CR \r, SOH \x01, literal _x0041_";
    // Each part is a trap for a workbook: XML cannot hold U+FFFE, U+FFFF or SOH, a parser turns a
    // bare CR into a line feed, and _x0041_ is itself the workbook's escape for "A", so the
    // literal has to be escaped to survive.
    this->create(this->admin_, {{"type", "ANALYSIS"}, {"name", "odd"}, {"prompt", odd}});

    // An import row with a text over the bound fails with that reason; its error workbook holds what a cell
    // can of it.
    const auto inline_row = [](int number, const std::vector<std::string>& cells) {
        // Writes the sheet's XML by hand with inline strings. The cell texts are not escaped, so
        // they must hold no markup, and the column letter counts up from 'A', which works for 26
        // columns.
        std::string row = "<row r=\"" + std::to_string(number) + "\">";
        for (std::size_t c = 0; c < cells.size(); ++c)
            row += "<c r=\"" + std::string(1, static_cast<char>('A' + c)) + std::to_string(number) +
                   "\" t=\"inlineStr\"><is><t>" + cells[c] + "</t></is></c>";
        return row + "</row>";
    };
    const std::string upload = sheet_package(inline_row(1, {"name", "prompt", "ds", "all"}) +
                                             inline_row(2, {"fits", "short", "", "y"}) +
                                             inline_row(3, {"over", longest + "x", "", "y"}));
    auto r = this->upload(this->admin_, "ANALYSIS", "long.xlsx", upload);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["success_count"], 1);
    EXPECT_EQ(r.json()["failed_count"], 1);
    const Rows errors = this->rows_of(
        this->slurp(this->excel_dir() / r.json()["error_excel_filename"].template get<std::string>()));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1][0], "over");
    // Exactly the added "x" is cut off. EXPECT_TRUE with == keeps a failure from printing both
    // texts of 98,301 bytes.
    EXPECT_TRUE(errors[1][1] == longest) << "cut to what a cell holds: " << errors[1][1].size() << " bytes";
    EXPECT_EQ(errors[1][4], kReason);

    // The export of the type opens and gives every prompt back exactly; imported again, it stores them
    // unchanged.
    auto prompts = [&] {
        std::map<std::string, std::string> out;
        const Json listed = this->page(this->admin_, "ANALYSIS", "1", "10").json();
        for (const auto& row : listed["data"])
            out[row["name"].template get<std::string>()] = row["prompt"].template get<std::string>();
        return out;
    };
    const auto before = prompts();
    // Neither attempt to store "over" has left a prompt behind.
    ASSERT_EQ(before,
              (std::map<std::string, std::string>{{"fits", "short"}, {"longest", longest}, {"odd", odd}}));
    auto exported = this->download(this->admin_, "/ANALYSIS/export");
    ASSERT_EQ(exported.status, 200);
    std::map<std::string, std::string> in_workbook;
    // at() throws if a row has fewer than two cells, so a malformed export fails the test instead
    // of reading past the row.
    for (const auto& row : this->rows_of(exported.body))
        in_workbook[row.at(0)] = row.at(1);
    // The title row was collected like any other and has to go before the comparison.
    in_workbook.erase("Prompt name");
    EXPECT_TRUE(in_workbook == before) << in_workbook.size() << " rows";
    Json ids = Json::array();
    const Json listed = this->page(this->admin_, "ANALYSIS", "1", "10").json();
    for (const auto& row : listed["data"])
        ids.push_back(row["id"]);
    ASSERT_EQ(this->del(this->admin_, ids).status, 200);
    auto again = this->upload(this->admin_, "ANALYSIS", "export.xlsx", exported.body);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["success_count"], 3);
    EXPECT_TRUE(prompts() == before);
}

TYPED_TEST_P(VelmarkSuite, ImportIsAllOrNothingAndReleasesItsSession) {
    // A row the database refuses, in a later statement of the batch than the first rows.
    if (db::engine().backend() == db::Backend::sqlite) {
        db::Session s(db::engine());
        // The refusal sits in the database, so the row passes the application's own checks and
        // fails only when it is inserted.
        s.execute(
            "CREATE TRIGGER refuse_boom BEFORE INSERT ON velmark WHEN NEW.name = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
        s.commit();
    } else {
        db::Session s(db::engine());
        // PostgreSQL triggers call a function, so this takes two statements where SQLite takes
        // one.
        s.execute(
            "CREATE FUNCTION refuse_boom() RETURNS trigger AS $$ BEGIN IF NEW.name = 'boom' THEN "
            "RAISE EXCEPTION 'boom refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        s.execute(
            "CREATE TRIGGER refuse_boom BEFORE INSERT ON velmark FOR EACH ROW EXECUTE FUNCTION "
            "refuse_boom()");
        s.commit();
    }
    // "boom" stands behind 1500 good rows: if earlier rows were committed on their own, the count
    // below would show them.
    Rows rows;
    for (int i = 0; i < 1500; ++i)
        rows.push_back({std::string("row ").append(std::to_string(i)), "p", "", "y"});
    rows.push_back({"boom", "p", "", "y"});
    rows.push_back(
        {"", "a row refused: its error workbook is written before the prompts are stored", "", ""});
    auto r = this->upload(this->admin_, "ANALYSIS", "boom.xlsx", this->workbook(rows));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(this->count_prompts(), 0) << "nothing of the batch stays";
    // The error workbook already written for the nameless row has to be removed again when storing
    // fails, since no answer ever names it.
    EXPECT_EQ(this->files_in_excel_dir().size(), 1u) << "the saved copy only, no error workbook";

    // An error workbook that cannot be written stores nothing either.
    {
        // Calls the import's storing step directly, as the function that writes the error workbook
        // can then be replaced by one that fails.
        db::Session s(db::engine());
        std::vector<VelmarkInfo> items(2);
        for (auto& item : items) {
            item.type = VelmarkTypeEnum::ANALYSIS;
            item.prompt = std::string("p");
            item.specific_ds = false;
        }
        // One valid item and one whose name is blank after trimming, so exactly one record reaches
        // the callback.
        items[0].name = std::string("fine");
        items[1].name = std::string("  ");
        const auto full_disk = [](const std::vector<curd::velmark::FailedRecord>& failed) {
            EXPECT_EQ(failed.size(), 1u);
            throw std::runtime_error("no space left");
        };
        // The callback's exception has to come through unchanged; the session then ends without a
        // commit, and the valid item must not stay either.
        EXPECT_THROW(curd::velmark::batch_create_velmark(s, items, 1, i18n::Translator("en"), full_disk),
                     std::runtime_error);
    }
    EXPECT_EQ(this->count_prompts(), 0);
    // No transaction of the import is left open: another write goes through at once.
    const auto start = std::chrono::steady_clock::now();
    this->create_named(this->admin_, "after");
    // SQLite lets one writer in at a time, so a transaction left open would make this write wait
    // or fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(this->count_prompts(), 1);
}

// Checking for existing names and inserting the new ones must act as one step: if two imports both
// found a name free, it would be stored twice or one import would fail.
TYPED_TEST_P(VelmarkSuite, ConcurrentImportsOfTheSameNamesStoreEachNameOnce) {
    Rows rows;
    for (int i = 0; i < 300; ++i)
        rows.push_back({std::string("same ").append(std::to_string(i)), "p", "", "y"});
    const std::string book = this->workbook(rows);
    constexpr int kImports = 3;
    // Sized before the threads start: each writes only its own element, so no lock is needed and
    // nothing is reallocated.
    std::vector<Json> answers(kImports);
    std::vector<std::thread> threads;
    for (int t = 0; t < kImports; ++t) {
        // `t` is captured by value, because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            auto r = this->upload(this->admin_, "ANALYSIS", "same.xlsx", book);
            // A failed request keeps its status and body here, and the main thread prints them
            // through the ASSERT below.
            answers[static_cast<std::size_t>(t)] =
                r.status == 200 ? r.json() : Json{{"status", r.status}, {"body", r.body}};
        });
    }
    // The answers may be read only once all threads have ended.
    for (auto& th : threads)
        th.join();
    std::int64_t success = 0;
    std::int64_t duplicate = 0;
    for (const auto& a : answers) {
        ASSERT_TRUE(a.contains("success_count")) << a.dump();
        success += a["success_count"].template get<std::int64_t>();
        duplicate += a["duplicate_count"].template get<std::int64_t>();
    }
    // How the 300 names are shared out among the imports is left open; only the sum is fixed. Of
    // 900 rows sent, the other 600 must be duplicates.
    EXPECT_EQ(success, 300);
    EXPECT_EQ(duplicate, 300 * (kImports - 1));
    EXPECT_EQ(this->count_prompts(), 300);
}

TYPED_TEST_P(VelmarkSuite, AnUploadThatCannotBeSavedWholeFailsAndLeavesNoCopy) {
    // The file-size limit stands in for a full disk: the write past it fails (EFBIG) instead of the process
    // being signalled.
    struct sigaction ignore {};
    // Without this, crossing the limit would raise SIGXFSZ, whose default action ends the process.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_action {};
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // At more than 256 KiB the upload is well beyond the limit of 64 KiB, so saving breaks off
    // partway.
    const std::string big = this->fixture("prompts.xlsx") + std::string(256 * 1024, 'x');
    rlimit small = old_limit;
    // Only the soft limit is lowered: an unprivileged process may raise it again up to the hard
    // one, but could not undo a lower hard limit.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Limit and signal setting hold for the whole process, so nothing between here and their
    // restoration may return early, or later tests would run under them.
    auto r = this->upload(this->admin_, "ANALYSIS", "big.xlsx", big);
    // The limit goes back before the signal setting; the other way round, a large write in between
    // could end the process. The checks come after both.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(this->files_in_excel_dir().empty()) << "no truncated copy";
    EXPECT_EQ(this->count_prompts(), 0);
}

// A new TYPED_TEST_P has to be added to this list: GoogleTest stops the run with an error for one
// that is defined but not listed, and a listed name without a test does not compile.
REGISTER_TYPED_TEST_SUITE_P(
    VelmarkSuite, PagingAnswersFiveKeysNewestFirstWithinTheWorkspace, NameAndDataSourceFiltersMatchLiterally,
    MalformedRequestsAre422, CreateOrUpdateByIdWithinTheWorkspace,
    NamesAreUniquePerWorkspaceAndTypeAndLimitedTo255Characters, DeleteTouchesOnlyTheWorkspacesListedPrompts,
    ExportWritesTextCellsInTheImportLayout, ExportOrderIsTheListingsWithTimelessPromptsLast,
    TemplateHasTranslatedTitlesAndTwoExampleRows, ImportStoresFailsAndSkipsDuplicatesFromXlsxAndXls,
    ImportChecksTheFileNameAndKeepsCopiesInTheExcelFolder, ImportOfANarrowSheetOrABrokenFileStoresNothing,
    ExportThenImportKeepsEveryPrompt, LongTextsAreRefusedWhereTheyEnterAndEveryStoredPromptExports,
    ImportIsAllOrNothingAndReleasesItsSession, ConcurrentImportsOfTheSameNamesStoreEachNameOnce,
    AnUploadThatCannotBeSavedWholeFailsAndLeavesNoCopy);

}  // namespace zendra::testing::velmark_api
