#pragma once

// The appearance API over HTTP (save with images, the settings, the pictures), shared by both backends:
// instantiated on SQLite by the unit tests and on a real PostgreSQL by the integration tests.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/served_app.hpp"
#include "support/test_server.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra_vantel/config/model.hpp"
#include "zendra_vantel/config/tembrel.hpp"

namespace zendra::testing::appearance {

namespace config = common::core::config;
namespace db = common::core::db;
namespace fs = std::filesystem;
using zendra_vantel::config::model::SysArgModel;

constexpr const char* kBase = "/api/v1/system/appearance";

// Bytes that a line-by-line or text reading would mangle: NULs, CR LF, lone LFs, high bytes, and more than
// one 64 KiB piece.
inline std::string binary_picture(std::size_t size) {
    std::string out = "\x89PNG\r\n\x1a\n";
    for (std::size_t i = 0; out.size() < size; ++i)
        out.push_back(static_cast<char>((i * 7919) % 251));
    return out;
}

inline FormPart data_part(const std::string& json_text) {
    return FormPart{"data", json_text, "", ""};
}
inline FormPart file_part(const std::string& filename, const std::string& content,
                          const std::string& type = "application/octet-stream") {
    return FormPart{"files", content, filename, type};
}

template <class Backend>
class AppearanceSuite : public ServedAppTest<Backend> {
  protected:
    void SetUp() override {
        ServedAppTest<Backend>::SetUp();
        admin_ = this->token_of("admin", this->kAdminPassword);
    }

    HttpResult save(const std::vector<FormPart>& parts, const std::string& token) {
        HttpClient c(this->port());
        if (!token.empty()) c.set_bearer(token);
        return c.post_multipart(kBase, parts);
    }
    HttpResult save(const std::vector<FormPart>& parts) { return save(parts, admin_); }
    void saved(const std::vector<FormPart>& parts) {
        auto r = save(parts);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "null");
    }
    Json ui() {
        HttpClient c(this->port());  // no token: the login page reads it
        auto r = c.get(std::string(kBase) + "/ui");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json() : Json::array();
    }
    // The ui item of one argument name.
    Json item(const std::string& name) {
        for (const auto& i : ui()) {
            if (i["pkey"] == name) return i;
        }
        return nullptr;
    }
    HttpResult picture(const std::string& id) {
        HttpClient c(this->port());
        return c.get(std::string(kBase) + "/picture/" + id);
    }
    static fs::path upload_dir() { return config::settings().UPLOAD_DIR; }
    static std::set<std::string> stored_files() {
        std::set<std::string> out;
        if (!fs::exists(upload_dir())) return out;
        for (const auto& e : fs::directory_iterator(upload_dir()))
            out.insert(e.path().filename().string());
        return out;
    }
    // Every stored row as (pkey, pval, ptype, sort_no), by id.
    static Json rows() {
        db::Session s(db::engine());
        Json out = Json::array();
        for (const auto& r : s.select<SysArgModel>().order_by(db::asc(&SysArgModel::id)).all())
            out.push_back(
                Json::array({Json(*r->pkey), r->pval->has_value() ? Json(**r->pval) : Json(),
                             r->ptype->has_value() ? Json(**r->ptype) : Json(), Json(*r->sort_no)}));
        return out;
    }
    static void add_row(const std::string& pkey, const std::string& pval, const std::string& ptype = "",
                        int sort_no = 0) {
        db::Session s(db::engine());
        SysArgModel row;
        row.pkey = pkey;
        row.pval = pval;
        if (!ptype.empty()) row.ptype = ptype;
        row.sort_no = sort_no;
        s.add(std::move(row));
        s.commit();
    }
    static void expect_picture_headers(const HttpResult& r) {
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("Content-Security-Policy"), zendra_vantel::config::tembrel::PICTURE_CSP);
    }

    std::string admin_;
};

TYPED_TEST_SUITE_P(AppearanceSuite);

