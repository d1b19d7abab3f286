// An independent reader (openpyxl, run with Debian's /usr/bin/python3) opens what this layer's writer made:
// every cell must be a string cell holding exactly the text written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zendra/common/excel/excel.hpp"
#include "zendra/common/json.hpp"

namespace zendra::common::excel {
namespace {

// What openpyxl reads from the workbook at `path`: {"title": ..., "cells": [[data_type, value], ...]}, the
// first cell of every row.
Json openpyxl_cells(const std::filesystem::path& path) {
    // The script is placed inside double quotes on the shell command line, so its Python strings
    // use single quotes only. Unpacking (c,) raises an error if a row has more than one cell, and
    // json.dumps escapes non-ASCII text, so the output does not depend on the locale.
    const std::string script =
        "import json, sys, openpyxl\n"
        "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
        "print(json.dumps({'title': ws.title, 'cells': [[c.data_type, c.value] for (c,) in "
        "ws.iter_rows()]}))\n";
    // The path is single-quoted and must not contain a quote itself. Merging stderr into the pipe
    // puts a Python traceback into the exception text below.
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + path.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start python3");
    std::string out;
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    // A script that raised an exception exits with a nonzero status, so its output is reported
    // here instead of being parsed as JSON.
    if (pclose(pipe) != 0) throw std::runtime_error("openpyxl failed: " + out);
    return Json::parse(out);
}

bool have_openpyxl() {
    return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0;
}

TEST(ExcelOpenpyxlTest, OpenpyxlReadsEveryCellAsTheStringWritten) {
    if (!have_openpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    // Texts a spreadsheet could take for a formula, number, boolean or error, or could trim, plus
    // XML specials, a character outside the BMP, a line break, and Excel's limit of 32767
    // characters in a cell.
    const std::vector<std::string> texts = {"=1+2",         "00123",
                                            "1e5",          "True",
                                            "#DIV/0!",      "  blanks  ",
                                            "<&>\"'",       "提示词 \xF0\x9F\x98\x80",
                                            "line1\nline2", std::string(32767, 'y')};
    zendra::testing::TempDir dir("zendra-excel");
    const auto path = dir.path() / "ours.xlsx";
    XlsxWriter writer(path);
    writer.write_row({"text"});
    for (const auto& text : texts)
        writer.write_row({text});
    // The writer is still alive while openpyxl reads the file, so the workbook has to be completed
    // here and not by the destructor.
    writer.finish();

    const Json seen = openpyxl_cells(path);
    EXPECT_EQ(seen["title"], "Sheet1");
    // One row more than texts because of the "text" header, hence the i + 1 below.
    ASSERT_EQ(seen["cells"].size(), texts.size() + 1);
    EXPECT_EQ(seen["cells"][0], Json::array({"s", "text"}));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(seen["cells"][i + 1][0], "s") << i;
        // Comparing inside EXPECT_TRUE keeps a mismatch in the 32767-character text to 80 printed
        // characters.
        EXPECT_TRUE(seen["cells"][i + 1][1] == texts[i])
            << i << ": " << seen["cells"][i + 1][1].dump().substr(0, 80);
    }
}

// XML 1.0 forbids U+FFFE, U+FFFF and U+0007, and parsers turn a bare carriage return into a line
// feed. Each is expected as _xHHHH_ with its hex code, so "\r" shows as _x000D_.
TEST(ExcelOpenpyxlTest, TextsXmlCannotHoldStillGiveAWellFormedWorkbook) {
    if (!have_openpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    // openpyxl shows the escapes as they are stored; our reader decodes them (the unit tests).
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"\xEF\xBF\xBE", "_xFFFE_"},
        {"提示\xEF\xBF\xBF", "提示_xFFFF_"},
        {"bell\x07, cr\r", "bell_x0007_, cr_x000D_"},
    };
    zendra::testing::TempDir dir("zendra-excel");
    const auto path = dir.path() / "ours.xlsx";
    XlsxWriter writer(path);
    for (const auto& [text, shown] : texts)
        writer.write_row({text});
    writer.finish();
    const Json seen = openpyxl_cells(path)["cells"];
    // No header row is written here, so seen[i] matches texts[i] directly.
    ASSERT_EQ(seen.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(seen[i], Json::array({"s", texts[i].second})) << i;
}

}  // namespace
}  // namespace zendra::common::excel
