// The public reader: judges a workbook's format by its first bytes, opens the matching source (.xlsx or .xls)
// and turns the cells it streams into rows of the asked-for columns.

#include "zendra/common/excel/excel.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <numeric>

#include "zendra/common/excel/backend.hpp"

namespace zendra::common::excel {
namespace {

// An archive with no entries starts with its end record instead of a local file header, so
// ZIP_EMPTY is accepted too: an empty zip is judged .xlsx and goes on to the .xlsx source.
constexpr std::array<unsigned char, 4> ZIP_LOCAL = {'P', 'K', 0x03, 0x04};
constexpr std::array<unsigned char, 4> ZIP_EMPTY = {'P', 'K', 0x05, 0x06};
constexpr std::array<unsigned char, 8> COMPOUND = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Data shorter than the signature is no match, which also keeps the loop inside `bytes`. The cast
// matters where char is signed: a byte 0xD0 would otherwise compare as -48 with 208.
template <std::size_t N>
bool starts_with(std::string_view bytes, const std::array<unsigned char, N>& signature) {
    if (bytes.size() < N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<unsigned char>(bytes[i]) != signature[i]) return false;
    }
    return true;
}

std::optional<WorkbookFormat> format_of(std::string_view head) {
    if (starts_with(head, ZIP_LOCAL) || starts_with(head, ZIP_EMPTY)) return WorkbookFormat::xlsx;
    if (starts_with(head, COMPOUND)) return WorkbookFormat::xls;
    return std::nullopt;
}

WorkbookFormatError not_a_workbook(const std::string& what) {
    return WorkbookFormatError(what + " is neither an .xlsx nor an .xls workbook");
}

// Keeps the width of a sheet: 1 + the rightmost column holding a non-empty cell.
class WidthSink : public detail::CellSink {
  public:
    std::size_t width = 0;
    void cell(std::uint32_t, std::uint32_t column, std::string_view text) override {
        // An empty cell never widens the sheet: text in column 2 and an empty cell in column 9
        // give a width of 3.
        if (!text.empty()) width = std::max<std::size_t>(width, static_cast<std::size_t>(column) + 1);
    }
    void row_end(std::uint32_t) override {}
};

// Turns cells into rows of the asked-for columns. With no columns asked for, rows hold every column up to
// their last non-empty cell (the caller pads them to the sheet's width).
class RowAssembler : public detail::CellSink {
  public:
    // Keeps references to the column list and both callbacks, not copies, so all three must
    // outlive the assembler.
    RowAssembler(const ReadOptions& options, const std::function<void(SheetRow&&)>& on_row,
                 const std::function<void(SheetRow&&)>& on_header)
        : usecols_(options.usecols), header_pending_(options.header), on_row_(on_row), on_header_(on_header) {
        // Builds lookups indexed by column. For usecols {2, 0, 2}, wanted_ is {true, false, true}
        // and once_ is {true, false, false}: the second 2 finds wanted_[2] already set and takes
        // its once_ mark away.
        for (const std::size_t c : usecols_) {
            if (c >= MAX_COLUMNS) continue;  // past any sheet: always ""
            if (wanted_.size() <= c) {
                wanted_.resize(c + 1, false);
                once_.resize(c + 1, false);
            }
            once_[c] = !wanted_[c];
            wanted_[c] = true;
        }
        // The same size as wanted_, so the bounds check on wanted_ in cell() covers by_column_ as
        // well.
        by_column_.resize(wanted_.size());
    }

    std::size_t width = 0;

    void cell(std::uint32_t, std::uint32_t column, std::string_view text) override {
        // Done before the column filter: a row whose only text lies in a column nobody asked for
        // still counts as a row, and the width is that of the whole sheet.
        if (!text.empty()) {
            any_ = true;
            width = std::max<std::size_t>(width, static_cast<std::size_t>(column) + 1);
        }
        if (usecols_.empty()) {
            if (text.empty()) return;
            if (by_column_.size() <= column) by_column_.resize(static_cast<std::size_t>(column) + 1);
        } else if (column >= wanted_.size() || !wanted_[column]) {
            return;
        }
        // A column given twice in one row keeps the later text, and touched_ then lists it twice.
        by_column_[column].assign(text);
        touched_.push_back(column);
    }