TYPED_TEST_P(AppearanceSuite, SavesTextsAndImagesAndServesThemBack) {
    const std::string png = binary_picture(200 * 1024);
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\">\n<rect width=\"1\"/>\n</svg>";
    this->saved({data_part(R"([{"pkey": "name", "pval": "Acme", "sort_no": 2},
                               {"pkey": "web_logo", "ptype": "file", "sort_no": 1},
                               {"pkey": "login_bg", "ptype": "file", "sort_no": 1},
                               {"pkey": "footer", "pval": "© Acme 中文"},
                               {"no_key": "skipped"}])"),
                 file_part("web_logo:logo.png", png, "image/png"),
                 file_part("login_bg:Back Ground.SVG", svg, "image/svg+xml")});

    // Ascending sort_no (footer defaults to 0), ties in the order stored; names without the group prefix.
    Json items = this->ui();
    ASSERT_EQ(items.size(), 4u) << items.dump();
    std::vector<std::string> names;
    for (const auto& i : items)
        names.push_back(i["pkey"]);
    EXPECT_EQ(names, (std::vector<std::string>{"footer", "web_logo", "login_bg", "name"}));
    EXPECT_EQ(items[0]["pval"], "© Acme 中文");
    EXPECT_EQ(items[0]["sort_no"], 0);
    EXPECT_EQ(items[3]["pval"], "Acme");
    EXPECT_EQ(items[1]["ptype"], "file");

    const std::string logo = items[1]["pval"], bg = items[2]["pval"];
    EXPECT_TRUE(logo.ends_with(".png")) << logo;
    EXPECT_TRUE(bg.ends_with(".SVG")) << bg;
    EXPECT_EQ(this->stored_files(), (std::set<std::string>{logo, bg}));
    // The stored keys keep the group name.
    for (const auto& row : this->rows())
        EXPECT_TRUE(row[0].template get<std::string>().starts_with("appearance.")) << row.dump();

    auto got = this->picture(logo);
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == png) << "picture bytes differ (" << got.body.size() << " of " << png.size()
                                 << ")";
    EXPECT_EQ(got.header("Content-Type"), "image/jpeg") << "PNG files are served as image/jpeg";
    this->expect_picture_headers(got);

    got = this->picture(bg);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, svg);
    EXPECT_EQ(got.header("Content-Type"), "image/svg+xml") << "an id ending in .SVG is an SVG";
    this->expect_picture_headers(got);
}

TYPED_TEST_P(AppearanceSuite, UiRemovesEveryGroupPrefixAndMatchesTheBarePrefix) {
    this->add_row("appearance.appearance.web_logo", "x", "", 1);
    this->add_row("appearanceX", "bare prefix");
    this->add_row("other.title", "not in the group");
    this->add_row("appearance.empty", "");

    Json items = this->ui();
    ASSERT_EQ(items.size(), 3u) << items.dump();
    EXPECT_EQ(items[0]["pkey"], "appearanceX");
    EXPECT_EQ(items[1]["pkey"], "empty");
    EXPECT_EQ(items[2]["pkey"], "web_logo");
    EXPECT_EQ(items[2]["pval"], "x");
    // Reading changes nothing stored.
    EXPECT_EQ(this->rows()[0][0], "appearance.appearance.web_logo");
}

