/*
 * Exercises platform_login through typed tests whose Backend parameter picks the database. The
 * helpers that touch the database each open their own session, so a test checks committed rows and
 * not the state of a shared session. A login looks for the link of its origin and account, creates
 * user and link when the account is new, and otherwise logs in, waits for a link still being
 * written, or refuses with HTTP 400. Because add_user and add_link commit separately, a test can
 * stop between them and stage the state that a half-finished first login leaves behind.
 */
#pragma once

// platform_login against a real database, shared by both backends: instantiated on SQLite by the unit tests
// and on a real PostgreSQL by the integration tests.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/database_test.hpp"
#include "zendra/apps/system/api/user.hpp"
#include "zendra/apps/system/crud/user.hpp"
#include "zendra/apps/system/models/user.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/core/security.hpp"
#include "zendra/host_migrations.hpp"
#include "zendra/web/errors.hpp"
#include "zendra_vantel/authentication/manage.hpp"

namespace zendra_vantel::authentication::manage::testing {

namespace config = zendra::common::core::config;
namespace db = zendra::common::core::db;
namespace security = zendra::common::core::security;
namespace crud = zendra::apps::system::crud::user;
using zendra::apps::system::models::user::UserModel;
using zendra::apps::system::models::user::UserPlatformModel;
using zendra::apps::system::schemas::system_schema::UserCreator;

// These codes are stored as the origin of both the user and its link, so the same account under
// another code is a different login.
constexpr int kCas = 1;
constexpr int kOidc = 2;
constexpr int kOauth2 = 4;

// The base class depends on the template parameter, so the tests have to reach these members
// through this->.
template <class Backend>
class PlatformLoginSuite : public zendra::testing::DatabaseTest<Backend> {
  protected:
    // Nothing is committed here: the rows that other helpers find afterwards were committed by
    // platform_login itself.
    static Token login(int origin, const Json& user_data, const std::string& lang = "en") {
        db::Session s(db::engine());
        return platform_login(s, Trans(lang), origin, user_data);
    }
    // The detail of the HTTP 400 a login is refused with.
    static std::string refusal(int origin, const Json& user_data, const std::string& lang = "en") {
        // Only an HTTPException counts as a refusal. Another exception type, such as TypeError,
        // passes through to the calling test.
        try {
            login(origin, user_data, lang);
        } catch (const zendra::web::HTTPException& e) {
            EXPECT_EQ(e.status_code(), 400);
            return e.detail();
        }
        // A fatal assertion cannot be used in a function that returns a value. The empty string
        // returned next makes the caller's comparison fail as well.
        ADD_FAILURE() << "not refused: " << user_data.dump();
        return {};
    }
    static std::shared_ptr<UserModel> user(const std::string& account) {
        db::Session s(db::engine());
        return crud::get_user_by_account(s, account);
    }
    // A user made the way an administrator or another platform would make one.
    static std::int64_t add_user(const std::string& account, int origin, std::int64_t oid, int status) {
        db::Session s(db::engine());
        UserCreator creator;
        creator.account = account;
        creator.name = account;
        creator.origin = origin;
        creator.oid = oid;
        creator.status = status;
        // The first star reads the column, which holds an optional, and the second takes the value
        // out of it. No link is made here; a test that needs one calls add_link with the returned
        // id.
        return **zendra::apps::system::api::user::create(s, creator, Trans())->id;
    }
    // The uid is stored as given, with no check that such a user exists; the ghost case depends on
    // that.
    static void add_link(int origin, const std::string& account, std::int64_t uid) {
        db::Session s(db::engine());
        UserPlatformModel link;
        link.origin = origin;
        link.platform_uid = account;
        link.uid = uid;
        s.add(std::move(link));
        s.commit();
    }
    // SQLite answers count(*) of a text query as text, PostgreSQL as a number.
    static std::int64_t count(const std::string& sql, const Json& params = Json::object()) {
        db::Session s(db::engine());
        Json v = s.execute(sql, params).scalar();
        return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>();
    }
    static std::int64_t users() { return count("SELECT count(*) FROM sys_user"); }
    static std::int64_t links() { return count("SELECT count(*) FROM sys_user_platform"); }
    // A token that does not verify fails the test but still yields an empty object, so callers can
    // go on indexing the result without reading an empty optional.
    static Json claims(const Token& token) {
        auto c = security::decode_access_token(token.access_token);
        EXPECT_TRUE(c) << "the token does not verify";
        return c ? *c : Json::object();
    }
    // The exp claim counts seconds since the Unix epoch, so it can be compared with the system
    // clock. The clock is cut to whole seconds, which is one reason the callers allow a tolerance.
    static double seconds_left(const Token& token) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return claims(token)["exp"].template get<double>() - static_cast<double>(now);
    }
};

