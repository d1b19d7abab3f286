#pragma once

// A suite served by the whole host application on one database backend (see backends.hpp): each test gets a
// fresh database and data folder, a known administrator password, and its settings restored afterwards.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_server.hpp"
#include "zendra/apps/system/api/user.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/i18n/i18n.hpp"

namespace zendra::testing {

template <class Backend>
class ServedAppTest : public ::testing::Test {
  protected:
    static constexpr const char* kAdminPassword = "admin-pw-for-tests";

    static void SetUpTestSuite() { Backend::start(); }
    static void TearDownTestSuite() { Backend::stop(); }

    void SetUp() override {
        namespace config = common::core::config;
        saved_ = config::settings();
        config::settings().DATABASE_URL = Backend::fresh_database_url();
        config::settings().ADMIN_PASSWORD = kAdminPassword;
        config::settings().SECRET_KEY.clear();
        server_ = std::make_unique<TestServer>();
    }
    void TearDown() override {
        server_.reset();
        common::core::db::reset_engine();
        common::core::config::settings() = saved_;
    }

    int port() const { return server_->port(); }

    HttpResult login(const std::string& user, const std::string& password, const std::string& lang = "en") {
        HttpClient c(port());
        c.set_header("Accept-Language", lang);
        return c.post_form("/api/v1/login/access-token", {{"username", user}, {"password", password}});
    }
    std::string token_of(const std::string& user, const std::string& password) {
        auto r = login(user, password);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json()["access_token"].template get<std::string>() : std::string();
    }
    // A local user made by the host's own creation function; its password is account + "-pw".
    std::shared_ptr<apps::system::models::user::UserModel> add_user(const std::string& account,
                                                                    std::int64_t oid = 1, int status = 1) {
        common::core::db::Session s(common::core::db::engine());
        apps::system::schemas::system_schema::UserCreator creator;
        creator.account = account;
        creator.name = account + " name";
        creator.oid = oid;
        creator.status = status;
        creator.password = account + "-pw";
        return apps::system::api::user::create(s, creator, i18n::Translator("en"));
    }

    // A whole number from a text query; SQLite answers count(*) there as text, PostgreSQL as a number.
    static std::int64_t scalar_int(const std::string& sql) {
        common::core::db::Session s(common::core::db::engine());
        Json v = s.execute(sql).scalar();
        return v.is_string() ? std::stoll(v.get<std::string>()) : v.template get<std::int64_t>();
    }

    common::core::config::Settings saved_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace zendra::testing
