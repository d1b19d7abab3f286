#include "zendra/common/excel/excel.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/xlsx_package.hpp"
#include "support/xml_events.hpp"
#include "zendra/common/excel/xls_frames.hpp"
#include "zendra/common/utils/data_format.hpp"

namespace zendra::common::excel {
namespace {

using zendra::testing::cell_events;
using zendra::testing::make_package;
using zendra::testing::package_with_sheet_part;
using zendra::testing::sheet_package;
using zendra::testing::TempDir;

std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(ZENDRA_SOURCE_DIR) / "tests/fixtures/excel" / name;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Column A -> column B of every data row.
std::map<std::string, std::string> kinds_of(Workbook& workbook) {
    std::map<std::string, std::string> out;
    const Sheet sheet = workbook.read_sheet("Kinds", ReadOptions{.usecols = {0, 1}});
    for (const auto& row : sheet.rows)
        out[row.cells.at(0)] = row.cells.at(1);
    return out;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

const std::string LONG_TEXT = repeat("长", 100) + std::string(32667, 'x');  // 32,767 characters

// The cell kinds of make_fixtures.py and the text every reader gives for them.
const std::map<std::string, std::string> KINDS = {
    {"text", "plain text"},
    {"chinese", "提示词：统计销售额"},
    {"padded", "  padded  "},
    {"int", "42"},
    {"negative", "-12"},
    {"float", "3.25"},
    {"integral float", "7"},
    {"big", "100000000000000000000"},
    {"small", "1.5e-05"},
    {"true", "True"},
    {"false", "False"},
    {"error", "#DIV/0!"},
    {"empty", ""},
    {"formula text", "=1+2"},
    {"leading zeros", "00123"},
    {"escaped cr", "line1\rline2"},
    {"datetime", "2024-01-31 12:30:15"},
    {"date", "2024-01-31 00:00:00"},
    {"long", LONG_TEXT},
};

// Compares kind by kind, so that a failure names the kind and does not print 32,767 characters.
void expect_kinds(const std::map<std::string, std::string>& actual,
                  const std::map<std::string, std::string>& expected) {
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto& [kind, text] : expected) {
        const auto found = actual.find(kind);
        ASSERT_NE(found, actual.end()) << kind;
        if (text.size() > 100) {
            EXPECT_TRUE(found->second == text)
                << kind << ": " << found->second.size() << " bytes, tail "
                << found->second.substr(found->second.size() -
                                        std::min<std::size_t>(found->second.size(), 20));
        } else {
            EXPECT_EQ(found->second, text) << kind;
        }
    }
}

TEST(ExcelReadTest, CellKindsWrittenByOpenpyxl) {
    Workbook workbook(fixture("openpyxl_kinds.xlsx"));
    EXPECT_EQ(workbook.format(), WorkbookFormat::xlsx);
    expect_kinds(kinds_of(workbook), KINDS);
}

TEST(ExcelReadTest, CellKindsWrittenByXlwt) {
    Workbook workbook(fixture("xlwt_kinds.xls"));
    EXPECT_EQ(workbook.format(), WorkbookFormat::xls);
    auto expected = KINDS;
    // The .xls format stores booleans as numbers' kin and FreeXL reads them as 1 and 0 (stated in the
    // README).
    expected["true"] = "1";
    expected["false"] = "0";
    expected["error"] = "";                        // xlwt writes a formula without a cached result
    expected["escaped cr"] = "line1_x000D_line2";  // .xls has no escapes: the text is literal
    expected["long"] = repeat("长", 4000) + std::string(4000, 'x');  // see make_fixtures.py
    expect_kinds(kinds_of(workbook), expected);
}

TEST(ExcelReadTest, HandWrittenPartsWithEveryStructuralCorner) {
    Workbook workbook = Workbook::from_bytes(slurp(fixture("handmade_kinds.xlsx")));
    ASSERT_EQ(workbook.sheet_names(), std::vector<std::string>{"Hand"});
    EXPECT_EQ(workbook.column_count("Hand"), 6u);  // the <dimension> says A1; F6 holds a value
    const Sheet sheet = workbook.read_sheet("Hand", ReadOptions{.usecols = {0, 1, 2, 3, 5}});
    EXPECT_EQ(sheet.header, (std::vector<std::string>{"shared", "inline", "", "", ""}));
    ASSERT_EQ(sheet.rows.size(), 4u);
    EXPECT_EQ(sheet.rows[0].number, 2u);
    EXPECT_EQ(sheet.rows[0].cells, (std::vector<std::string>{"rich text  ", "inline rich", "", "東京", ""}));
    EXPECT_EQ(sheet.rows[1].number, 3u);  // a row without a number follows the one before
    EXPECT_EQ(sheet.rows[1].cells, (std::vector<std::string>{"xy", "#N/A", "True", "2.5", ""}));
    EXPECT_EQ(sheet.rows[2].number, 5u);  // cells without references take the next column
    EXPECT_EQ(sheet.rows[2].cells,
              (std::vector<std::string>{"a_x0041_b", "smile \xF0\x9F\x98\x80", "", "\r", ""}));
    EXPECT_EQ(sheet.rows[3].number, 6u);
    EXPECT_EQ(sheet.rows[3].cells, (std::vector<std::string>{"", "", "", "", "2024-02-29T10:00:00"}));
}

// The sheets fixture exists as .xlsx (openpyxl) and .xls (xlwt): both must read the same.
class ExcelSheetsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExcelSheetsTest, SheetsInWorkbookOrderWithWidthsAndRows) {
    const auto path = fixture(GetParam());
    Workbook workbook(path);
    EXPECT_EQ(workbook.sheet_names(), (std::vector<std::string>{"第二", "Header only", "Narrow"}));
    EXPECT_EQ(workbook.column_count("第二"), 5u);
    EXPECT_EQ(workbook.column_count("Header only"), 4u);
    EXPECT_EQ(get_excel_column_count(path, "Narrow"), 3u);
    EXPECT_THROW(workbook.column_count("Missing"), SheetNotFoundError);

