#pragma once

// Excel workbooks: writing .xlsx, reading .xlsx and .xls.
//
// Every cell is text, both ways. The writer stores each value as a string cell (never a number or a formula,
// so "00123" and "=1+2" come back as typed). The readers give every cell as text: strings as stored, numbers
// in their shortest form (integral numbers without ".0": 3, not 3.0), booleans as "True"/"False", error cells
// as their code ("#DIV/0!"), empty cells as "".
//
// Workbooks come from users and are not trusted: the readers refuse DTDs and entities, bound what they
// decompress and keep, check every cell reference and shared-string index, and never trust the size a file
// declares. A damaged or hostile file gives an ExcelError (below), never a crash, and every handle is
// released.
//
// Not thread-safe per object; separate objects may be used on separate threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/errors.hpp"
#include "zendra/common/json.hpp"

namespace zendra::common::excel {

// ---------------------------------------------------------------------------------------------------------------
// Errors. Every failure of this module is an ExcelError (a ValueError: the input is at fault), except a
// WorkbookIOError for a file that cannot be opened, read or written.

class ExcelError : public ValueError {
  public:
    using ValueError::ValueError;
};

// The file is neither a zip package (.xlsx) nor a compound document (.xls): a CSV or text renamed .xlsx, an
// empty file, a picture.
class WorkbookFormatError : public ExcelError {
  public:
    using ExcelError::ExcelError;
};

// The file has the right signature but is damaged or not a valid workbook: truncated zip, missing parts,
// malformed XML, a DTD, a cell reference or shared-string index out of range, a broken compound document.
class CorruptWorkbookError : public ExcelError {
  public:
    using ExcelError::ExcelError;
};

// The workbook goes beyond a bound of ReadLimits (a zip bomb, too many rows, sheets or shared strings).
class WorkbookLimitError : public ExcelError {
  public:
    using ExcelError::ExcelError;
};

// No sheet of that name in the workbook.
class SheetNotFoundError : public ExcelError {
  public:
    using ExcelError::ExcelError;
};

// The writer was given what a workbook cannot hold: a text over 32,767 characters, more than 1,048,576 rows
// or 16,384 columns, text that is not UTF-8, a sheet name a workbook does not allow.
class ExcelWriteError : public ExcelError {
  public:
    using ExcelError::ExcelError;
};

// The file could not be opened, read or written (missing file, no permission, disk full).
class WorkbookIOError : public ExcelError {
  public:
    using ExcelError::ExcelError;
};

// Sheet bounds of the format.
inline constexpr std::size_t MAX_ROWS = 1'048'576;
inline constexpr std::size_t MAX_COLUMNS = 16'384;
inline constexpr std::size_t MAX_TEXT_CHARS = 32'767;

// ---------------------------------------------------------------------------------------------------------------
// Writer: one sheet, a title row, then rows of text, in order. The workbook is built in memory, with no
// temporary file: each row is compressed into it as it comes, so memory holds the compressed workbook, not
// the rows.
//
//   XlsxWriter writer;                       // in memory
//   writer.write_row(titles);
//   for (...) writer.write_row(cells);
//   std::string bytes = writer.finish();     // the complete .xlsx
//
// Cells: an empty text leaves the cell empty. What a sheet's XML cannot carry (control characters, a carriage
// return, U+FFFE, U+FFFF) is written as an "_xHHHH_" escape, and a literal "_xHHHH_" in a text is escaped as
// well, so that every text reads back exactly as written. Every failure (text too long, too many rows, I/O)
// throws ExcelWriteError (WorkbookIOError for the file) at the call that meets it, including finish(); a
// writer that threw must not be used further. A writer that is destroyed without finish() leaves no file
// behind (file mode).
class XlsxWriter {
  public:
    // Writes into memory; finish() returns the workbook's bytes.
    explicit XlsxWriter(std::string sheet_name = "Sheet1");
    // Writes the file `path` at finish() (created or replaced; until then nothing is written); finish()
    // returns an empty text.
    explicit XlsxWriter(const std::filesystem::path& path, std::string sheet_name = "Sheet1");
    ~XlsxWriter();
    XlsxWriter(XlsxWriter&&) noexcept;
    XlsxWriter& operator=(XlsxWriter&&) noexcept;
    XlsxWriter(const XlsxWriter&) = delete;
    XlsxWriter& operator=(const XlsxWriter&) = delete;

    // Appends one row; the first row written is the title row.
    void write_row(std::span<const std::string> cells);
    void write_row(std::initializer_list<std::string_view> cells);
    // Values as DataFormat gives them: a text as it is, null as an empty cell, any other value in its text
    // form (True, 3, ['a', 'b']); see zendra::text_form.
    void write_row(std::span<const Json> cells);

    // Rows written so far, the title row included.
    std::size_t rows_written() const noexcept;

