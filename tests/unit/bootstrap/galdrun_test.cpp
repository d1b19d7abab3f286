// The add-on's own mounting into an application's route list, in process: where the routers land, when they
// are not mounted, and that every route stays once.

#include "zendra_vantel/bootstrap/galdrun.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zendra_vantel/authentication/api.hpp"
#include "zendra_vantel/config/tembrel.hpp"
#include "zendra_vantel/embedded/api.hpp"
#include "zendra_vantel/permissions/api/permission.hpp"
#include "zendra_vantel/velmark/api/velmark.hpp"

namespace {

namespace galdrun = zendra_vantel::bootstrap::galdrun;
using zendra::web::Application;
using zendra::web::Request;
using zendra::web::Response;
using zendra::web::Router;
using Lines = std::vector<std::string>;

// A placeholder handler: these tests compare the methods, paths and order of its routes and never
// call it.
Response nothing(Request&) {
    return Response::json(nullptr);
}

// "METHOD path" of every route, in list order.
Lines lines_of(const zendra::web::RouteList& routes) {
    Lines out;
    for (const auto& r : routes)
        out.push_back(r->method() + " " + r->path());
    return out;
}
Lines lines_of(const Application& app) {
    return lines_of(app.routes());
}

// An application whose routes are `lines` ("METHOD path"), registered in order.
std::unique_ptr<Application> app_of(const Lines& lines) {
    auto app = std::make_unique<Application>();
    for (const auto& line : lines) {
        auto space = line.find(' ');
        app->add_api_route(line.substr(0, space), line.substr(space + 1), nothing);
    }
    return app;
}

// Three small routers with the add-on's prefixes, standing in for the module's routers where a case needs
// other contents (none at all, for instance).
struct SmallRouters {
    Router arg{"/system/appearance"};
    Router velmark{"/system/velmark"};
    Router authentication{"/system/authentication"};
    SmallRouters() {
        arg.get("/ui", nothing);
        arg.post("", nothing);
        velmark.put("", nothing);
        velmark.get("/template", nothing);
        authentication.get("/platform", nothing);
    }
    // The order of the three routers here is the order in which their routes appear in kAdded.
    galdrun::MountedRouters mounted() const { return {arg, velmark, authentication}; }
};

// Each path is /api/v1, the router's prefix and the route's own path. The POST and PUT routes have
// empty paths of their own, so theirs end at the prefix.
const Lines kAdded = {"GET /api/v1/system/appearance/ui", "POST /api/v1/system/appearance",
                      "PUT /api/v1/system/velmark", "GET /api/v1/system/velmark/template",
                      "GET /api/v1/system/authentication/platform"};

Lines concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// dynamic_fix_router does nothing when the add-on's paths are already in the list, while
// dynamic_add_router mounts them again. Running each twice shows the difference.
enum class Calls { Fix, FixTwice, AddTwice };

// before and after are whole route lists in order, and empty_routers swaps the small routers for
// three without routes.
struct Case {
    std::string name;
    Lines before;
    Calls calls;
    bool empty_routers;
    Lines after;
};

// New routes go in at the route count minus three, or at the front when there are three or fewer.
// With five routes that is index 2; a second dynamic_add_router finds ten and inserts at 7, right
// behind the first block.
TEST(Galdrun, MountsInFrontOfTheLastThreeRoutesOnce) {
    const Lines five = {"GET /health", "POST /api/v1/a", "GET /api/v1/b/{id}", "POST /api/v1/c",
                        "GET /api/v1/d"};
    const Lines first_two(five.begin(), five.begin() + 2);
    const Lines last_three(five.begin() + 2, five.end());
    // An existing path blocks the mounting if it contains one of the add-on's prefixes anywhere,
    // even as the start of a longer segment such as velmarkers. The match is case-sensitive, so
    // /System/Appearance does not block it.
    const std::vector<Case> cases = {
        {"no routes", {}, Calls::Fix, false, kAdded},
        {"one route", {"GET /health"}, Calls::Fix, false, concat({kAdded, {"GET /health"}})},
        {"three routes", Lines(five.begin(), five.begin() + 3), Calls::Fix, false,
         concat({kAdded, Lines(five.begin(), five.begin() + 3)})},
        {"five routes", five, Calls::Fix, false, concat({first_two, kAdded, last_three})},
        {"fragment after another prefix",
         {"GET /x/system/appearance/y", "GET /z"},
         Calls::Fix,
         false,
         {"GET /x/system/appearance/y", "GET /z"}},
        {"fragment running on into a longer segment",
         {"GET /a", "POST /api/v2/system/velmarkers/list"},
         Calls::Fix,
         false,
         {"GET /a", "POST /api/v2/system/velmarkers/list"}},
        {"sign-on fragment alone",
         {"GET /sso/system/authentication"},
         Calls::Fix,
         false,
         {"GET /sso/system/authentication"}},
        {"fragment in another letter case",
         {"GET /api/v1/System/Appearance/ui", "GET /api/v1/SYSTEM/VELMARK"},
         Calls::Fix,
         false,
         concat({kAdded, {"GET /api/v1/System/Appearance/ui", "GET /api/v1/SYSTEM/VELMARK"}})},
        {"fix called twice", five, Calls::FixTwice, false, concat({first_two, kAdded, last_three})},
        {"add called twice", five, Calls::AddTwice, false, concat({first_two, kAdded, kAdded, last_three})},
        {"empty routers, five routes", five, Calls::Fix, true, five},
        {"empty routers, two routes", first_two, Calls::Fix, true, first_two},
        {"empty routers, add twice", five, Calls::AddTwice, true, five},
    };
    const SmallRouters small;
    const Router empty_arg("/system/appearance"), empty_velmark("/system/velmark"),
        empty_auth("/system/authentication");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = app_of(c.before);
        galdrun::MountedRouters routers =
            c.empty_routers ? galdrun::MountedRouters{empty_arg, empty_velmark, empty_auth} : small.mounted();
        switch (c.calls) {
            case Calls::Fix:
                galdrun::dynamic_fix_router(*app, routers);
                break;
            case Calls::FixTwice:
                galdrun::dynamic_fix_router(*app, routers);
                galdrun::dynamic_fix_router(*app, routers);
                break;
            case Calls::AddTwice:
                galdrun::dynamic_add_router(*app, routers);
                galdrun::dynamic_add_router(*app, routers);
                break;
        }
        EXPECT_EQ(lines_of(*app), c.after);
    }
}

