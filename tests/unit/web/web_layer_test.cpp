// The web layer served for real over loopback: routing order, parameter and body checks, forms, streaming,
// error answers, the size limit, the access log and a clean stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "support/test_server.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/web/blocking.hpp"
#include "zendra/web/server.hpp"

namespace zendra::web {
namespace {

using testing::HttpClient;
using testing::LogCapture;
using testing::TestServer;

// A transfer object read from a JSON body: missing keys take their defaults, wrong kinds are 422 issues.
struct ItemDTO {
    // Required in the JSON although the member has an empty default: validate reports a missing
    // key as an issue.
    std::string name;
    std::int64_t count = 1;
    std::vector<std::string> tags;

    // Problems with name and count are gathered and thrown together at the end, so {"name": 3,
    // "count": "many"} reports two issues. Only a body that is not an object throws at once,
    // because it has no keys to look up.
    static ItemDTO validate(const Json& j) {
        std::vector<ValidationIssue> issues;
        ItemDTO out;
        if (!j.is_object()) {
            throw RequestValidationError({{Json::array({"body"}), "model_attributes_type",
                                           "Input should be a valid dictionary or object", j}});
        }
        if (!j.contains("name")) {
            // The location lists the path to the value, outermost first. The last field is the
            // offending input, null here because there is none.
            issues.push_back({Json::array({"body", "name"}), "missing", "Field required", Json()});
        } else if (!j["name"].is_string()) {
            issues.push_back(
                {Json::array({"body", "name"}), "string_type", "Input should be a valid string", j["name"]});
        } else {
            out.name = j["name"];
        }
        if (j.contains("count")) {
            // A number written with a fraction, such as 5.0, is parsed as floating point and so is
            // refused here too.
            if (j["count"].is_number_integer()) {
                out.count = j["count"];
            } else {
                issues.push_back({Json::array({"body", "count"}), "int_type",
                                  "Input should be a valid integer", j["count"]});
            }
        }
        if (j.contains("tags") && j["tags"].is_array()) out.tags = j["tags"].get<std::vector<std::string>>();
        // This must come after all the checks; throwing at the first problem would hide the later
        // ones from the client.
        if (!issues.empty()) throw RequestValidationError(std::move(issues));
        return out;
    }
};

// Builds the routes shared by the fixture and by several tests that start their own server.
// Registration order is part of the contract: the test that slices the route list expects the two
// /items GET routes at indexes 0 and 1.
std::shared_ptr<Application> make_app() {
    auto app = std::make_shared<Application>();
    // The literal route comes first, so it wins over the template that also fits its path.
    app->get("/items/special", [](Request&) { return Response::json({{"route", "special"}}); });
    app->get("/items/{id}",
             [](Request& r) {
                 return Response::json({{"route", "by-id"}, {"id", r.param_int("id")}});
             },
             {.params = {path_int("id")}});
    app->get("/colors/{color}",
             [](Request& r) {
                 return Response::json({{"color", r.param_text("color")}});
             },
             {.params = {path_enum("color", {"red", "green", "blue"})}});
    // q has no default and is therefore required, while page and exact fall back to 1 and false.
    app->get("/search",
             [](Request& r) {
                 return Response::json(
                     {{"q", r.param("q")}, {"page", r.param("page")}, {"exact", r.param("exact")}});
             },
             {.params = {query_text("q"), query_int("page", 1), query_bool("exact", false)}});
    app->post("/items",
              [](Request& r) {
                  const auto& item = r.body_as<ItemDTO>();
                  return Response::json({{"name", item.name}, {"count", item.count}, {"tags", item.tags}});
              },
              {.body = json_body<ItemDTO>()});
    // The text field has a default, but the file field has none, so a form without any "files"
    // part is answered with 422.
    app->post(
        "/upload",
        [](Request& r) {
            Json files = Json::array();
            for (const auto* f : r.files_named("files")) {
                files.push_back(
                    {{"filename", f->filename}, {"size", f->size()}, {"content", std::string(f->content)}});
            }
            return Response::json({{"title", r.param("title")}, {"files", files}});
        },
        {.params = {form_text("title", "untitled")}, .files = {{"files"}}});
    app->get("/stream", [](Request&) {
        // A new counter is made for each request, so one stream does not continue where another
        // ended. Holding it by shared pointer lets copies of the producer share the same count.
        auto n = std::make_shared<int>(0);
        return Response::streaming(
            [n]() -> std::optional<std::string> {
                // An empty optional ends the stream. The counter runs 0, 1, 2, giving three
                // chunks, and the fourth call stops.
                if (*n == 3) return std::nullopt;
                return "chunk" + std::to_string((*n)++) + ";";
            },
            "text/plain");
    });
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    app->get("/teapot", [](Request&) -> Response { throw HTTPException(418, "no coffee here"); });
    app->get("/boom", [](Request&) -> Response { throw std::runtime_error("database exploded"); });
    // The explicit length of 6 keeps the NUL and the byte after it; without it the string would
    // end after "PNG".
    app->get("/bytes", [](Request&) { return Response::bytes(std::string("\x89PNG\0\1", 6), "image/png"); });
    app->post("/echo",
              [](Request& r) { return Response::bytes(std::string(r.body), "application/octet-stream"); });
    return app;
}

// One server is started for the whole suite and reused by its tests, so they must not change its
// routes or options. Tests that need other settings, guards or a changed route list build their
// own server under the plain WebLayer name.
class WebLayerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new TestServer(make_app()); }
    // The pointer is cleared after deletion so that nothing can reach the destroyed server through
    // it.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    HttpClient client() { return server_->client(); }
    static TestServer* server_;
};
TestServer* WebLayerTest::server_ = nullptr;

