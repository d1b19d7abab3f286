// The import's memory, measured on a zendra-server process of its own (peak resident memory from /proc):
// blank rows cost nothing, and concurrent imports grow with the rows they keep.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.hpp"
#include "support/test_server.hpp"
#include "support/xlsx_package.hpp"
#include "zendra/common/excel/excel.hpp"

namespace zendra::testing {
namespace {

namespace excel = common::excel;
constexpr std::size_t kMiB = 1024;  // in KiB

std::string login(const ServerProcess& server) {
    HttpClient c(server.port());
    auto r = c.post_form("/api/v1/login/access-token",
                         {{"username", "admin"}, {"password", ServerProcess::kAdminPassword}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["access_token"];
}

HttpResult upload(const ServerProcess& server, const std::string& token, const std::string& name,
                  const std::string& content) {
    HttpClient c(server.port());
    c.set_bearer(token);
    return c.post_multipart("/api/v1/system/velmark/ANALYSIS/uploadExcel",
                            {{"file", content, name, "application/octet-stream"}});
}

TEST(VelmarkImportMemory, AMillionBlankRowsCostNothingAndConcurrentImportsStayBounded) {
    // A title row, then 1,000,000 rows whose cells are all empty (an empty shared string in columns A and C).
    std::string rows = R"(<row r="1"><c r="A1" t="s"><v>1</v></c><c r="B1" t="s"><v>1</v></c>)"
                       R"(<c r="C1" t="s"><v>1</v></c><c r="D1" t="s"><v>1</v></c></row>)";
    for (int r = 2; r <= 1'000'001; ++r) {
        const std::string n = std::to_string(r);
        rows.append("<row r=\"")
            .append(n)
            .append("\"><c r=\"A")
            .append(n)
            .append("\" t=\"s\"><v>0</v></c><c r=\"C")
            .append(n)
            .append("\" t=\"s\"><v>0</v></c></row>");
    }
    const std::string blank = sheet_package(rows, "<si><t></t></si><si><t>title</t></si>");
    rows = std::string();

    // 20 workbooks of about 3 MB each: 36,000 prompts of varied text.
    std::mt19937 random(21);
    std::vector<std::string> books;
    for (int b = 0; b < 20; ++b) {
        excel::XlsxWriter writer;
        writer.write_row({"name", "prompt", "ds", "all"});
        for (int i = 0; i < 36'000; ++i) {
            std::string text;
            for (int k = 0; k < 60; ++k) {
                text += static_cast<char>('a' + random() % 26);
                if (random() % 3 == 0) text += ' ';
            }
            std::string prompt = text;
            prompt.append(" 提示词 ").append(text);
            std::string name = "p";
            name.append(std::to_string(b)).append("-").append(std::to_string(i));
            writer.write_row({name, prompt, "", "y"});
        }
        books.push_back(writer.finish());
    }

    ServerProcess server;
    const std::string token = login(server);
    const std::size_t resting = server.peak_rss_kib();

    const auto started = std::chrono::steady_clock::now();
    auto r = upload(server, token, "blank.xlsx", blank);
    const auto blank_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["original_count"], 0);
    const std::size_t after_blank = server.peak_rss_kib();

    std::vector<std::thread> threads;
    std::vector<int> statuses(books.size());
    for (std::size_t i = 0; i < books.size(); ++i) {
        threads.emplace_back([&, i] {
            statuses[i] = upload(server, token, "book" + std::to_string(i) + ".xlsx", books[i]).status;
        });
    }
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < books.size(); ++i)
        EXPECT_EQ(statuses[i], 200) << i;
    const std::size_t after_concurrent = server.peak_rss_kib();

    std::size_t book_bytes = 0;
    for (const auto& b : books)
        book_bytes += b.size();
    std::printf(
        "peak RSS: resting %zu KiB; 1,000,000 blank rows (%zu bytes, %lld ms) %zu KiB (+%zu); "
        "20 concurrent imports of %zu bytes on average %zu KiB (+%zu)\n",
        resting, blank.size(), static_cast<long long>(blank_ms), after_blank, after_blank - resting,
        book_bytes / books.size(), after_concurrent, after_concurrent - resting);
    // The blank workbook: its upload held in memory (about 7 MB, a copy or two) and nothing per row.
    EXPECT_LT(after_blank, resting + 64 * kMiB);
    // 20 imports at once keep 720,000 prompts of about 170 bytes between them, with their uploads.
    EXPECT_LT(after_concurrent, resting + 512 * kMiB);
}

}  // namespace
}  // namespace zendra::testing