TYPED_TEST_P(AppearanceSuite, LoginBackgroundTypesAndSizeAreChecked) {
    this->saved({data_part(R"([{"pkey": "login_bg", "ptype": "file"}])"),
                 file_part("login_bg:exact.jpg", std::string(5242880, 'j'))});
    const Json before = this->rows();
    const auto files = this->stored_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(this->upload_dir() / *files.begin()), 5242880u);

    struct Case {
        const char* what;
        std::string filename;
        std::size_t size;
    };
    for (const Case& c : {Case{"one byte over the limit", "login_bg:big.jpg", 5242881},
                          Case{"a GIF", "login_bg:anim.gif", 100}, Case{"no extension", "login_bg:jpg", 100},
                          Case{"the default check of web_logo", "web_logo:logo.html", 100}}) {
        auto r = this->save({data_part(R"([{"pkey": "login_bg", "ptype": "file"},
                                           {"pkey": "web_logo", "ptype": "file"}])"),
                             file_part(c.filename, std::string(c.size, 'x'))});
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_EQ(this->rows(), before) << c.what;
        EXPECT_EQ(this->stored_files(), files) << c.what;
    }
    // Upper-case extensions of allowed types pass.
    this->saved({data_part(R"([{"pkey": "login_bg", "ptype": "file"}])"),
                 file_part("login_bg:PHOTO.JPEG", "jpeg bytes")});
    EXPECT_TRUE(this->item("login_bg")["pval"].template get<std::string>().ends_with(".JPEG"));
}

TYPED_TEST_P(AppearanceSuite, BadDataFailsBeforeAnyFileIsStored) {
    this->add_row("appearance.name", "kept");
    const Json before = this->rows();
    const auto logo = file_part("web_logo:logo.png", "png");
    struct Case {
        const char* what;
        std::vector<FormPart> parts;
        int status;
    };
    for (const Case& c :
         {Case{"no data field", {logo}, 500}, Case{"data that is not JSON", {data_part("[{"), logo}, 500},
          Case{"data that is no list", {data_part(R"({"pkey": "name"})"), logo}, 500},
          Case{
              "nested too deeply", {data_part(std::string(10000, '[') + std::string(10000, ']')), logo}, 500},
          Case{"a pkey that is no text", {data_part(R"([{"pkey": 5, "pval": "x"}])"), logo}, 422},
          Case{"a sort_no that is no number",
               {data_part(R"([{"pkey": "a", "sort_no": "first"}])"), logo},
               422},
          Case{"a key given a value twice",
               {data_part(R"([{"pkey": "a", "pval": "1"}, {"pkey": "a", "pval": "2"}])"), logo},
               422},
          Case{
              "a file key given twice with an upload for it",
              {data_part(R"([{"pkey": "web_logo", "ptype": "file"}, {"pkey": "web_logo", "ptype": "file"}])"),
               logo},
              422},
          Case{"a value holding a NUL (kept whole or refused alike on every database)",
               {data_part(R"([{"pkey": "a", "pval": "before\u0000after"}])"), logo},
               422},
          Case{"a file name without its flag",
               {data_part(R"([{"pkey": "a", "pval": "1"}])"), file_part("logo.png", "png")},
               500}}) {
        auto r = this->save(c.parts);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(this->rows(), before) << c.what;
        EXPECT_TRUE(this->stored_files().empty()) << c.what;
    }
}

TYPED_TEST_P(AppearanceSuite, SaveWithoutUsableItemsChangesNothing) {
    this->add_row("appearance.name", "kept");
    const Json before = this->rows();
    for (const char* data : {"[]", R"([{"key": "name"}, 3, "pkey", [{"pkey": "x"}]])"}) {
        this->saved({data_part(data), file_part("web_logo:logo.png", "png")});
        EXPECT_EQ(this->rows(), before) << data;
        EXPECT_TRUE(this->stored_files().empty()) << data;
    }
}