TEST_F(WebLayerTest, FirstMatchingRouteWinsAndMethodsAreChecked) {
    auto c = client();
    EXPECT_EQ(c.get("/items/special").json()["route"], "special");
    auto by_id = c.get("/items/42").json();
    EXPECT_EQ(by_id["route"], "by-id");
    EXPECT_EQ(by_id["id"], 42);
    auto missing = c.get("/nothing/here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json(), Json({{"detail", "Not Found"}}));
    // The path exists but has no DELETE route, so the answer is 405 and not 404. Two GET routes
    // fit this path, yet Allow names the method once.
    auto wrong_method = c.del("/items/special");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.header("Allow"), "GET");
}

TEST_F(WebLayerTest, TypedPathParametersAnswer422NamingTheParameter) {
    auto c = client();
    struct Case {
        std::string target;
        int status;
        std::string type;
        Json loc;
    };
    // An empty type and a null location are placeholders for rows that expect no 422. The
    // twenty-digit number is all digits but exceeds the 64-bit maximum of about 9.22e18, so it
    // fails as an int, while -7 shows that a sign is accepted.
    const std::vector<Case> cases = {
        {"/items/abc", 422, "int_parsing", Json::array({"path", "id"})},
        {"/items/1.5", 422, "int_parsing", Json::array({"path", "id"})},
        {"/items/99999999999999999999", 422, "int_parsing", Json::array({"path", "id"})},
        {"/items/-7", 200, "", Json()},
        {"/colors/green", 200, "", Json()},
        {"/colors/purple", 422, "enum", Json::array({"path", "color"})},
        // An empty segment fills no parameter: the route does not match.
        {"/items/", 404, "", Json()},
        {"/colors/", 404, "", Json()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        auto r = c.get(tc.target);
        // A wrong status ends the test here, before the code below tries to read a detail list
        // that the answer may not have.
        ASSERT_EQ(r.status, tc.status) << r.body;
        if (tc.status == 422) {
            auto detail = r.json()["detail"];
            ASSERT_EQ(detail.size(), 1u);
            EXPECT_EQ(detail[0]["type"], tc.type);
            EXPECT_EQ(detail[0]["loc"], tc.loc);
        }
    }
    EXPECT_EQ(c.get("/colors/purple").json()["detail"][0]["msg"], "Input should be 'red', 'green' or 'blue'");
}

TEST_F(WebLayerTest, QueryParametersTakeDefaultsAndAreChecked) {
    auto c = client();
    // Percent escapes are decoded once: %20 becomes a space and %2B a literal plus, which is not
    // then turned into a space.
    EXPECT_EQ(c.get("/search?q=a%20b%2Bc").json(), Json({{"q", "a b+c"}, {"page", 1}, {"exact", false}}));
    EXPECT_EQ(c.get("/search?q=x&page=3&exact=true").json(),
              Json({{"q", "x"}, {"page", 3}, {"exact", true}}));
    // This request has two faults, a missing q and a page that is not a number. Issues come back
    // in the order in which the route declares its parameters, hence q first.
    auto bad = c.get("/search?page=two");
    ASSERT_EQ(bad.status, 422);
    auto detail = bad.json()["detail"];
    // Every failed parameter is reported, not only the first.
    ASSERT_EQ(detail.size(), 2u);
    EXPECT_EQ(detail[0]["loc"], Json::array({"query", "q"}));
    EXPECT_EQ(detail[0]["type"], "missing");
    EXPECT_EQ(detail[1]["loc"], Json::array({"query", "page"}));
    EXPECT_EQ(detail[1]["input"], "two");
}

TEST_F(WebLayerTest, JsonBodiesTakeDefaultsAndWrongKindsAre422) {
    auto c = client();
    // Only the required key is sent, so the answer shows the member defaults of ItemDTO: a count
    // of 1 and no tags.
    EXPECT_EQ(c.post_json("/items", {{"name", "pen"}}).json(),
              Json({{"name", "pen"}, {"count", 1}, {"tags", Json::array()}}));
    EXPECT_EQ(c.post_json("/items", {{"name", "pen"}, {"count", 5}, {"tags", {"a"}}}).json()["count"], 5);

    // Both values have the wrong kind, and both issues must arrive in one answer, in the order
    // validate checks them.
    auto wrong = c.post_json("/items", {{"name", 3}, {"count", "many"}});
    ASSERT_EQ(wrong.status, 422);
    auto detail = wrong.json()["detail"];
    ASSERT_EQ(detail.size(), 2u);
    EXPECT_EQ(detail[0]["loc"], Json::array({"body", "name"}));
    EXPECT_EQ(detail[1]["loc"], Json::array({"body", "count"}));

    // A body that is not valid JSON fails before validate can see it, yet still gets a 422 in the
    // same detail shape.
    auto broken = c.post("/items", "{\"name\": ", "application/json");
    ASSERT_EQ(broken.status, 422);
    EXPECT_EQ(broken.json()["detail"][0]["type"], "json_invalid");
    // With no body at all the location is just "body", because there is no key to point to.
    auto empty = c.post("/items", "", "application/json");
    ASSERT_EQ(empty.status, 422);
    EXPECT_EQ(empty.json()["detail"][0]["loc"], Json::array({"body"}));
}

TEST_F(WebLayerTest, MultipartFormCarriesTextFieldsAndSeveralFilesUnderOneName) {
    auto c = client();
    // Eight bytes with a NUL, a line break and two dashes, the characters most easily mistaken for
    // the end of the string or the start of a delimiter. The size check below proves that none
    // were lost.
    std::string binary("a\0b\r\n--x", 8);
    // Each entry gives name, content, filename and media type. The entry with an empty filename is
    // received as a text field, and the two entries sharing a name arrive as separate files in the
    // order sent.
    auto r = c.post_multipart("/upload", {{"title", "two files", "", ""},
                                          {"files", "first file", "one.txt", "text/plain"},
                                          {"files", binary, "two.bin", "application/octet-stream"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["title"], "two files");
    ASSERT_EQ(j["files"].size(), 2u);
    EXPECT_EQ(j["files"][0]["filename"], "one.txt");
    EXPECT_EQ(j["files"][0]["content"], "first file");
    EXPECT_EQ(j["files"][1]["filename"], "two.bin");
    EXPECT_EQ(j["files"][1]["size"], 8);

    auto defaults = c.post_multipart("/upload", {{"files", "x", "x.txt", "text/plain"}});
    EXPECT_EQ(defaults.json()["title"], "untitled");
    // A form with only the title fails on the file field, which is reported under "body" like a
    // JSON key.
    auto no_file = c.post_multipart("/upload", {{"title", "none", "", ""}});
    ASSERT_EQ(no_file.status, 422);
    EXPECT_EQ(no_file.json()["detail"][0]["loc"], Json::array({"body", "files"}));
}

TEST_F(WebLayerTest, StreamedAnswersAreChunkedWithoutLength) {
    auto r = client().get("/stream");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "chunk0;chunk1;chunk2;");
    // The total size is not known until the producer ends, so the answer is sent in chunks and
    // must not carry a Content-Length as well.
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.header("Content-Length"), "");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
}

TEST_F(WebLayerTest, ByteAnswersKeepTheirMediaTypeAndBytes) {
    auto r = client().get("/bytes");
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    EXPECT_EQ(r.body, std::string("\x89PNG\0\1", 6));
}

TEST_F(WebLayerTest, HttpExceptionsAndUnhandledErrors) {
    // The capture is set up before any request, so that the error logged while /boom is served
    // falls within it.
    LogCapture logs;
    auto c = client();
    auto teapot = c.get("/teapot");
    EXPECT_EQ(teapot.status, 418);
    EXPECT_EQ(teapot.json(), Json({{"detail", "no coffee here"}}));
    // An HTTPException chooses its own status and detail, whereas any other exception is reduced
    // to a fixed 500 text.
    auto boom = c.get("/boom");
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.json(), Json({{"detail", "Internal Server Error"}}));
    // The error's message is logged, at error level; the client does not see it.
    EXPECT_NE(logs.text().find("error zendra.web: GET /boom failed: database exploded"), std::string::npos)
        << logs.text();
    EXPECT_EQ(boom.body.find("exploded"), std::string::npos);
}

