// Fuzz target of the .xlsx reader. An input is read two ways:
//  - as it is, a whole package (mutations of real workbooks: zip structure, compressed streams);
//  - split at "\n--part--\n" into the texts of the package relationships, the workbook, its relationships,
//  one
//    sheet and the shared strings, stored uncompressed in a package made here, so that mutations reach the
//    XML handling instead of dying at a checksum.
// Either way the reader must give rows or an ExcelError, within its bounds, and nothing else; and its XML
// scanner must read every part as expat does (the same cells, or a refusal of the same kind).

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/xml_events.hpp"
#include "zendra/common/excel/excel.hpp"

namespace excel = zendra::common::excel;

namespace {

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A zip archive with stored (uncompressed) entries.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out;
    std::string directory;
    for (const auto& [name, data] : files) {
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        const auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, 0);  // stored
        put16(out, 0);
        put16(out, 0);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        out += name;
        out += data;
        put32(directory, 0x02014b50);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(data.size()));
        put32(directory, static_cast<std::uint32_t>(data.size()));
        put16(directory, static_cast<std::uint32_t>(name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, offset);
        directory += name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(files.size()));
    put16(out, static_cast<std::uint32_t>(files.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

// `compare_engines`: the parts' text is at hand (made here, stored) and has no non-ASCII name, where the two
// engines may differ (see non_ascii_in_names).
void read_everything(std::string bytes, bool compare_engines) {
    excel::ReadLimits limits;
    limits.max_total_bytes = 64u << 20;  // keeps each run short; the bounds themselves are what is tested
    limits.max_part_bytes = 32u << 20;
    try {
        if (excel::detect_format(std::string_view(bytes)) != excel::WorkbookFormat::xlsx) return;
        if (compare_engines) {
            namespace detail = excel::detail;
            const auto scanned = zendra::testing::cell_events(bytes, detail::XmlEngine::scanner, limits);
            const auto expected = zendra::testing::cell_events(bytes, detail::XmlEngine::expat, limits);
            if (scanned != expected) {
                std::fprintf(stderr, "scanner and expat differ: %zu against %zu events; last: %s | %s\n",
                             scanned.size(), expected.size(), scanned.empty() ? "" : scanned.back().c_str(),
                             expected.empty() ? "" : expected.back().c_str());
                __builtin_trap();
            }
        }
        auto workbook = excel::Workbook::from_bytes(std::move(bytes), limits);
        for (const auto& name : workbook.sheet_names()) {
            const std::size_t width = workbook.column_count(name);
            const auto sheet =
                workbook.read_sheet(name, excel::ReadOptions{.usecols = {0, 1, 2, 3, 16383, 20000}});
            if (sheet.column_count != width) __builtin_trap();  // the two passes must agree
            for (const auto& row : sheet.rows) {
                if (row.cells.size() != 6 || row.number == 0 || row.number > excel::MAX_ROWS)
                    __builtin_trap();
            }
        }
    } catch (const excel::ExcelError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() >= 2 && input.substr(0, 2) == "PK") {
        read_everything(std::string(input), false);
        return 0;
    }
    static const char* const names[] = {
        "_rels/.rels",          "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml",
        "xl/sharedStrings.xml", "xl/styles.xml"};
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t start = 0;
    for (const char* name : names) {
        const auto end = input.find("\n--part--\n", start);
        files.emplace_back(
            name, std::string(input.substr(start, end == std::string_view::npos ? input.npos : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 10;
    }
    read_everything(stored_zip(files), !zendra::testing::non_ascii_in_names(input));
    return 0;
}
