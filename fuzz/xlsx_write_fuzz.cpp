// Fuzz target of the .xlsx writer: the input, made valid UTF-8 and split at "\t\t" into cells (four to a
// row), is written and read back with this layer's reader; every text must come back exactly, whatever
// characters it holds (control characters, U+FFFE, literal "_xHHHH_", XML markup).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/excel/excel.hpp"
#include "zendra/common/utf8.hpp"

namespace excel = zendra::common::excel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        zendra::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<std::string> cells;
    for (std::size_t start = 0;;) {
        const auto end = text.find("\t\t", start);
        cells.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    excel::XlsxWriter writer;
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < cells.size(); i += 4) {
        std::vector<std::string> row(
            cells.begin() + static_cast<std::ptrdiff_t>(i),
            cells.begin() + static_cast<std::ptrdiff_t>(std::min(cells.size(), i + 4)));
        row.resize(4);
        writer.write_row(std::span<const std::string>(row));
        rows.push_back(std::move(row));
    }
    const auto sheet =
        excel::Workbook::from_bytes(writer.finish())
            .read_sheet("Sheet1", excel::ReadOptions{.usecols = {0, 1, 2, 3}, .header = false});
    // Rows whose cells are all empty are not listed by the reader.
    std::size_t next = 0;
    for (const auto& row : rows) {
        bool empty = true;
        for (const auto& c : row)
            empty = empty && c.empty();
        if (empty) continue;
        if (next >= sheet.rows.size() || sheet.rows[next].cells != row) {
            std::fprintf(stderr, "row %zu did not read back as written\n", next);
            std::abort();
        }
        ++next;
    }
    if (next != sheet.rows.size()) std::abort();
    return 0;
}