    // Completes the workbook. In memory: returns its bytes. To a file: the file is complete, returns "".
    std::string finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Cuts `text` to the characters one cell holds (MAX_TEXT_CHARS), on a character boundary; true when it was
// cut. For what must be written whatever it holds (a report of refused rows).
bool fit_cell_text(std::string& text);

// One-call forms: a workbook with one sheet "Sheet1", the titles in its first row, then the rows.
std::string write_xlsx(const std::vector<std::string>& titles, const std::vector<std::vector<Json>>& rows);
void write_xlsx_file(const std::filesystem::path& path, const std::vector<std::string>& titles,
                     const std::vector<std::vector<Json>>& rows);

// ---------------------------------------------------------------------------------------------------------------
// Readers.

enum class WorkbookFormat { xlsx, xls };

// The kind of a workbook, judged by its first bytes (zip signature: xlsx; compound-document signature: xls),
// not by its name. Throws WorkbookFormatError for anything else, WorkbookIOError when the file cannot be
// read.
WorkbookFormat detect_format(const std::filesystem::path& path);
WorkbookFormat detect_format(std::string_view bytes);

// Bounds for untrusted workbooks. The defaults admit any workbook Excel itself can make of a realistic size
// and refuse bombs in well under a second of inflating per 100 MiB.
struct ReadLimits {
    std::uint64_t max_part_bytes = 256ull << 20;  // decompressed bytes of one XML part
    std::uint64_t max_total_bytes = 1ull << 30;   // decompressed bytes read from one workbook, all passes
    std::size_t max_zip_entries = 10'000;         // entries in the zip directory
    std::size_t max_sheets = 1'000;               // worksheets listed by the workbook
    std::size_t max_shared_strings = 4'194'304;   // entries of the shared-string table
    std::uint64_t max_shared_string_bytes = 256ull << 20;  // their text, all together
    std::size_t max_text_bytes = 1u << 20;                 // one cell's text (UTF-8 bytes)
    std::size_t max_rows = MAX_ROWS;                       // row number of any cell
    std::size_t max_columns = MAX_COLUMNS;                 // column number of any cell
    std::size_t max_xml_depth = 64;                        // element nesting of any part
};

// One data row of a sheet: its 1-based row number in the sheet, and its cells as text (the asked-for columns,
// in the order asked, "" for an empty cell).
struct SheetRow {
    std::uint32_t number = 0;
    std::vector<std::string> cells;
};

struct ReadOptions {
    // Zero-based column positions to keep, in the order wanted (0 is column A). Empty: every column, each row
    // then as long as the sheet is wide (column_count). A position beyond the sheet's last column reads "".
    std::vector<std::size_t> usecols;
    // When true, the first row that holds any non-empty cell is the header: it goes to Sheet::header, not
    // rows.
    bool header = true;
};

// A sheet as read: name, width, header and data rows. Only rows that hold at least one non-empty cell (in any
// column) are listed; their `number` tells where they are, so blank rows between them are simply absent.
struct Sheet {
    std::string name;
    std::size_t column_count = 0;     // as column_count() tells
    std::vector<std::string> header;  // the header row's asked-for cells; empty without a header
    std::vector<SheetRow> rows;
};

// An open workbook (.xlsx or .xls, judged by content). Opening reads the list of sheets; sheets are read on
// demand and streamed, so memory stays bounded by the shared strings and what the caller keeps, not by the
// sheet.
class Workbook {
  public:
    explicit Workbook(const std::filesystem::path& path, ReadLimits limits = {});
    // A workbook held in memory (an upload, a test).
    static Workbook from_bytes(std::string bytes, ReadLimits limits = {});
    ~Workbook();
    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;
    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;

    WorkbookFormat format() const noexcept;

    // Worksheet names in workbook order (chart sheets and macro sheets are not listed).
    const std::vector<std::string>& sheet_names() const noexcept;

    // The sheet's width: 1 + the zero-based position of the rightmost non-empty cell in any row, or 0 for a
    // sheet without any. Found by reading the cells, never from the size the file declares.
    // SheetNotFoundError for an unknown name.
    std::size_t column_count(const std::string& sheet_name);

    // Streams the sheet: `on_header` (may be empty) receives the header row when options.header is set, then
    // `on_row` each data row in sheet order. Memory: one row at a time.
    void read_sheet(const std::string& sheet_name, const ReadOptions& options,
                    const std::function<void(SheetRow&&)>& on_row,
                    const std::function<void(SheetRow&&)>& on_header = {});

    // The whole sheet collected.
    Sheet read_sheet(const std::string& sheet_name, const ReadOptions& options = {});

  private:
    Workbook();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Every sheet of the workbook at `path`, in workbook order.
std::vector<Sheet> read_excel(const std::filesystem::path& path, const ReadOptions& options = {},
                              const ReadLimits& limits = {});

// The width of sheet `sheet_name` of the workbook at `path` (see Workbook::column_count).
std::size_t get_excel_column_count(const std::filesystem::path& path, const std::string& sheet_name);

}  // namespace zendra::common::excel