TYPED_TEST_P(AppearanceSuite, ImagesStayWhileReferencedAndGoWhenReleased) {
    this->saved({data_part(R"([{"pkey": "web_logo", "ptype": "file", "sort_no": 1},
                               {"pkey": "login_logo", "ptype": "file", "sort_no": 2}])"),
                 file_part("web_logo:a.png", "first"), file_part("login_logo:b.png", "second")});
    const std::string first = this->item("web_logo")["pval"];
    const std::string second = this->item("login_logo")["pval"];

    // /ui's rows sent back unchanged (ids included) keep their images.
    this->saved({data_part(this->ui().dump())});
    EXPECT_EQ(this->item("web_logo")["pval"], first);
    EXPECT_EQ(this->item("login_logo")["pval"], second);
    EXPECT_EQ(this->stored_files(), (std::set<std::string>{first, second}));
    EXPECT_EQ(this->picture(first).body, "first");

    // A new upload replaces the old image, whose file goes.
    this->saved({data_part(R"([{"pkey": "web_logo", "ptype": "file", "sort_no": 1}])"),
                 file_part("web_logo:c.png", "third")});
    const std::string third = this->item("web_logo")["pval"];
    EXPECT_NE(third, first);
    EXPECT_EQ(this->stored_files(), (std::set<std::string>{second, third}));
    auto gone = this->picture(first);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.json()["detail"], "File not found");
    this->expect_picture_headers(gone);

    // An image that another key also refers to stays when one of them lets it go.
    this->saved(
        {data_part(Json::array({{{"pkey", "favicon"}, {"ptype", "file"}, {"pval", second}}}).dump())});
    this->saved({data_part(R"([{"pkey": "login_logo", "ptype": "file", "pval": ""}])")});
    EXPECT_TRUE(this->item("login_logo").is_null()) << "no value: no row";
    EXPECT_EQ(this->stored_files(), (std::set<std::string>{second, third}));

    // Released by its last holder, with another type: the stored type decides.
    this->saved({data_part(R"([{"pkey": "favicon", "pval": "plain text now"}])")});
    EXPECT_EQ(this->stored_files(), (std::set<std::string>{third}));
    EXPECT_EQ(this->item("favicon")["pval"], "plain text now");
}

TYPED_TEST_P(AppearanceSuite, AStaleCopyOfTheSettingsSentBackLosesNoImage) {
    this->saved({data_part(R"([{"pkey": "title", "pval": "Acme"},
                               {"pkey": "web_logo", "ptype": "file", "sort_no": 1}])"),
                 file_part("web_logo:a.png", "first")});
    // A second tab reads the settings, then the first tab saves a new logo.
    Json stale = this->ui();
    this->saved({data_part(R"([{"pkey": "web_logo", "ptype": "file", "sort_no": 1}])"),
                 file_part("web_logo:b.png", "second")});
    const std::string logo = this->item("web_logo")["pval"];

    // The second tab sends its copy back with a new title: the title changes, the logo in use stays.
    for (auto& i : stale) {
        if (i["pkey"] == "title") i["pval"] = "Acme 2";
    }
    this->saved({data_part(stale.dump())});
    EXPECT_EQ(this->item("title")["pval"], "Acme 2");
    EXPECT_EQ(this->item("web_logo")["pval"], logo);
    EXPECT_EQ(this->picture(logo).body, "second");
    EXPECT_EQ(this->stored_files(), std::set<std::string>{logo});

    // The logo removed meanwhile: the stale copy does not bring a dangling one back.
    this->saved({data_part(R"([{"pkey": "web_logo", "ptype": "file"}])")});
    this->saved({data_part(stale.dump())});
    EXPECT_TRUE(this->item("web_logo").is_null()) << this->ui().dump();
    EXPECT_TRUE(this->stored_files().empty());
}