TEST_F(WebLayerTest, AccessLogHasOneLinePerRequestWithoutTheQuery) {
    LogCapture logs;
    auto c = client();
    c.get("/search?q=secret-token&page=2");
    c.get("/items/abc");
    // Waiting for the line of the second request before searching avoids depending on the log line
    // being written before the client has its answer.
    auto text = logs.wait_for("GET /items/abc");
    EXPECT_NE(text.find("info zendra.access: GET /search 200 "), std::string::npos) << text;
    EXPECT_NE(text.find("info zendra.access: GET /items/abc 422 "), std::string::npos) << text;
    // The query may hold secrets, so the access log must show the path alone.
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_NE(text.find("ms\n"), std::string::npos);
}

TEST(WebLayer, AccessLogTimesTheWholeRequest) {
    LogCapture logs;
    auto app = std::make_shared<Application>();
    app->get("/slow", [](Request&) {
        // The sleep lies inside the handler, so a timer that covered only routing or only sending
        // would report far less than 120 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        return Response::json("done");
    });
    TestServer server(app);
    server.client().get("/slow");
    auto text = logs.wait_for("GET /slow 200 ");
    auto at = text.find("GET /slow 200 ");
    ASSERT_NE(at, std::string::npos) << text;
    // The marker "GET /slow 200 " is 14 characters long, so the number starts right after it.
    // std::stod stops at the first character that is not part of a number and so ignores the unit.
    double ms = std::stod(text.substr(at + 14));
    // The lower bound sits 5 ms under the sleep to allow for clock rounding; the wide upper bound
    // tolerates a busy machine but still catches a wrong unit or start time.
    EXPECT_GE(ms, 115.0) << text;
    EXPECT_LT(ms, 5000.0) << text;
}