    const auto sheets = read_excel(path, ReadOptions{.usecols = {0, 1, 2, 3}});
    ASSERT_EQ(sheets.size(), 3u);
    EXPECT_EQ(sheets[0].header, (std::vector<std::string>{"名称", "提示词", "数据源", "全部"}));
    ASSERT_EQ(sheets[0].rows.size(), 2u);  // the blank row between is not listed
    EXPECT_EQ(sheets[0].rows[0].cells, (std::vector<std::string>{"b1", "p1", "ds1, ds2", "N"}));
    EXPECT_EQ(sheets[0].rows[1].number, 4u);
    EXPECT_EQ(sheets[0].rows[1].cells, (std::vector<std::string>{"b2", "p2", "", "Y"}));
    EXPECT_TRUE(sheets[1].rows.empty());
    EXPECT_EQ(sheets[1].header.size(), 4u);
    EXPECT_EQ(sheets[2].rows.at(0).cells, (std::vector<std::string>{"n1", "p1", "d1", ""}));

    // Every column when none is asked for: rows as wide as the sheet.
    const Sheet all = workbook.read_sheet("第二");
    EXPECT_EQ(all.column_count, 5u);
    EXPECT_EQ(all.rows.at(0).cells, (std::vector<std::string>{"b1", "p1", "ds1, ds2", "N", ""}));
    EXPECT_EQ(all.rows.at(1).cells.at(4), "extra");
}

INSTANTIATE_TEST_SUITE_P(Writers, ExcelSheetsTest,
                         ::testing::Values("openpyxl_sheets.xlsx", "xlwt_sheets.xls"));

TEST(ExcelReadTest, MalformedInputsAreRefusedCleanly) {
    struct Case {
        const char* file;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"bad_csv.xlsx", "format"},
        {"bad_truncated.xlsx", "corrupt"},
        {"bad_dtd.xlsx", "corrupt"},
        {"bad_xxe.xlsx", "corrupt"},
        {"bad_missing_sheet.xlsx", "corrupt"},
        {"bad_missing_workbook.xlsx", "corrupt"},
        {"bad_index.xlsx", "corrupt"},
        {"bad_column.xlsx", "corrupt"},
        {"bad_row.xlsx", "limit"},
        {"bad_xml.xlsx", "corrupt"},
        {"bad_escape.xlsx", "corrupt"},
        {"bad_bomb.xlsx", "limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Opening and reading every sheet, from the file and from memory.
        const auto read_all = [](Workbook workbook) {
            for (const auto& name : workbook.sheet_names())
                workbook.read_sheet(name, ReadOptions{.usecols = {0}});
        };
        for (int from_memory = 0; from_memory < 2; ++from_memory) {
            try {
                if (from_memory != 0) {
                    read_all(Workbook::from_bytes(slurp(fixture(c.file))));
                } else {
                    read_all(Workbook(fixture(c.file)));
                }
                ADD_FAILURE() << "accepted";
            } catch (const WorkbookFormatError&) {
                EXPECT_STREQ(c.kind, "format");
            } catch (const CorruptWorkbookError& e) {
                EXPECT_STREQ(c.kind, "corrupt") << e.what();
            } catch (const WorkbookLimitError& e) {
                EXPECT_STREQ(c.kind, "limit") << e.what();
            }
        }
    }
}

TEST(ExcelReadTest, InflatedBytesAreCountedNotTakenFromTheHeaders) {
    // The bomb's declared size already exceeds the part bound; with a small total bound the counting while
    // inflating is what stops it, after about 10 MiB.
    ReadLimits limits;
    limits.max_part_bytes = 1ull << 40;
    limits.max_total_bytes = 10u << 20;
    const auto started = std::chrono::steady_clock::now();
    Workbook workbook(fixture("bad_bomb.xlsx"), limits);
    try {
        workbook.column_count("S");
        FAIL() << "accepted";
    } catch (const WorkbookLimitError& e) {
        EXPECT_NE(std::string(e.what()).find("inflates to more than 10485760"), std::string::npos)
            << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ExcelReadTest, CraftedSheetsHitTheirBounds) {
    ReadLimits small;
    small.max_shared_strings = 2;
    small.max_text_bytes = 1000;
    small.max_xml_depth = 8;
    struct Case {
        std::string name;
        std::string package;
    };
    std::string deep;
    for (int i = 0; i < 20; ++i)
        deep += "<a>";
    const std::vector<Case> cases = {
        {"too many shared strings", sheet_package("", "<si><t>a</t></si><si><t>b</t></si><si><t>c</t></si>")},
        {"long shared string", sheet_package("", "<si><t>" + std::string(1001, 'x') + "</t></si>")},
        {"long inline text",
         sheet_package("<row><c t=\"inlineStr\"><is><t>" + std::string(1001, 'x') + "</t></is></c></row>")},
        {"long text of references",
         sheet_package("<row><c t=\"inlineStr\"><is><t>" + repeat("&#26681;", 400) + "</t></is></c></row>")},
        {"long text of CJK", sheet_package("", "<si><t>" + repeat("根据", 200) + "</t></si>")},
        {"deep nesting", sheet_package(deep)},
        {"huge attribute", sheet_package("<row r=\"1\" x=\"" + std::string(5u << 20, 'x') + "\"/>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workbook workbook = Workbook::from_bytes(c.package, small);
        EXPECT_THROW(workbook.column_count("S"), WorkbookLimitError);
    }
    // Within bounds the same shapes read fine.
    Workbook fine = Workbook::from_bytes(
        sheet_package("<row><c t=\"s\"><v>1</v></c></row>", "<si><t>a</t></si><si><t>b</t></si>"), small);
    EXPECT_EQ(fine.read_sheet("S", ReadOptions{.usecols = {0}, .header = false}).rows.at(0).cells.at(0), "b");
}

TEST(ExcelReadTest, KindIsJudgedByContent) {
    TempDir dir("zendra-excel");
    // An .xls workbook under an .xlsx name, and the other way round.
    std::filesystem::copy_file(fixture("xlwt_sheets.xls"), dir.path() / "really_xls.xlsx");
    std::filesystem::copy_file(fixture("openpyxl_sheets.xlsx"), dir.path() / "really_xlsx.xls");
    EXPECT_EQ(Workbook(dir.path() / "really_xls.xlsx").format(), WorkbookFormat::xls);
    EXPECT_EQ(get_excel_column_count(dir.path() / "really_xlsx.xls", "Narrow"), 3u);
    std::ofstream(dir.path() / "empty.xlsx").close();
    EXPECT_THROW(Workbook(dir.path() / "empty.xlsx"), WorkbookFormatError);
    EXPECT_THROW(Workbook(dir.path() / "absent.xlsx"), WorkbookIOError);
    EXPECT_THROW(Workbook::from_bytes(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1garbage", 15)),
                 CorruptWorkbookError);
}

// ---- damaged .xls
// The .xls parser runs in a helper process: whatever a damaged file does to it, the reader gives rows or an
// ExcelError, and this process goes on.

// Opens the workbook and reads every sheet; "" when it reads, else the kind of refusal. Any other exception
// fails the test.
std::string outcome(std::string bytes) {
    try {
        Workbook workbook = Workbook::from_bytes(std::move(bytes));
        for (const auto& name : workbook.sheet_names())
            workbook.read_sheet(name, ReadOptions{.usecols = {0, 1, 2, 3}});
        return "";
    } catch (const CorruptWorkbookError&) {
        return "corrupt";
    } catch (const WorkbookLimitError&) {
        return "limit";
    } catch (const WorkbookFormatError&) {
        return "format";
    }
}

// Offsets of the BIFF record headers of the workbook stream, walked from its first BOF record.
std::vector<std::size_t> biff_records(const std::string& file) {
    std::vector<std::size_t> at;
    std::size_t pos = file.find(std::string("\x09\x08\x10\x00", 4));
    while (pos != std::string::npos && pos + 4 <= file.size() && at.size() < 400) {
        at.push_back(pos);
        const auto length = static_cast<std::size_t>(static_cast<unsigned char>(file[pos + 2])) |
                            static_cast<std::size_t>(static_cast<unsigned char>(file[pos + 3])) << 8;
        if (file.compare(pos, 2, std::string("\x0A\x00", 2)) == 0) break;  // EOF of the globals
        pos += 4 + length;
    }
    return at;
}

std::filesystem::path prompt_fixture() {
    return std::filesystem::path(ZENDRA_SOURCE_DIR) / "tests/fixtures/velmark/prompts.xls";
}

TEST(ExcelXlsDamageTest, ACrashOfTheParserIsACorruptWorkbook) {
    // One byte changed in the compound document makes the parser dereference a wild pointer.
    std::string bytes = slurp(prompt_fixture());
    ASSERT_GT(bytes.size(), 2680u);
    bytes[2680] = 0x57;
    try {
        Workbook::from_bytes(bytes);
        FAIL() << "accepted";
    } catch (const CorruptWorkbookError& e) {
        // A signal; in a sanitizer build the sanitizer's exit status instead.
        EXPECT_TRUE(std::string(e.what()).find("the reader stopped on signal") != std::string::npos ||
                    std::string(e.what()).find("the reader failed with exit status") != std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("not a readable .xls workbook"), std::string::npos) << e.what();
    }
    // The same file by name: the message names it.
    TempDir dir("zendra-excel");
    const auto path = dir.path() / "upload_0123456789.xls";
    std::ofstream(path, std::ios::binary) << bytes;
    try {
        Workbook{path};
        FAIL() << "accepted";
    } catch (const CorruptWorkbookError& e) {
        EXPECT_NE(std::string(e.what()).find("upload_0123456789.xls"), std::string::npos) << e.what();
    }
    // And the reader still works.
    EXPECT_EQ(outcome(slurp(prompt_fixture())), "");
}

TEST(ExcelXlsDamageTest, LyingRecordLengthsTruncationsAndRandomBytesGiveRowsOrAnError) {
    const std::string good = slurp(prompt_fixture());
    const auto records = biff_records(good);
    ASSERT_GT(records.size(), 20u) << "the workbook stream was not found";
    std::map<std::string, int> seen;
    // Each record's length field made to lie: zero, one short, one long, the largest.
    for (std::size_t i = 0; i < records.size(); i += 2) {
        for (const unsigned length : {0u, 0xFFFFu, 0x2020u}) {
            std::string bytes = good;
            bytes[records[i] + 2] = static_cast<char>(length & 0xFF);
            bytes[records[i] + 3] = static_cast<char>(length >> 8);
            ++seen[outcome(bytes)];
        }
        for (const int delta : {-1, 1}) {
            std::string bytes = good;
            bytes[records[i] + 2] =
                static_cast<char>(static_cast<unsigned char>(bytes[records[i] + 2]) + delta);
            ++seen[outcome(bytes)];
        }
    }
    // Truncated streams.
    for (std::size_t size = 0; size < good.size(); size += 97)
        ++seen[outcome(good.substr(0, size))];
    // Random bytes in the compound-document header, then anywhere.
    std::mt19937 random(21);
    for (int i = 0; i < 200; ++i) {
        std::string bytes = good;
        const std::size_t span = i < 100 ? 512 : bytes.size();
        for (int k = 0; k < 1 + i % 3; ++k)
            bytes[random() % span] = static_cast<char>(random() & 0xFF);
        ++seen[outcome(bytes)];
    }
    // Every case ended in rows or a refusal (anything else failed above); both kinds occur.
    EXPECT_GT(seen["corrupt"], 50) << "refused: " << seen["corrupt"];
    EXPECT_GT(seen[""], 10) << "read: " << seen[""];
}

TEST(ExcelXlsDamageTest, AnAnswerOfTheHelperThatDoesNotDecodeIsRefused) {
    ReadLimits limits;
    limits.max_rows = 100;
    limits.max_text_bytes = 8;
    struct Recorder : detail::CellSink {
        std::vector<std::string> got;
        void cell(std::uint32_t row, std::uint32_t column, std::string_view text) override {
            got.push_back(std::to_string(row) + ":" + std::to_string(column) + "=" + std::string(text));
        }
        void row_end(std::uint32_t row) override { got.push_back("end " + std::to_string(row)); }
    };
    std::string good;
    detail::put_xls_cell(good, 0, 1, "a");
    detail::put_xls_row_end(good, 0);
    detail::put_xls_cell(good, 2, 0, "bc");
    detail::put_xls_row_end(good, 2);
    detail::put_xls_end(good);
    {
        // Fed one byte at a time, the frames decode as written.
        Recorder sink;
        detail::XlsFrameDecoder decoder(limits, "w.xls", &sink);
        for (const char c : good)
            decoder.feed(std::string_view(&c, 1));
        decoder.finish();
        EXPECT_EQ(sink.got, (std::vector<std::string>{"0:1=a", "end 0", "2:0=bc", "end 2"}));
    }
    std::string backwards;
    detail::put_xls_cell(backwards, 3, 0, "a");
    detail::put_xls_cell(backwards, 2, 0, "a");
    std::string past_end = good + "Z";
    std::string refused;
    detail::put_xls_refusal(refused, detail::XlsRefusal::corrupt, "no workbook stream");
    std::string long_cell;
    detail::put_xls_cell(long_cell, 0, 0, "123456789");
    std::string far_row;
    detail::put_xls_cell(far_row, 100, 0, "a");
    std::string not_utf8;
    detail::put_xls_cell(not_utf8, 0, 0, "\xC3");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {good.substr(0, good.size() - 1), "corrupt"},  // stops early
        {good.substr(0, 7), "corrupt"},                // inside a frame
        {"", "corrupt"},
        {"Q", "corrupt"},
        {backwards, "corrupt"},
        {past_end, "corrupt"},
        {refused, "corrupt"},
        {std::string("N\xFF\xFF\xFF\xFF", 5), "corrupt"},
        {not_utf8, "corrupt"},
        {long_cell, "limit"},
        {far_row, "limit"},
    };
    for (const auto& [bytes, kind] : cases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        Recorder sink;
        detail::XlsFrameDecoder decoder(limits, "w.xls", &sink);
        try {
            decoder.feed(bytes);
            decoder.finish();
            ADD_FAILURE() << "accepted";
        } catch (const CorruptWorkbookError& e) {
            EXPECT_EQ(kind, "corrupt") << e.what();
            EXPECT_NE(std::string(e.what()).find("w.xls"), std::string::npos) << e.what();
        } catch (const WorkbookLimitError& e) {
            EXPECT_EQ(kind, "limit") << e.what();
        }
    }
}

// ---- writer
// ---------------------------------------------------------------------------------------------------

const std::vector<std::string> NASTY_TEXTS = {
    "=1+2",
    "00123",
    "1e5",
    "True",
    "_x000D_",
    "a_x005F_x0041_b",
    "_x_ _x12_ _xZZZZ_",
    "line1\r\nline2\ttab",
    std::string("nul\x01\x1f", 5),
    std::string("a NUL\0inside, then more", 23),
    "a plain ASCII run, then _x0041_ and _X0041_ and _x00411_",
    "  blanks  ",
    "<&>\"'",
    "提示词 \xF0\x9F\x98\x80",
    "全角！ \xEF\xBF\xBD \xED\x9F\xBF \xE0\xA0\x80",
    // What XML 1.0 cannot hold: U+FFFE and U+FFFF, alone, among CJK, at both ends; every control character;
    // a carriage return alone.
    "\xEF\xBF\xBE",
    "\xEF\xBF\xBF提示\xEF\xBF\xBE词\xEF\xBF\xBF",
    "ascii run \xEF\xBF\xBE then more ascii \xEF\xBF\xBF",
    [] {
        std::string all;
        for (char c = 1; c < 0x20; ++c)
            all += std::string("run of eight ") + c;
        return all;
    }(),
    "\r",
    // A literal "_xHHHH" just before a character that is escaped: together they must not read as an escape.
    "_x1417\x01 and _x0041\xEF\xBF\xBE and _x0041\r",
    "\x7F and \xC2\x85 and \xEF\xBF\xBD stay as they are",
    LONG_TEXT,
};

TEST(ExcelWriteTest, RoundTripKeepsEveryText) {
    XlsxWriter writer;
    writer.write_row({"title", "text"});
    for (std::size_t i = 0; i < NASTY_TEXTS.size(); ++i)
        writer.write_row({std::to_string(i), NASTY_TEXTS[i]});
    EXPECT_EQ(writer.rows_written(), NASTY_TEXTS.size() + 1);
    Workbook workbook = Workbook::from_bytes(writer.finish());
    ASSERT_EQ(workbook.sheet_names(), std::vector<std::string>{"Sheet1"});
    const Sheet sheet = workbook.read_sheet("Sheet1", ReadOptions{.usecols = {0, 1}});
    EXPECT_EQ(sheet.header, (std::vector<std::string>{"title", "text"}));
    ASSERT_EQ(sheet.rows.size(), NASTY_TEXTS.size());
    for (std::size_t i = 0; i < NASTY_TEXTS.size(); ++i) {
        EXPECT_EQ(sheet.rows[i].cells[1], NASTY_TEXTS[i]) << "text " << i;
    }
}

// A sheet of several MiB is deflated in many pieces on several threads; joined they must read back as one
// stream whose every row (and checksum) is what was written, texts that straddle two pieces included.
TEST(ExcelWriteTest, ASheetDeflatedInManyPiecesReadsBackWhole) {
    XlsxWriter writer;
    writer.write_row({"n", "text"});
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 24000; ++i) {
        std::string text = "行 " + std::to_string(i) + ": ";
        for (std::size_t k = 0; k < 1 + i % 37; ++k)
            text += NASTY_TEXTS[(i + k) % (NASTY_TEXTS.size() - 1)];  // all but the long one
        texts.push_back(std::move(text));
        writer.write_row({std::to_string(i), texts.back()});
    }
    const std::string bytes = writer.finish();
    Workbook workbook = Workbook::from_bytes(bytes);
    const Sheet sheet = workbook.read_sheet("Sheet1", ReadOptions{.usecols = {0, 1}});
    ASSERT_EQ(sheet.rows.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(sheet.rows[i].cells[0], std::to_string(i));
        ASSERT_EQ(sheet.rows[i].cells[1], texts[i]) << "row " << i;
    }
}

TEST(ExcelWriteTest, JsonValuesAndFilesWithDataFormat) {
    using utils::data_format::AxisObj;
    using utils::data_format::DataFormat;
    const std::vector<AxisObj> axes = {{.name = "名称", .value = "name"},
                                       {.name = "Flag", .value = "flag"},
                                       {.name = "Errors", .value = "errors"}};
    const std::vector<Json> maps = {
        Json{{"flag", "N"}, {"name", "00123"}, {"errors", Json::array({"dup", 3})}},
        Json{{"name", nullptr}, {"flag", true}},  // no "errors" key
    };
    auto [rows, titles] = DataFormat::convert_object_array_for_pandas(axes, maps);
    EXPECT_EQ(titles, (std::vector<std::string>{"名称", "Flag", "Errors"}));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<Json>{"00123", "N", Json::array({"dup", 3})}));
    EXPECT_EQ(rows[1], (std::vector<Json>{nullptr, true, nullptr}));
    EXPECT_THROW(DataFormat::convert_object_array_for_pandas(axes, {Json::array()}), TypeError);

    TempDir dir("zendra-excel");
    const auto path = dir.path() / "out_error.xlsx";
    write_xlsx_file(path, titles, rows);
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path(), path);  // nothing else left beside it
    const Sheet sheet = Workbook(path).read_sheet("Sheet1");
    EXPECT_EQ(sheet.header, titles);
    ASSERT_EQ(sheet.rows.size(), 2u);
    EXPECT_EQ(sheet.rows[0].cells, (std::vector<std::string>{"00123", "N", "['dup', 3]"}));
    EXPECT_EQ(sheet.rows[1].cells, (std::vector<std::string>{"", "True", ""}));

