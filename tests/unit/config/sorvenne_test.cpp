// Saving argument groups on a session, where a request cannot reach: failing commits and the file mapping's
// corners.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/backends.hpp"
#include "support/database_test.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra_vantel/config/sorvenne.hpp"
#include "zendra_vantel/file_utils.hpp"

namespace zendra_vantel::config::sorvenne {
namespace {

namespace db = zendra::common::core::db;
namespace fs = std::filesystem;
using file_utils::ZendraFileUtils;

SysArgModel arg(const std::string& pkey, std::optional<std::string> pval,
                std::optional<std::string> ptype = {}, int sort_no = 0) {
    SysArgModel a;
    a.pkey = pkey;
    a.pval = std::move(pval);
    a.ptype = std::move(ptype);
    a.sort_no = sort_no;
    return a;
}

class SorvenneTest : public zendra::testing::DatabaseTest<zendra::testing::SqliteBackend> {
  protected:
    static std::string stored_file(const std::string& content) {
        zendra::web::UploadFile file{"files", "x.png", "image/png", content};
        return ZendraFileUtils::upload(file);
    }
    static bool kept(const std::string& id) { return fs::exists(*ZendraFileUtils::get_file_path(id)); }
    // pkey=pval of the group's rows, in reading order.
    static std::vector<std::string> group(const std::string& flag = "appearance") {
        db::Session s(db::engine());
        std::vector<std::string> out;
        for (const auto& row : get_group_args(s, flag))
            out.push_back(*row->pkey + "=" + row->pval->value_or("<null>"));
        return out;
    }
};

TEST_F(SorvenneTest, AFailedSaveKeepsTheStoredRowsAndTheirFiles) {
    const std::string logo = stored_file("logo");
    {
        db::Session s(db::engine());
        save_group_args(s, {arg("appearance.web_logo", std::nullopt, "file")},
                        FileMapping{{"appearance.web_logo", logo}});
    }
    db::Session s(db::engine());
    // The second "a" breaks the key's uniqueness when the rows are written, after the old file was chosen
    // for release.
    EXPECT_THROW(
        save_group_args(
            s, {arg("appearance.web_logo", "", "file"), arg("appearance.a", "1"), arg("appearance.a", "2")},
            std::nullopt),
        db::IntegrityError);
    s.rollback();
    EXPECT_TRUE(kept(logo));
    EXPECT_EQ(group(), std::vector<std::string>{"appearance.web_logo=" + logo});
}

TEST_F(SorvenneTest, MappingAppliesOnlyToSubmittedFileArguments) {
    const std::string old_logo = stored_file("old"), fresh = stored_file("new"), stray = stored_file("stray"),
                      text = stored_file("text");
    {
        db::Session s(db::engine());
        save_group_args(s, {arg("appearance.web_logo", std::nullopt, "file")},
                        FileMapping{{"appearance.web_logo", old_logo}});
    }
    db::Session s(db::engine());
    save_group_args(
        s,
        {arg("appearance.web_logo", std::nullopt, "file", 1), arg("appearance.title", "Acme", "text", 2),
         arg("appearance.login_logo", std::nullopt, "file", 3)},
        FileMapping{{"appearance.web_logo", fresh},
                    {"appearance.title", text},
                    {"appearance.login_bg", stray},
                    {"appearance.login_logo", ""}});
    EXPECT_EQ(group(), (std::vector<std::string>{"appearance.web_logo=" + fresh, "appearance.title=Acme"}))
        << "an empty id in the mapping is no value, so login_logo has no row";
    EXPECT_FALSE(kept(old_logo));
    EXPECT_TRUE(kept(fresh));
    // Uploads that no row refers to are released with the replaced files.
    EXPECT_FALSE(kept(text));
    EXPECT_FALSE(kept(stray));
}

TEST_F(SorvenneTest, AFileIdThatNoRowHoldsIsNotApplied) {
    const std::string logo = stored_file("logo"), orphan = stored_file("orphan");
    {
        db::Session s(db::engine());
        save_group_args(
            s,
            {arg("appearance.web_logo", std::nullopt, "file", 1), arg("appearance.title", "Acme", "text", 2)},
            FileMapping{{"appearance.web_logo", logo}});
    }
    db::Session s(db::engine());
    // A released id sent back, a file on disk that no row names, and the id another key holds.
    save_group_args(
        s,
        {arg("appearance.web_logo", "0123456789abcdef0123456789abcdef.png", "file", 1),
         arg("appearance.login_bg", orphan, "file", 3), arg("appearance.favicon", logo, "file", 4),
         arg("appearance.title", "Acme 2", "text", 2)},
        std::nullopt);
    EXPECT_EQ(group(), (std::vector<std::string>{"appearance.web_logo=" + logo, "appearance.title=Acme 2",
                                                 "appearance.favicon=" + logo}));
    EXPECT_TRUE(kept(logo));
    EXPECT_TRUE(kept(orphan)) << "a file that is not released by this save stays as it was";
}

TEST_F(SorvenneTest, AfterAFailedSaveOnlyItsFilesThatNoRowNamesAreRemoved) {
    const std::string saved = stored_file("saved"), unsaved = stored_file("unsaved");
    {
        // As if the commit had taken effect although it reported a failure.
        db::Session s(db::engine());
        save_group_args(s, {arg("appearance.web_logo", std::nullopt, "file")},
                        FileMapping{{"appearance.web_logo", saved}});
    }
    release_unsaved_files({saved, unsaved});
    EXPECT_TRUE(kept(saved));
    EXPECT_FALSE(kept(unsaved));
    EXPECT_EQ(group(), std::vector<std::string>{"appearance.web_logo=" + saved});
}

TEST_F(SorvenneTest, GroupsMatchTheBarePrefixAndAnEmptySaveStillCommits) {
    EXPECT_TRUE(group().empty());
    db::Session s(db::engine());
    s.add(arg("appearanceX", "bare"));
    s.add(arg("appear", "short"));
    // Nothing to replace, but the caller's pending work is committed.
    save_group_args(s, {}, FileMapping{});
    EXPECT_EQ(group(), std::vector<std::string>{"appearanceX=bare"});
    EXPECT_EQ(group("appear_"), std::vector<std::string>{"appearanceX=bare"}) << "_ is a wildcard";
}

}  // namespace
}  // namespace zendra_vantel::config::sorvenne