TYPED_TEST_P(AppearanceSuite, UploadsThatNoArgumentKeepsAreRemoved) {
    // A copy without a value besides one with a value does not count as a repeat; the valued copy is stored.
    this->saved({data_part(R"([{"pkey": "dk"}, {"pkey": "dk", "pval": "x"}, {"pkey": "ek", "pval": "y"},
                               {"pkey": "ek", "pval": ""}])")});
    EXPECT_EQ(this->item("dk")["pval"], "x");
    EXPECT_EQ(this->item("ek")["pval"], "y");

    // Two images for one name, and one for a name sent as text: only the image a row names stays.
    this->saved({data_part(R"([{"pkey": "web_logo", "ptype": "file"}, {"pkey": "login_logo", "pval": "t"}])"),
                 file_part("web_logo:a.png", "a"), file_part("web_logo:b.png", "b"),
                 file_part("login_logo:c.png", "c")});
    const std::string logo = this->item("web_logo")["pval"];
    EXPECT_EQ(this->picture(logo).body, "b");
    EXPECT_EQ(this->stored_files(), std::set<std::string>{logo});

    // A save refused at its second image removes the first one it stored.
    auto r = this->save({data_part(R"([{"pkey": "login_logo", "ptype": "file"},
                                       {"pkey": "login_bg", "ptype": "file"}])"),
                         file_part("login_logo:ok.png", "ok"), file_part("login_bg:bad.gif", "gif"),
                         file_part("web_logo:never.png", "never")});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(this->stored_files(), std::set<std::string>{logo});
    EXPECT_EQ(this->item("login_logo")["pval"], "t");
}

TYPED_TEST_P(AppearanceSuite, ConcurrentSavesAllSucceedAndLeaveNoUnusedFile) {
    constexpr int kThreads = 6, kSaves = 8;
    std::atomic<int> ok{0};
    std::vector<std::string> failures;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSaves; ++i) {
                // Built piece by piece: GCC 12 warns wrongly (-Wrestrict) about "t" + std::to_string(t).
                std::string title(1, 't');
                title += std::to_string(t) + "-" + std::to_string(i);
                std::vector<FormPart> parts;
                if (i % 2 == 0) {
                    // A new logo and title.
                    parts = {
                        data_part(Json::array({{{"pkey", "title"}, {"pval", title}},
                                               {{"pkey", "web_logo"}, {"ptype", "file"}, {"sort_no", 1}}})
                                      .dump()),
                        file_part("web_logo:" + title + ".png", title)};
                } else {
                    // What /ui held a moment ago sent back, as a second tab would, with an image that no
                    // argument takes.
                    Json data = Json::array({{{"pkey", "title"}, {"pval", title}}});
                    for (const auto& item : this->ui()) {
                        if (item["pkey"] != "title") data.push_back(item);
                    }
                    parts = {data_part(data.dump()), file_part("login_logo:" + title + ".png", title)};
                }
                auto r = this->save(parts);
                if (r.status == 200) {
                    ++ok;
                } else {
                    std::lock_guard lock(mutex);
                    failures.push_back(std::to_string(r.status) + " " + r.body);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ok.load(), kThreads * kSaves) << (failures.empty() ? "" : failures.front());

    // Every file left is named by a row, and every row's file is there.
    std::set<std::string> named;
    for (const auto& row : this->rows()) {
        if (row[2] == "file") named.insert(row[1].template get<std::string>());
    }
    EXPECT_EQ(this->stored_files(), named);
    ASSERT_EQ(named.size(), 1u) << this->rows().dump();
    EXPECT_EQ(this->picture(*named.begin()).status, 200);
    EXPECT_TRUE(this->item("login_logo").is_null()) << "no save gave login_logo a file argument";
}