    void row_end(std::uint32_t row) override {
        // A row without any text is dropped here and does not use up the pending header, so blank
        // rows above the titles are skipped.
        if (any_) {
            SheetRow out;
            out.number = row + 1;
            if (usecols_.empty()) {
                std::size_t row_width = 0;
                // Cells in columns 0 and 3 give a row of 4 with "" between them. The texts are
                // copied, not moved, because a column may be listed twice in touched_.
                for (const std::uint32_t c : touched_)
                    row_width = std::max<std::size_t>(row_width, c + 1);
                out.cells.resize(row_width);
                for (const std::uint32_t c : touched_)
                    out.cells[c] = by_column_[c];
            } else {
                out.cells.reserve(usecols_.size());
                for (const std::size_t c : usecols_) {
                    // by_column_ reaches the highest asked-for column below MAX_COLUMNS, so this
                    // branch takes just the positions the constructor passed over.
                    if (c >= by_column_.size()) {
                        out.cells.emplace_back();
                    } else if (once_[c]) {  // asked for once: the text moves into the row
                        out.cells.push_back(std::move(by_column_[c]));
                    } else {
                        out.cells.push_back(by_column_[c]);
                    }
                }
            }
            // The header is taken off even when no on_header_ was given, so that it never reaches
            // on_row_ as data.
            if (header_pending_) {
                header_pending_ = false;
                if (on_header_) on_header_(std::move(out));
            } else {
                on_row_(std::move(out));
            }
        }
        // Clears just the columns this row filled, so the cost follows the row's cells and not the
        // sheet's width. Without it, a text would show up again in a later row that has no cell in
        // that column.
        for (const std::uint32_t c : touched_)
            by_column_[c].clear();
        touched_.clear();
        any_ = false;
    }

  private:
    const std::vector<std::size_t>& usecols_;
    std::vector<bool> wanted_;
    std::vector<bool> once_;
    std::vector<std::string> by_column_;
    std::vector<std::uint32_t> touched_;
    bool any_ = false;
    bool header_pending_;
    const std::function<void(SheetRow&&)>& on_row_;
    const std::function<void(SheetRow&&)>& on_header_;
};

}  // namespace

WorkbookFormat detect_format(std::string_view bytes) {
    const auto format = format_of(bytes);
    if (!format) throw not_a_workbook("the data");
    return *format;
}

WorkbookFormat detect_format(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WorkbookIOError("cannot read " + path.string() + ": " + std::strerror(errno));
    std::array<char, 8> head{};
    in.read(head.data(), head.size());
    // A file under 8 bytes makes the read fail, but gcount() still tells how many bytes arrived,
    // so it is judged by those alone.
    const auto format = format_of(std::string_view(head.data(), static_cast<std::size_t>(in.gcount())));
    if (!format) throw not_a_workbook(path.string());
    return *format;
}

struct Workbook::Impl {
    WorkbookFormat format = WorkbookFormat::xlsx;
    std::unique_ptr<detail::WorkbookSource> source;
    // One entry per sheet, in the order of sheet_names(); empty until a full scan has measured
    // that sheet.
    std::vector<std::optional<std::size_t>> widths;
    std::string path;

    // Names are compared exactly, case included, and the first match wins.
    std::size_t index_of(const std::string& sheet_name) const {
        const auto& names = source->sheet_names();
        const auto found = std::find(names.begin(), names.end(), sheet_name);
        if (found == names.end())
            throw SheetNotFoundError("no sheet named \"" + sheet_name + "\" in " + path);
        return static_cast<std::size_t>(found - names.begin());
    }
};

// Leaves `source` null; from_bytes fills it before the workbook reaches a caller.
Workbook::Workbook() : impl_(std::make_unique<Impl>()) {}

Workbook::Workbook(const std::filesystem::path& path, ReadLimits limits) : impl_(std::make_unique<Impl>()) {
    impl_->path = path.string();
    impl_->format = detect_format(path);
    impl_->source = impl_->format == WorkbookFormat::xlsx ? detail::open_xlsx_file(impl_->path, limits)
                                                          : detail::open_xls_file(impl_->path, limits);
    impl_->widths.resize(impl_->source->sheet_names().size());
}