TYPED_TEST_SUITE_P(PlatformLoginSuite);

TYPED_TEST_P(PlatformLoginSuite, FirstLoginCreatesUserAndLinkLaterLoginsCreateNothing) {
    const Token first = this->login(kOidc, Json::parse(R"({"account": "alice", "name": ""})"));
    auto alice = this->user("alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(*alice->name, "alice");
    EXPECT_EQ(*alice->email, "alice@oidc.sso.invalid");
    EXPECT_EQ(*alice->status, 1);
    // A new platform user starts in workspace 1. Without a workspace the same login would be
    // refused, as the refusal test shows for oid 0.
    EXPECT_EQ(*alice->oid, 1);
    EXPECT_EQ(*alice->oid_list, std::vector<std::int64_t>{1});
    EXPECT_EQ(*alice->origin, kOidc);
    EXPECT_FALSE(alice->password->has_value()) << "a platform account has no local password";
    EXPECT_EQ(this->count("SELECT count(*) FROM sys_user_platform WHERE origin = :o AND platform_uid = :a "
                          "AND uid = :u",
                          {{"o", kOidc}, {"a", "alice"}, {"u", **alice->id}}),
              1);
    EXPECT_EQ(this->claims(first)["account"], "alice");
    EXPECT_EQ(this->claims(first)["id"], **alice->id);
    // This login brought no token_data, so the field is null and its key is left out of the JSON
    // altogether, not written as null.
    EXPECT_TRUE(first.platform_info.is_null());
    EXPECT_FALSE(first.to_json().contains("platform_info"));

    // Later logins find the link and the user; nothing is created or changed.
    const std::int64_t users = this->users(), links = this->links();
    const Json token_data = Json::parse(
        R"({"access_token": "at", "id_token": "it", "scope": ["openid", "email"], "expires_in": 300})");
    const Token again = this->login(
        kOidc,
        {{"account", "alice"}, {"name", "Other"}, {"email", "x@corp.example"}, {"token_data", token_data}});
    EXPECT_EQ(this->users(), users);
    EXPECT_EQ(this->links(), links);
    // The second login sent the name Other and a new address. The provider's values are used when
    // the user is created and do not overwrite it later.
    EXPECT_EQ(*this->user("alice")->name, "alice");
    EXPECT_EQ(this->claims(again)["id"], **alice->id);
    // Comparing text is stricter than comparing values: 300 and 300.0 are equal as JSON numbers
    // but differ in the dump.
    EXPECT_EQ(again.platform_info.dump(), token_data.dump()) << "token data goes back untouched";
    EXPECT_EQ(again.to_json()["platform_info"], token_data);

    // A given name and address are kept; the placeholder address names the platform.
    this->login(kOauth2, Json::parse(R"({"account": "bob", "name": "Bob B", "email": "bob@corp.example"})"));
    // An email of null counts as missing, so carol gets the placeholder address with cas in it.
    this->login(kCas, Json::parse(R"({"account": "carol", "email": null})"));
    EXPECT_EQ(*this->user("bob")->name, "Bob B");
    EXPECT_EQ(*this->user("bob")->email, "bob@corp.example");
    EXPECT_EQ(*this->user("carol")->email, "carol@cas.sso.invalid");
    EXPECT_EQ(*this->user("carol")->origin, kCas);
}

TYPED_TEST_P(PlatformLoginSuite, AnAccountThatExistsWithoutThisPlatformsLinkIsTheHostsToRefuse) {
    this->add_user("dave", 0, 1, 1);                            // a local account
    this->login(kOidc, Json::parse(R"({"account": "erin"})"));  // erin came through OpenID Connect
    const std::int64_t links = this->links();
    // In both pairs the account exists under an origin other than the login's: dave is local (0),
    // and erin came by code 2 but now logs in by code 4. The login must not attach itself to such
    // an account by adding a link.
    for (auto [origin, account] : {std::pair{kOidc, "dave"}, std::pair{kOauth2, "erin"}}) {
        // The time limit tells an immediate refusal from one that follows a wait. Waiting makes
        // sense only when the existing user has the login's own origin, since only then may its
        // link still be on the way.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(this->refusal(origin, {{"account", account}}),
                  std::string("Account ") + account + " already exists");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
            << "an account of another origin is no race to wait for";
    }
    EXPECT_EQ(this->links(), links);
}