TEST_F(WebLayerTest, PostWithoutContentLengthIsAnsweredAtOnce) {
    // A request with no body headers at all has no body, and must not wait for the connection to close.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address go into the structure in network byte order, hence htons here and htonl
    // below.
    addr.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The receive timeout makes a server that waits for a body show up as a failed recv after 2
    // seconds instead of hanging the test.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    // The socket is already closed at this point, because a failed ASSERT returns from the test at
    // once and would skip any later cleanup.
    ASSERT_GT(n, 0) << "no answer within 2 s";
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // of the status line.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200", 0), 0u);
}

TEST(WebLayer, BodiesAboveTheLimitAre413) {
    // The limit is inclusive: a body of exactly 1024 bytes is accepted.
    TestServer server(make_app(), ServerOptions{.max_body_bytes = 1024});
    auto c = server.client();
    EXPECT_EQ(c.post("/echo", std::string(1024, 'a'), "text/plain").status, 200);
    auto big = c.post("/echo", std::string(4096, 'a'), "text/plain");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.json(), Json({{"detail", "Request Entity Too Large"}}));
    // Neither chunk exceeds the limit, and a chunked request announces no total length. Only a
    // running count, 800 + 800 = 1600 against 1024, can refuse it.
    auto chunked = HttpClient(server.port())
                       .post_chunked("/echo", {std::string(800, 'a'), std::string(800, 'b')}, "text/plain");
    EXPECT_EQ(chunked.status, 413);
    // A small chunked body must still be accepted and joined, which shows that the refusal above
    // is about size and not about chunking.
    auto small_chunked = HttpClient(server.port()).post_chunked("/echo", {"ab", "cd"}, "text/plain");
    EXPECT_EQ(small_chunked.body, "abcd");
}