    // A table with the title row only.
    const Sheet empty = Workbook::from_bytes(write_xlsx(titles, {})).read_sheet("Sheet1");
    EXPECT_EQ(empty.header, titles);
    EXPECT_TRUE(empty.rows.empty());
}

TEST(ExcelWriteTest, WhatACellOrSheetCannotHoldFailsClearly) {
    {
        XlsxWriter writer;
        std::string too_long(MAX_TEXT_CHARS + 1, 'x');
        EXPECT_THROW(writer.write_row({too_long}), ExcelWriteError);
    }
    {
        XlsxWriter writer;
        try {
            writer.write_row({"ok", std::string("\xC3\x28", 2)});
            FAIL() << "accepted";
        } catch (const ExcelWriteError& e) {
            EXPECT_NE(std::string(e.what()).find("row 1, column 2 is not valid UTF-8"), std::string::npos)
                << e.what();
        }
    }
    // Malformed UTF-8 anywhere in a text, after a run of ASCII or of three-byte characters too.
    for (const std::string& bad :
         {std::string("\xE4\xB8", 2), std::string("\xE4\x28\xA0", 3), std::string("\xED\xA0\x80", 3),
          std::string("\xE0\x80\x80", 3), std::string("\xF5\x80\x80\x80", 4), std::string("\xC0\xAF", 2),
          "twelve bytes" + std::string("\x80", 1), repeat("长", 5) + "\xE9\xBF",
          repeat("长", 5) + "\xE9\xBFx", repeat("长", 5) + "\xEF\xBF"}) {
        XlsxWriter writer;
        EXPECT_THROW(writer.write_row({"ok", bad}), ExcelWriteError) << ::testing::PrintToString(bad);
    }
    {
        // Characters are counted, not bytes.
        XlsxWriter writer;
        writer.write_row({repeat("长", static_cast<int>(MAX_TEXT_CHARS))});
        EXPECT_THROW(writer.write_row({repeat("长", static_cast<int>(MAX_TEXT_CHARS) + 1)}), ExcelWriteError);
    }
    {
        XlsxWriter writer;
        EXPECT_THROW(writer.write_row(std::vector<std::string>(MAX_COLUMNS + 1, "x")), ExcelWriteError);
    }
    // The last row of a sheet takes a cell; one more row does not.
    XlsxWriter writer;
    for (std::size_t i = 0; i + 1 < MAX_ROWS; ++i)
        writer.write_row(std::span<const std::string>());
    writer.write_row({"last"});
    EXPECT_THROW(writer.write_row({"past"}), ExcelWriteError);
    const Sheet sheet =
        Workbook::from_bytes(writer.finish()).read_sheet("Sheet1", ReadOptions{.header = false});
    ASSERT_EQ(sheet.rows.size(), 1u);
    EXPECT_EQ(sheet.rows[0].number, MAX_ROWS);
    EXPECT_THROW(writer.finish(), ExcelWriteError);  // finished once
}