TYPED_TEST_P(PlatformLoginSuite, RefusalsComeInOrderWithTranslatedDetails) {
    this->add_link(kOidc, "ghost", 999999);  // its user is gone
    // An oid of 0 leaves the user without a workspace, while status 1 keeps it enabled.
    this->add_link(kOidc, "nows", this->add_user("nows", kOidc, 0, 1));
    // This user fails both checks, which fixes their order: the cases below expect the workspace
    // message, so the workspace is checked before the status.
    this->add_link(kOidc, "both", this->add_user("both", kOidc, 0, 0));
    this->add_link(kOidc, "off", this->add_user("off", kOidc, 1, 0));
    // The link was made for another user; the account now belongs to someone else.
    const std::int64_t old_id = this->add_user("renamed", kOidc, 1, 1);
    this->add_user("taken", 0, 1, 1);
    // The link of taken points to the user renamed, so the account and the linked user disagree.
    // The login must end as neither of them, and it gets the same message as a link whose user is
    // gone.
    this->add_link(kOidc, "taken", old_id);

    struct Case {
        Json user_data;
        const char* lang;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {{{"account", "ghost"}}, "en", "Incorrect account or password"},
        {{{"account", "ghost"}}, "zh-CN", "账号或密码错误"},
        {{{"account", "taken"}}, "en", "Incorrect account or password"},
        {{{"account", "nows"}}, "en", "No associated workspace, please contact the administrator"},
        {{{"account", "both"}}, "en", "No associated workspace, please contact the administrator"},
        {{{"account", "both"}}, "zh-CN", "没有关联的工作空间，请联系管理员"},
        {{{"account", "off"}}, "en", "The user is disabled, please contact the administrator"},
        {{{"account", "off"}}, "zh-CN", "用户已被禁用，请联系管理员"},
        // Without an account there is nothing to log in as, and nothing is created.
        {Json::object(), "en", "Incorrect account or password"},
        {{{"account", nullptr}, {"name", "x"}}, "en", "Incorrect account or password"},
        {{{"account", ""}}, "en", "Incorrect account or password"},
    };
    // Counted after the setup above, so a difference at the end could come only from the refused
    // logins.
    const std::int64_t users = this->users(), links = this->links();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user_data.dump() + " " + c.lang);
        // Each case logs in with kOidc because the links above were stored under that origin.
        EXPECT_EQ(this->refusal(kOidc, c.user_data, c.lang), c.detail);
    }
    EXPECT_EQ(this->users(), users);
    EXPECT_EQ(this->links(), links);

    // Input of the wrong type is an error of the caller and raises TypeError, whereas a missing,
    // null or empty account is refused with HTTP 400.
    EXPECT_THROW(this->login(kOidc, Json::array({"alice"})), TypeError);
    EXPECT_THROW(this->login(kOidc, {{"account", 42}}), TypeError);
    EXPECT_EQ(this->users(), users);
}