TYPED_TEST_P(AppearanceSuite, IdsOfOtherShapesAreNeverServedOrDeleted) {
    const fs::path data_dir = config::settings().DATA_DIR;
    { std::ofstream(data_dir / "sentinel.png") << "outside the storage"; }
    this->saved({data_part(R"([{"pkey": "web_logo", "ptype": "file"}])"), file_part("web_logo:a.png", "a")});
    const std::string good = this->item("web_logo")["pval"];
    // A folder and a symbolic link in the storage under names of the storage's shape.
    const std::string folder = std::string(32, 'a'), link = std::string(32, 'b') + ".png";
    fs::create_directory(this->upload_dir() / folder);
    fs::create_symlink(data_dir / "sentinel.png", this->upload_dir() / link);

    for (const std::string& id : std::vector<std::string>{
             "..", "%2e%2e", "..%2fsentinel.png", "%2e%2e%2fzendra.db", "%00", good.substr(0, 31) + "%00",
             "sentinel.png", "secret_key", good + ".png", good.substr(0, 32) + ".a%2fb", std::string(32, 'c'),
             folder, link, std::string(32, 'A') + ".png"}) {
        auto r = this->picture(id);
        EXPECT_EQ(r.status, 404) << id;
        if (r.status == 404 && id.find("%2f") == std::string::npos) {
            EXPECT_EQ(r.json()["detail"], "File not found") << id;
        }
    }
    // A slash inside an id never reaches a path (over HTTP it splits the route).
    for (const std::string& id :
         std::vector<std::string>{"../sentinel.png", good + "/..", std::string("abc\0def", 7)}) {
        try {
            zendra_vantel::config::tembrel::picture(id);
            ADD_FAILURE() << "served " << id;
        } catch (const web::HTTPException& e) {
            EXPECT_EQ(e.status_code(), 404);
            EXPECT_EQ(e.detail(), "File not found");
        }
    }

    // A path sent as a file id names no stored file: not applied, the logo stays.
    this->saved({data_part(R"([{"pkey": "web_logo", "ptype": "file", "pval": "../sentinel.png"}])")});
    EXPECT_EQ(this->item("web_logo")["pval"], good);
    // Stored values that are no ids of the storage (written by other means) are never deleted when released.
    this->add_row("appearance.login_logo", "../sentinel.png", "file");
    this->add_row("appearance.login_bg", "../../sentinel.png", "file");
    this->saved({data_part(R"([{"pkey": "web_logo", "ptype": "file", "pval": ""},
                               {"pkey": "login_logo", "ptype": "file", "pval": ""},
                               {"pkey": "login_bg", "ptype": "file", "pval": ""}])")});
    EXPECT_EQ(this->ui(), Json::array());
    EXPECT_FALSE(fs::exists(this->upload_dir() / good)) << "the old logo was released";
    EXPECT_TRUE(fs::exists(data_dir / "sentinel.png"));
    EXPECT_TRUE(fs::exists(this->upload_dir() / folder));
}

TYPED_TEST_P(AppearanceSuite, OnlyTheAdministratorSaves) {
    this->add_row("appearance.name", "kept");
    this->add_user("viewer");
    const std::string viewer = this->token_of("viewer", "viewer-pw");
    const std::vector<FormPart> parts{data_part(R"([{"pkey": "name", "pval": "changed"}])"),
                                      file_part("web_logo:a.png", "a")};

    auto anonymous = this->save(parts, "");
    EXPECT_EQ(anonymous.status, 401) << anonymous.body;
    auto other = this->save(parts, viewer);
    EXPECT_EQ(other.status, 403) << other.body;
    EXPECT_EQ(other.json()["detail"], "Only the administrator can do this");
    EXPECT_EQ(this->item("name")["pval"], "kept");
    EXPECT_TRUE(this->stored_files().empty());

    this->saved(parts);
    EXPECT_EQ(this->item("name")["pval"], "changed");
}

REGISTER_TYPED_TEST_SUITE_P(AppearanceSuite, SavesTextsAndImagesAndServesThemBack,
                            UiRemovesEveryGroupPrefixAndMatchesTheBarePrefix,
                            LoginBackgroundTypesAndSizeAreChecked, BadDataFailsBeforeAnyFileIsStored,
                            SaveWithoutUsableItemsChangesNothing, ImagesStayWhileReferencedAndGoWhenReleased,
                            AStaleCopyOfTheSettingsSentBackLosesNoImage, UploadsThatNoArgumentKeepsAreRemoved,
                            ConcurrentSavesAllSucceedAndLeaveNoUnusedFile,
                            IdsOfOtherShapesAreNeverServedOrDeleted, OnlyTheAdministratorSaves);

}  // namespace zendra::testing::appearance