TEST(WebLayer, RouteListCanBeSlicedAndReplacedWhileServing) {
    auto app = make_app();
    TestServer server(app);
    auto c = server.client();
    // This list is kept as the source for both replacements below, so its order must stay as first
    // registered even after set_routes.
    auto routes = app->routes();
    ASSERT_EQ(routes.size(), app->route_count());
    ASSERT_EQ(routes[0]->path(), "/items/special");
    // Put the template first: it now answers for the literal path too, and fails its int check.
    RouteList reordered(routes.begin() + 1, routes.begin() + 2);
    // The new order is 1, 0, 2 and onwards: the same routes with the first two swapped, so the
    // count is unchanged.
    reordered.push_back(routes[0]);
    reordered.insert(reordered.end(), routes.begin() + 2, routes.end());
    app->set_routes(reordered);
    EXPECT_EQ(app->route_count(), routes.size());
    EXPECT_EQ(c.get("/items/special").status, 422);
    // Dropping the first two routes removes both GET routes under /items/, so a path that matched
    // before is now unknown. The server picks this up without a restart.
    app->set_routes(RouteList(routes.begin() + 2, routes.end()));
    EXPECT_EQ(c.get("/items/5").status, 404);
}

TEST(WebLayer, IncludeRouterAppendsFullPathsInOrder) {
    // A router has its own prefix and tags, which are combined with those of whatever includes it.
    Router inner("/lunq", {"inner"});
    inner.post("/save", [](Request&) { return Response::json("saved"); });
    inner.post("/get/{id}", [](Request& r) { return Response::json(r.param_int("id")); },
               {.params = {path_int("id")}});
    Router outer("/outer", {"outer"});
    // The full path is built from the outside in: "/outer", then "/x", then "/lunq", then "/save".
    // The routes of inner are registered before this call, and those of outer are complete before
    // the application includes it.
    outer.include_router(inner, "/x");

    auto app = std::make_shared<Application>();
    app->get("/first", [](Request&) { return Response::json(1); });
    // The same router is included twice, here directly and below through outer. Each inclusion
    // adds its own routes with their own paths.
    app->include_router(inner, "/api/v1");
    app->include_router(outer);
    auto routes = app->routes();
    std::vector<std::string> paths;
    for (const auto& r : routes)
        paths.push_back(r->method() + " " + r->path());
    EXPECT_EQ(paths,
              (std::vector<std::string>{"GET /first", "POST /api/v1/lunq/save", "POST /api/v1/lunq/get/{id}",
                                        "POST /outer/x/lunq/save", "POST /outer/x/lunq/get/{id}"}));
    // Index 3 is the first route that came through outer. Tags accumulate with the outer router's
    // first.
    EXPECT_EQ(routes[3]->options().tags, (std::vector<std::string>{"outer", "inner"}));

    TestServer server(app);
    auto c = server.client();
    EXPECT_EQ(c.post("/api/v1/lunq/get/12", "", "application/json").json(), 12);
    EXPECT_EQ(c.post("/outer/x/lunq/save", "", "application/json").json(), "saved");
}

