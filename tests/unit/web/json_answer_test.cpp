// JSON answers are written byte for byte as the JSON library writes them (compact, UTF-8 as is, what is not
// UTF-8 replaced), whatever path the writer takes for a value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zendra/web/response.hpp"

namespace zendra::web {
namespace {

TEST(JsonAnswer, IsWrittenAsTheLibraryWritesIt) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c)
        controls += static_cast<char>(c);
    const std::vector<Json> values = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        1.5,
        -0.0,
        1e21,
        0.1,
        std::nan(""),
        3.0,
        "",
        "plain",
        "q\"b\\s/",
        controls + "\x7f",
        "中文 é 😀",
        std::string("nul\0in", 6),
        // not UTF-8: a stray continuation, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF
        "a\x80z",
        "\xe4\xb8",
        "\xc0\xaf",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "ok\xff",
        Json::array(),
        Json::object(),
        Json::array({1, "two", Json::array({3.25, nullptr})}),
        Json{{"id", 1}, {"名", "值"}, {"bad\x80key", {{"n", -7}}}, {"list", Json::array({true, false})}},
        Json::binary({1, 2, 3}),
    };
    for (const auto& v : values) {
        EXPECT_EQ(dump_json(v), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << v.type_name();
    }
    EXPECT_EQ(Response::json({{"status", "ok"}}).body, R"({"status":"ok"})");
}

}  // namespace
}  // namespace zendra::web