TYPED_TEST_P(PlatformLoginSuite, TokenLifetimeIsReadAtEveryLogin) {
    config::settings().ACCESS_TOKEN_EXPIRE_MINUTES = 30;
    // 30 minutes are 1800 seconds, and the margin of 5 covers the time between issuing the token
    // and reading the clock. This login creates fay and the next one finds her, so the setting is
    // checked on both paths.
    EXPECT_NEAR(this->seconds_left(this->login(kOidc, {{"account", "fay"}})), 30 * 60, 5);
    config::settings().ACCESS_TOKEN_EXPIRE_MINUTES = 5;
    EXPECT_NEAR(this->seconds_left(this->login(kOidc, {{"account", "fay"}})), 5 * 60, 5);
}

TYPED_TEST_P(PlatformLoginSuite, SimultaneousFirstLoginsMakeOneUserAndOneLink) {
    constexpr int kThreads = 8;
    // An account can have its first login only once, so each round needs a new name to race for.
    for (int round = 0; round < 4; ++round) {
        const std::string account = "zoe" + std::to_string(round);
        // The count has to equal the number of threads that arrive, or they would all wait
        // forever.
        std::latch start(kThreads);
        // Declared after the account and the latch, which the threads use by reference. If an
        // assertion leaves the test early, the futures are destroyed first, and each waits for its
        // thread to end.
        std::vector<std::future<Json>> results;
        for (int i = 0; i < kThreads; ++i) {
            // The async policy is required: a deferred call would run inside get() on this one
            // thread and block at the latch for good.
            results.push_back(std::async(std::launch::async, [&] {
                db::Session s(db::engine());
                // The session is opened before the latch, so that the logins themselves start as
                // close together as possible.
                start.arrive_and_wait();
                // A failure comes back as a JSON string, so the assertion below can print its
                // message; successful claims are an object. Both branches return Json, as the
                // lambda needs a single return type.
                try {
                    return this->claims(platform_login(s, Trans(), kOidc, {{"account", account}}));
                } catch (const std::exception& e) {
                    return Json(std::string("failed: ") + e.what());
                }
            }));
        }
        std::vector<Json> ids;
        for (auto& r : results) {
            Json claims = r.get();
            ASSERT_TRUE(claims.is_object()) << claims.dump();
            ids.push_back(claims["id"]);
        }
        auto zoe = this->user(account);
        ASSERT_TRUE(zoe);
        // The losers of the race must be logged in as the winner's user, so each thread has to
        // report the same id.
        for (const Json& id : ids)
            EXPECT_EQ(id, **zoe->id);
        EXPECT_EQ(this->count("SELECT count(*) FROM sys_user WHERE account = :a", {{"a", account}}), 1);
        EXPECT_EQ(
            this->count("SELECT count(*) FROM sys_user_platform WHERE platform_uid = :a", {{"a", account}}),
            1);
    }
}