Workbook Workbook::from_bytes(std::string bytes, ReadLimits limits) {
    Workbook workbook;
    Impl& impl = *workbook.impl_;
    impl.path = "the workbook";
    // Must come before the move below, which gives the bytes away.
    impl.format = detect_format(std::string_view(bytes));
    impl.source = impl.format == WorkbookFormat::xlsx ? detail::open_xlsx(std::move(bytes), impl.path, limits)
                                                      : detail::open_xls(std::move(bytes), impl.path, limits);
    impl.widths.resize(impl.source->sheet_names().size());
    return workbook;
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from workbook has no Impl and can only be assigned to or destroyed.
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

WorkbookFormat Workbook::format() const noexcept {
    return impl_->format;
}

const std::vector<std::string>& Workbook::sheet_names() const noexcept {
    return impl_->source->sheet_names();
}

std::size_t Workbook::column_count(const std::string& sheet_name) {
    const std::size_t index = impl_->index_of(sheet_name);
    // The first call scans the whole sheet, later ones use the kept width. A scan that throws
    // stores nothing, so the next call scans again.
    if (!impl_->widths[index]) {
        WidthSink sink;
        impl_->source->scan(index, sink);
        impl_->widths[index] = sink.width;
    }
    return *impl_->widths[index];
}

// Rows are handed over before the sheet's end is seen, so reading every column needs the width
// beforehand: that costs an extra scan unless the width is already known. A width of 3 becomes
// usecols {0, 1, 2}, which gives each row its full length.
void Workbook::read_sheet(const std::string& sheet_name, const ReadOptions& options,
                          const std::function<void(SheetRow&&)>& on_row,
                          const std::function<void(SheetRow&&)>& on_header) {
    const std::size_t index = impl_->index_of(sheet_name);
    ReadOptions effective = options;
    if (effective.usecols.empty()) {
        effective.usecols.resize(column_count(sheet_name));
        std::iota(effective.usecols.begin(), effective.usecols.end(), std::size_t{0});
        // Passed on empty, the list would mean every column to the assembler.
        if (effective.usecols.empty()) return;  // no cell holds anything: no header, no rows
    }
    RowAssembler assembler(effective, on_row, on_header);
    impl_->source->scan(index, assembler);
    impl_->widths[index] = assembler.width;
}

// Needs one scan even for every column: rows are collected at their own lengths and padded once
// the width is known.
Sheet Workbook::read_sheet(const std::string& sheet_name, const ReadOptions& options) {
    const std::size_t index = impl_->index_of(sheet_name);
    Sheet sheet;
    sheet.name = sheet_name;
    const std::function<void(SheetRow &&)> on_row = [&](SheetRow&& row) {
        sheet.rows.push_back(std::move(row));
    };
    const std::function<void(SheetRow &&)> on_header = [&](SheetRow&& row) {
        sheet.header = std::move(row.cells);
    };
    RowAssembler assembler(options, on_row, on_header);
    impl_->source->scan(index, assembler);
    impl_->widths[index] = assembler.width;
    sheet.column_count = assembler.width;
    if (options.usecols.empty()) {  // every column: as wide as the sheet
        // No row is longer than the width, so resizing only adds "" cells. A sheet without text
        // has width 0 and keeps an empty header.
        if (options.header) sheet.header.resize(assembler.width);
        for (auto& row : sheet.rows)
            row.cells.resize(assembler.width);
    }
    return sheet;
}

// An error in one sheet ends the whole call; the sheets read before it are not returned.
std::vector<Sheet> read_excel(const std::filesystem::path& path, const ReadOptions& options,
                              const ReadLimits& limits) {
    Workbook workbook(path, limits);
    std::vector<Sheet> sheets;
    for (const auto& name : workbook.sheet_names())
        sheets.push_back(workbook.read_sheet(name, options));
    return sheets;
}

std::size_t get_excel_column_count(const std::filesystem::path& path, const std::string& sheet_name) {
    // Opens with the default ReadLimits and scans the sheet anew on each call, since the kept
    // width goes with the workbook.
    Workbook workbook(path);
    return workbook.column_count(sheet_name);
}

}  // namespace zendra::common::excel