// The module's own routers: appearance, custom prompts and sign-on are mounted in that order; neither the
// permission router nor the embedded-application router is.
TEST(Galdrun, ModuleMountsItsThreeRoutersAndKeepsTheOtherTwo) {
    // Addresses are compared, so each accessor must return the module's own router object and not
    // an equal copy.
    EXPECT_EQ(&galdrun::row_permission_router(), &zendra_vantel::permissions::api::permission::router());
    EXPECT_EQ(&galdrun::arg_router(), &zendra_vantel::config::tembrel::router());
    EXPECT_EQ(&galdrun::velmark_router(), &zendra_vantel::velmark::api::velmark::router());
    EXPECT_EQ(&galdrun::embedded_router(), &zendra_vantel::embedded::api::router());
    EXPECT_EQ(&galdrun::authentication_router(), &zendra_vantel::authentication::api::router());
    EXPECT_EQ(galdrun::row_permission_router().prefix(), "/lunqvar");
    EXPECT_EQ(galdrun::embedded_router().prefix(), "/system/embedded");

    // None of these paths contains one of the add-on's prefixes, as otherwise dynamic_fix_router
    // would leave the list alone. With just three routes, the add-on's routes all go in front.
    const Lines host = {"GET /health", "POST /api/v1/login/access-token", "GET /api/v1/user/info"};
    auto app = app_of(host);
    galdrun::dynamic_fix_router(*app);
    Lines expected;
    for (const Router* r :
         {&galdrun::arg_router(), &galdrun::velmark_router(), &galdrun::authentication_router()}) {
        // A router without routes would add nothing to expected, and its missing mounting would
        // then go unnoticed.
        ASSERT_FALSE(r->routes().empty());
        for (const auto& route : r->routes())
            expected.push_back(route->method() + " /api/v1" + route->path());
    }
    expected.insert(expected.end(), host.begin(), host.end());
    EXPECT_EQ(lines_of(*app), expected);

    // A second mounting through the module's own entry point finds the add-on's paths and changes nothing.
    galdrun::dynamic_fix_router(*app);
    EXPECT_EQ(lines_of(*app), expected);
}

// The rebuilt list replaces the old one in one step: a reader never sees a route twice or one missing.
TEST(Galdrun, ReadersNeverSeeAHalfRebuiltList) {
    // None of these starts with /api/v1/, which is how the reader tells the host's routes from the
    // mounted ones.
    const Lines host = {"GET /a", "GET /b", "GET /c", "GET /d", "GET /e"};
    auto app = app_of(host);
    const SmallRouters small;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            // The list is fetched once per round and both checks run on it, so they judge one
            // state of the application, not a mix of two.
            auto routes = app->routes();
            std::set<const zendra::web::Route*> seen;
            Lines own;
            for (const auto& r : routes) {
                // Routes are told apart by address, not by path: every call of dynamic_add_router
                // brings the same five paths again, so repeated paths are expected.
                if (!seen.insert(r.get()).second) ++bad;
                if (r->path().rfind("/api/v1/", 0) != 0) own.push_back(r->method() + " " + r->path());
            }
            // The host's five routes must all be there in their old order, wherever the mounted
            // ones were put between them.
            if (own != host) ++bad;
        }
    });
    for (int i = 0; i < 200; ++i)
        galdrun::dynamic_add_router(*app, small.mounted());
    // Set once the writing loop has finished. The join then makes sure the reader has stopped
    // before bad is judged and the locals it refers to go away.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // 5 host routes plus 200 rounds of 5 make 1005, so no mounting was lost.
    EXPECT_EQ(app->route_count(), host.size() + 200 * kAdded.size());
}

// The embedded router is not among the three that get mounted, so the test plays the host and
// includes it itself. The request goes straight to handle, without a network.
TEST(EmbeddedApi, AnswersWhereAHostMountsIt) {
    Application app;
    app.include_router(zendra_vantel::embedded::api::router(), "/api/v1");
    // Comparing the whole list also shows that this router brings just the one route.
    ASSERT_EQ(lines_of(app), (Lines{"GET /api/v1/system/embedded/info"}));
    Request req;
    req.method = "GET";
    req.path = "/api/v1/system/embedded/info";
    auto res = app.handle(req);
    // Fatal, because the body of an error answer might not be JSON with a name in it.
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(zendra::Json::parse(res.body)["name"], "zendra-vantel");
}

}  // namespace