TYPED_TEST_P(PlatformLoginSuite, TheLoserOfTheRaceWaitsForTheWinnersLink) {
    // The winner has stored the user but not yet its link.
    const std::int64_t id = this->add_user("yan", kOidc, 1, 1);
    // The login finds no link, and yan already exists under the same origin with a fresh creation
    // time, which is how a first login in progress looks.
    auto loser = std::async(std::launch::async, [this] { return this->login(kOidc, {{"account", "yan"}}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A zero wait only asks for the state: timeout means that the login is still running after 200
    // ms, neither refused nor finished.
    EXPECT_EQ(loser.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "did not wait";
    this->add_link(kOidc, "yan", id);
    // get() rethrows what the login threw, so a refusal would fail the test here.
    EXPECT_EQ(this->claims(loser.get())["id"], id);
    // This counts the whole table: the waiting login used the link it was given and did not add a
    // second one.
    EXPECT_EQ(this->links(), 1);

    // A winner that never stores its link: the wait is bounded and the host's refusal stands.
    this->add_user("zed", kOidc, 1, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(this->refusal(kOidc, {{"account", "zed"}}), "Account zed already exists");
    // The limit is generous because this refusal does include the wait; it shows only that the
    // wait ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TYPED_TEST_P(PlatformLoginSuite, AnAccountLeftWithoutItsLinkLongAgoIsAnsweredAtOnce) {
    // A first login that died between its two commits: the account stands, its link never came.
    const std::int64_t id = this->add_user("orphan", kOidc, 1, 1);
    {
        db::Session s(db::engine());
        auto row = s.get<UserModel>(id);
        ASSERT_TRUE(row);
        // The age of the user row makes the difference. Yan, created moments before the login, is
        // waited for; a row from 2020 cannot belong to a login still in progress.
        row->create_time = zendra::common::core::model::DateTime(2020, 1, 1, 8, 0, 0);
        s.add(row);
        s.commit();
    }
    // Repeated to show that a refused attempt leaves nothing behind that would make the next one
    // wait or succeed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(this->refusal(kOidc, {{"account", "orphan"}}), "Account orphan already exists");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
            << "no first login is under way: nothing to wait for";
    }
    EXPECT_EQ(this->links(), 0);
}

// A provider's value longer than its user column: a clear refusal naming the field, nothing written, and
// never a database failure. Columns count characters, so 255 characters of several bytes each still fit.
TYPED_TEST_P(PlatformLoginSuite, ProviderValuesTooLongForAUserColumnAreRefusedByName) {
    // In UTF-8 this letter takes two bytes, so the string has 255 characters but 510 bytes; a
    // limit counted in bytes would refuse it.
    std::string wide;
    for (int i = 0; i < 255; ++i)
        wide += "é";
    // The lengths are chosen around 255. The long address has 290 + 12 = 302 characters. An
    // account of 250 fits by itself, but @oidc.sso.invalid adds 17 and makes 267, so the account
    // is named. The wide account brings its own short address for the same reason: its placeholder
    // would have 272 characters.
    const struct {
        Json user_data;
        const char* field;  // nullptr: accepted
    } cases[] = {
        {{{"account", std::string(256, 'a')}}, "account"},
        {{{"account", "cn300"}, {"name", std::string(300, 'n')}}, "name"},
        {{{"account", "mail300"}, {"email", std::string(290, 'm') + "@example.org"}}, "email"},
        // The placeholder address is made of the account, which is then what does not fit.
        {{{"account", std::string(250, 'p')}}, "account"},
        {{{"account", "wide"}, {"name", wide}}, nullptr},
        {{{"account", wide}, {"email", "w@example.org"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_data.dump().substr(0, 80));
        // Counted anew for each case, because an accepted case adds a user.
        const std::int64_t users = this->users(), links = this->links();
        if (c.field == nullptr) {
            EXPECT_NO_THROW(this->login(kOidc, c.user_data));
            EXPECT_EQ(this->users(), users + 1);
            continue;
        }
        EXPECT_EQ(this->refusal(kOidc, c.user_data),
                  std::string("The identity provider sent a value too long for ") + c.field);
        EXPECT_EQ(this->users(), users);
        EXPECT_EQ(this->links(), links);
    }
    // 256 characters are one too many. The field name stays untranslated inside the translated
    // message.
    EXPECT_EQ(this->refusal(kOidc, {{"account", "x"}, {"name", std::string(256, 'n')}}, "zh-CN"),
              "身份提供方发送的 name 值过长");
}

// GoogleTest requires each TYPED_TEST_P of the suite to be listed here, so a new test has to be
// added to this list as well.
REGISTER_TYPED_TEST_SUITE_P(PlatformLoginSuite, FirstLoginCreatesUserAndLinkLaterLoginsCreateNothing,
                            AnAccountThatExistsWithoutThisPlatformsLinkIsTheHostsToRefuse,
                            RefusalsComeInOrderWithTranslatedDetails, TokenLifetimeIsReadAtEveryLogin,
                            SimultaneousFirstLoginsMakeOneUserAndOneLink,
                            TheLoserOfTheRaceWaitsForTheWinnersLink,
                            AnAccountLeftWithoutItsLinkLongAgoIsAnsweredAtOnce,
                            ProviderValuesTooLongForAUserColumnAreRefusedByName);

}  // namespace zendra_vantel::authentication::manage::testing
