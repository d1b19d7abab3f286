// Client text made safe for log lines, and multipart/form-data bodies split into their parts.
#include <gtest/gtest.h>

#include "support/raw_http.hpp"
#include "support/test_server.hpp"
#include "zendra/web/log_text.hpp"
#include "zendra/web/multipart.hpp"

namespace zendra::web {
namespace {

// Each pair holds raw input and its expected log form. An escaped byte becomes \x and two
// lowercase hex digits, so one bad sequence of three bytes yields three escapes, while valid
// printable UTF-8 passes through whole.
TEST(LogText, ControlCharactersBackslashesAndBrokenUtf8AreEscaped) {
    // The NUL case passes its length, 5, because a plain C string would end at the NUL. The U+009B
    // case is split into two literals because a hex escape swallows every hex digit after it, and
    // the 2 of "2J" is one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/user/info", "/api/v1/user/info"},
        {"", ""},
        {"a\r\nb", "a\\x0d\\x0ab"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\there\x7f", "tab\\x09here\\x7f"},
        {"back\\x0a", "back\\x5cx0a"},  // a forged escape cannot pass for ours
        {"中文 ü", "中文 ü"},           // text stays readable
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},                     // U+009B, the one-character CSI
        {"\xff\xfe", "\\xff\\xfe"},           // not UTF-8
        {"\xe4\xb8", "\\xe4\\xb8"},           // a sequence cut short
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong form
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(log_text(in), out);
    }
}

TEST(Multipart, BoundaryComesFromTheContentType) {
    // The media type and the parameter name match in any letter case, other parameters are
    // skipped, and a quoted value may hold spaces and semicolons.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=\"a b;c\""), "a b;c");
    EXPECT_EQ(multipart_boundary("multipart/form-data; charset=utf-8; BOUNDARY=xyz"), "xyz");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
    // A boundary may have at most 70 characters under the multipart standard, so 71 is the first
    // length refused.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')), std::nullopt);
    EXPECT_EQ(multipart_boundary("application/json; boundary=abc"), std::nullopt);
}

TEST(Multipart, PartsAreSplitAndMalformedBodiesRefused) {
    // The second delimiter carries trailing spaces, the second part puts an unquoted name after a
    // quoted filename containing a semicolon, and its six content bytes include "--X", which only
    // resembles the delimiter.
    const std::string body =
        "preamble to ignore\r\n"
        "--XX\r\n"
        "Content-Disposition: form-data; name=\"title\"\r\n"
        "\r\n"
        "two\r\nlines\r\n"
        "--XX  \r\n"
        "content-disposition: form-data; filename=\"C:\\fakepath\\a;b.bin\"; name=files\r\n"
        "Content-Type: application/octet-stream\r\n"
        "\r\n" +
        std::string("\0--X\r\n", 6) +
        "\r\n"
        "--XX--\r\n"
        "epilogue";
    auto parts = parse_multipart("XX", body);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "title");
    EXPECT_EQ((*parts)[0].filename, "");
    // The line break just before a delimiter belongs to the delimiter, so only the inner one stays
    // in the content.
    EXPECT_EQ((*parts)[0].content, "two\r\nlines");
    EXPECT_EQ((*parts)[1].name, "files");
    EXPECT_EQ((*parts)[1].filename, "C:\\fakepath\\a;b.bin");  // backslashes as sent
    EXPECT_EQ((*parts)[1].content_type, "application/octet-stream");
    EXPECT_EQ((*parts)[1].content, std::string_view("\0--X\r\n", 6));

    // Each body breaks one rule, and the whole parse then yields nothing, even where a part's
    // headers were well formed.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"no delimiter", "just text"},
        {"no closing delimiter", "--XX\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue"},
        {"no blank line", "--XX\r\nContent-Disposition: form-data; name=a\r\n--XX--"},
        {"no name", "--XX\r\nContent-Disposition: form-data; filename=\"f\"\r\n\r\nv\r\n--XX--"},
        {"not form-data", "--XX\r\nContent-Disposition: attachment; name=a\r\n\r\nv\r\n--XX--"},
        {"unclosed quote", "--XX\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XX--"},
        {"header without colon", "--XX\r\nContent-Disposition form-data\r\n\r\nv\r\n--XX--"},
    };
    for (const auto& [name, text] : broken) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse_multipart("XX", text));
    }
    // A lone closing delimiter is a valid, empty form, which differs from a refused one.
    EXPECT_EQ(parse_multipart("XX", "--XX--")->size(), 0u);
}

TEST(Multipart, AMalformedFormIsABadRequest) {
    auto app = std::make_shared<Application>();
    app->post("/upload", [](Request& r) { return Response::json(r.files.size()); });
    testing::TestServer server(app);
    testing::RawConnection c(server.port());
    // The form lacks its closing delimiter, but Content-Length matches the bytes sent. The HTTP
    // request is therefore complete, and the 400 comes from parsing the form.
    const std::string body = "--XX\r\nContent-Disposition: form-data; name=a\r\n\r\nno end";
    ASSERT_TRUE(
        c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=XX\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body));
    auto answer = c.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, R"({"detail":"Bad Request"})");
}

}  // namespace
}  // namespace zendra::web