TEST(WebLayer, GuardsRunBeforeParameterChecks) {
    auto app = make_app();
    app->get("/open", [](Request&) { return Response::json("open"); }, {.is_public = true});
    // The guard is added after the routes of make_app and before /me, and the requests below show
    // that it applies to both.
    app->add_guard([](Request& req, const Route& route) {
        // The public flag has its effect here: the guard itself reads the option and returns
        // early.
        if (route.options().is_public) return;
        if (req.header("Authorization") != "Bearer good") throw HTTPException(401, "Not authenticated");
        // The guard leaves the user in the request's state, and the /me handler reads it under the
        // same name and type. The handler dereferences it unchecked, relying on the guard having
        // run and succeeded.
        req.set_state<std::string>("user", "alice");
    });
    app->get("/me", [](Request& r) { return Response::json(*r.state<std::string>("user")); });
    TestServer server(app);
    auto c = server.client();
    EXPECT_EQ(c.get("/open").status, 200);
    // An unauthenticated request with a bad parameter is refused for the token, not for the parameter.
    EXPECT_EQ(c.get("/items/abc").status, 401);
    // With a valid token the same request gets past the guard and now fails on the parameter,
    // which confirms the order of the two checks.
    c.set_bearer("good");
    EXPECT_EQ(c.get("/items/abc").status, 422);
    EXPECT_EQ(c.get("/me").json(), "alice");
}

TEST(WebLayer, StopLetsRequestsInFlightFinish) {
    auto app = std::make_shared<Application>();
    // A promise can be fulfilled only once, so the handler may run only once in this test. It also
    // has to outlive the server, because the handler holds it by reference.
    std::promise<void> entered;
    app->get("/slow", [&entered](Request&) {
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Response::json("done");
    });
    auto server = std::make_unique<TestServer>(app);
    int port = server->port();
    // The request runs on its own thread because this one must be free to stop the server in the
    // meantime.
    auto pending = std::async(std::launch::async, [port] { return HttpClient(port).get("/slow"); });
    // Without this wait the server could stop before the request arrives, and the test would not
    // exercise a request in flight.
    entered.get_future().wait();
    server.reset();  // stops while /slow is being served
    auto r = pending.get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.json(), "done");
    // After the stop a new request must fail to connect, which the client reports as error text
    // and not as a status.
    EXPECT_FALSE(HttpClient(port).get("/slow").error.empty());
}

TEST(WebLayer, RunBlockingReturnsResultsAndErrorsWithinItsBound) {
    // Six tasks compete for a pool of two, and each sleeps briefly so that any excess would
    // overlap and be counted.
    BlockingPool pool(2);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::future<int>> results;
    for (int i = 0; i < 6; ++i) {
        // The counters are shared by reference, but i is copied, because the loop changes it while
        // tasks may still be waiting to run.
        results.push_back(pool.submit([&, i] {
            int now = ++running;
            int seen = most.load();
            // Raises the recorded peak to this task's count. When the exchange fails, seen is
            // reloaded with the current peak, so the loop ends once another task has stored an
            // equal or higher value.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --running;
            return i * i;
        }));
    }
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(results[i].get(), i * i);
    // Reading the peak is meaningful only after every result has been collected. It is an upper
    // bound, so a slow machine that never overlaps two tasks still passes.
    EXPECT_LE(most.load(), 2);
    EXPECT_EQ(run_blocking([] { return std::string("from the pool"); }), "from the pool");
    // An exception thrown on a pool thread must reach the caller with its type intact.
    EXPECT_THROW(run_blocking([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
}

TEST(WebLayer, UrlEncodedTextIsDecoded) {
    // A plus becomes a space, a key without an equals sign gets an empty value, an empty key is
    // kept, and the invalid escape %zz stays as written.
    auto pairs = parse_urlencoded("a=1&b=x+y&c=%E4%B8%AD&d&a=2&e=%zz&=v");
    std::vector<std::pair<std::string, std::string>> got(pairs.begin(), pairs.end());
    // The pairs come back sorted by key, so the empty key is first although it was sent last. Both
    // values of "a" survive, in the order sent.
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, std::string>>{
                  {"", "v"}, {"a", "1"}, {"a", "2"}, {"b", "x y"}, {"c", "中"}, {"d", ""}, {"e", "%zz"}}));
}

}  // namespace
}  // namespace zendra::web