TEST(ExcelWriteTest, AFileWriterThatFailsLeavesNoFile) {
    TempDir dir("zendra-excel");
    {
        XlsxWriter writer(dir.path() / "never.xlsx");
        writer.write_row({"a"});
        EXPECT_THROW(writer.write_row({std::string(MAX_TEXT_CHARS + 1, 'x')}), ExcelWriteError);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_THROW(XlsxWriter(dir.path() / "no" / "such" / "folder.xlsx"), WorkbookIOError);
}

// ---- the XML engines
// -------------------------------------------------------------------------------------------

// UTF-8 text of ASCII and the Basic Multilingual Plane as UTF-16LE with its byte-order mark.
std::string utf16le(std::string_view utf8) {
    std::string out = "\xFF\xFE";
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        char32_t unit = c;
        std::size_t n = 1;
        if (c >= 0xE0) {
            unit = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
                   (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0) {
            unit = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            n = 2;
        }
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
        i += n;
    }
    return out;
}

TEST(ExcelReadTest, ScannerReadsEveryWorkbookAsExpatDoes) {
    std::vector<std::pair<std::string, std::string>> workbooks;  // name, bytes
    for (const auto& entry : std::filesystem::directory_iterator(fixture(""))) {
        if (entry.path().extension() == ".xlsx")
            workbooks.emplace_back(entry.path().filename().string(), slurp(entry.path()));
    }
    // This layer's writer: about 900 KiB of sheet, so that cells straddle the reads.
    XlsxWriter writer;
    for (int i = 0; i < 1500; ++i)
        writer.write_row({std::to_string(i),
                          NASTY_TEXTS[static_cast<std::size_t>(i) % (NASTY_TEXTS.size() - 1)],
                          repeat("根据销售表统计", 20)});
    workbooks.emplace_back("ours", writer.finish());
    // A sheet as openpyxl writes one (5 MiB, so inflated on a thread of its own): inline strings with every
    // CJK character as a decimal reference, no declaration; and the same sheet in UTF-16, which goes to
    // expat.
    std::string rows;
    for (int i = 1; i <= 6000; ++i) {
        rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) +
                "\" t=\"inlineStr\"><is><t>" + repeat("&#26681;&#25454;", 40 + i % 7) +
                "&amp;_x000D_</t></is></c><c r=\"B" + std::to_string(i) + "\" t=\"n\"><v>" +
                std::to_string(i) + ".5</v></c></row>";
    }
    const std::string sheet = sheet_package(rows);
    workbooks.emplace_back("references", sheet);
    std::string decoded_rows;
    for (int i = 1; i <= 6000; ++i) {
        decoded_rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) +
                        "\" t=\"inlineStr\"><is><t>" + repeat("根据", 40 + i % 7) +
                        "&amp;_x000D_</t></is></c><c r=\"B" + std::to_string(i) + "\" t=\"n\"><v>" +
                        std::to_string(i) + ".5</v></c></row>";
    }
    const std::string utf16 =
        package_with_sheet_part(utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><worksheet><sheetData>" +
                                        decoded_rows + "</sheetData></worksheet>"));
    workbooks.emplace_back("utf-16", utf16);

    for (const auto& [name, bytes] : workbooks) {
        SCOPED_TRACE(name);
        const auto scanned = cell_events(bytes, detail::XmlEngine::scanner);
        const auto expected = cell_events(bytes, detail::XmlEngine::expat);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(scanned.size(), expected.size());
        EXPECT_TRUE(scanned == expected);  // not printed: some hold 32,767 characters
        if (!name.starts_with("bad_")) {
            EXPECT_TRUE(expected.back() != "corrupt" && expected.back() != "limit");
        }
    }
    // The UTF-16 sheet reads as its UTF-8 twin.
    const auto utf16_cells = cell_events(utf16, detail::XmlEngine::scanner);
    EXPECT_TRUE(utf16_cells == cell_events(sheet, detail::XmlEngine::scanner));
    EXPECT_EQ(utf16_cells.at(1), "0,0=" + repeat("根据", 41) + "&\r");
}

}  // namespace
}  // namespace zendra::common::excel
