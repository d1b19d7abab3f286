// The .xlsx writer on libxlsxwriter, in constant-memory mode: each row goes to the sheet's temporary data as
// it is written. libxlsxwriter writes to a file name only, so a workbook "in memory" is an anonymous memory
// file (memfd) addressed as /proc/self/fd/N; a workbook for a path is written beside it and renamed into
// place on success, so a failed write never leaves a half-written file under the wanted name.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "zendra/common/excel/excel.hpp"
#include "zendra/common/excel/text.hpp"
#include "zendra/common/pyform.hpp"

namespace zendra::common::excel {
namespace {

std::string lxw_message(lxw_error error) {
    return lxw_strerror(error);
}

// Reads the whole memory file from its start.
std::string read_all(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw ExcelWriteError(std::string("cannot read the workbook: ") + std::strerror(errno));
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ExcelWriteError(std::string("cannot read the workbook: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace

struct XlsxWriter::Impl {
    lxw_workbook* workbook = nullptr;
    lxw_worksheet* worksheet = nullptr;
    int memory_fd = -1;             // in memory: the memfd
    std::filesystem::path target;   // to a file: the final name
    std::filesystem::path partial;  // to a file: the name written until finish()
    std::string sheet_name;
    std::size_t rows = 0;
    bool finished = false;

    ~Impl() {
        if (workbook != nullptr) {
            // Closing is the only way to free a libxlsxwriter workbook; it writes what it has, which is
            // dropped.
            workbook_close(workbook);
        }
        if (memory_fd >= 0) ::close(memory_fd);
        if (!partial.empty() && !finished) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
        }
    }

    void open(const std::string& file_name) {
        lxw_workbook_options options{};
        options.constant_memory = LXW_TRUE;
        options.tmpdir = nullptr;
        options.use_zip64 = LXW_FALSE;
        workbook = workbook_new_opt(file_name.c_str(), &options);
        if (workbook == nullptr) throw ExcelWriteError("cannot create the workbook " + file_name);
        worksheet = workbook_add_worksheet(workbook, sheet_name.c_str());
        if (worksheet == nullptr) throw ExcelWriteError("cannot add the sheet \"" + sheet_name + "\"");
    }

    void check_usable() const {
        if (finished || workbook == nullptr) throw ExcelWriteError("the workbook is already finished");
    }

    void begin_row(std::size_t width) {
        check_usable();
        if (rows >= MAX_ROWS) {
            throw ExcelWriteError("a sheet holds at most " + std::to_string(MAX_ROWS) +
                                  " rows, title row included");
        }
        if (width > MAX_COLUMNS) {
            throw ExcelWriteError("a sheet holds at most " + std::to_string(MAX_COLUMNS) + " columns; row " +
                                  std::to_string(rows + 1) + " has " + std::to_string(width));
        }
    }

    // Where a cell is, for messages; only built when one is needed.
    std::string where(std::size_t column) const {
        return "row " + std::to_string(rows + 1) + ", column " + std::to_string(column + 1);
    }

    // The text goes to the sheet as it is unless it must be escaped: most texts need no copy.
    void write_cell(std::size_t column, const std::string& text) {
        if (text.empty()) return;  // an empty cell
        const detail::CellTextScan scan = detail::scan_cell_text(text);
        if (!scan.valid_utf8) throw ExcelWriteError("the text of " + where(column) + " is not valid UTF-8");
        if (scan.chars > MAX_TEXT_CHARS) {
            throw ExcelWriteError("the text of " + where(column) + " has " + std::to_string(scan.chars) +
                                  " characters; a cell holds at most " + std::to_string(MAX_TEXT_CHARS));
        }
        std::string escaped;
        if (scan.needs_escape) escaped = detail::escape_cell_text(text);
        const lxw_error error =
            worksheet_write_string(worksheet, static_cast<lxw_row_t>(rows), static_cast<lxw_col_t>(column),
                                   scan.needs_escape ? escaped.c_str() : text.c_str(), nullptr);
        if (error != LXW_NO_ERROR)
            throw ExcelWriteError("cannot write " + where(column) + ": " + lxw_message(error));
    }

    void write_cell(std::size_t column, std::string_view text) {
        write_cell(column, std::string(text));  // a view need not end with a NUL
    }
};

XlsxWriter::XlsxWriter(std::string sheet_name) : impl_(std::make_unique<Impl>()) {
    impl_->sheet_name = std::move(sheet_name);
    impl_->memory_fd = ::memfd_create("zendra-xlsx", MFD_CLOEXEC);
    if (impl_->memory_fd < 0) {
        throw ExcelWriteError(std::string("cannot create an in-memory workbook: ") + std::strerror(errno));
    }
    impl_->open("/proc/self/fd/" + std::to_string(impl_->memory_fd));
}

XlsxWriter::XlsxWriter(const std::filesystem::path& path, std::string sheet_name)
    : impl_(std::make_unique<Impl>()) {
    impl_->sheet_name = std::move(sheet_name);
    impl_->target = path;
    // A unique name beside the target, so that the rename at the end stays on one file system.
    std::string pattern = path.string() + ".partial-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw WorkbookIOError("cannot write " + path.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0644);  // mkstemp makes it private; a workbook is an ordinary data file
    ::close(fd);
    impl_->partial = pattern;
    impl_->open(pattern);
}

XlsxWriter::~XlsxWriter() = default;
XlsxWriter::XlsxWriter(XlsxWriter&&) noexcept = default;
XlsxWriter& XlsxWriter::operator=(XlsxWriter&&) noexcept = default;

void XlsxWriter::write_row(std::span<const std::string> cells) {
    impl_->begin_row(cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c)
        impl_->write_cell(c, cells[c]);
    ++impl_->rows;
}

void XlsxWriter::write_row(std::initializer_list<std::string_view> cells) {
    impl_->begin_row(cells.size());
    std::size_t c = 0;
    for (const std::string_view cell : cells)
        impl_->write_cell(c++, cell);
    ++impl_->rows;
}

void XlsxWriter::write_row(std::span<const Json> cells) {
    impl_->begin_row(cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const Json& value = cells[c];
        if (value.is_null()) continue;
        if (value.is_string()) {
            impl_->write_cell(c, value.get_ref<const std::string&>());
        } else {
            impl_->write_cell(c, text_form(value));
        }
    }
    ++impl_->rows;
}

std::size_t XlsxWriter::rows_written() const noexcept {
    return impl_ ? impl_->rows : 0;
}

std::string XlsxWriter::finish() {
    Impl& impl = *impl_;
    impl.check_usable();
    lxw_workbook* workbook = impl.workbook;
    impl.workbook = nullptr;  // closed below whatever it answers
    const lxw_error error = workbook_close(workbook);
    if (error != LXW_NO_ERROR) throw ExcelWriteError("cannot complete the workbook: " + lxw_message(error));
    if (impl.memory_fd >= 0) {
        std::string bytes = read_all(impl.memory_fd);
        impl.finished = true;
        return bytes;
    }
    std::error_code ec;
    std::filesystem::rename(impl.partial, impl.target, ec);
    if (ec) throw WorkbookIOError("cannot write " + impl.target.string() + ": " + ec.message());
    impl.finished = true;
    return {};
}

namespace {

void write_table(XlsxWriter& writer, const std::vector<std::string>& titles,
                 const std::vector<std::vector<Json>>& rows) {
    writer.write_row(std::span<const std::string>(titles));
    for (const auto& row : rows)
        writer.write_row(std::span<const Json>(row));
}

}  // namespace

std::string write_xlsx(const std::vector<std::string>& titles, const std::vector<std::vector<Json>>& rows) {
    XlsxWriter writer;
    write_table(writer, titles, rows);
    return writer.finish();
}

void write_xlsx_file(const std::filesystem::path& path, const std::vector<std::string>& titles,
                     const std::vector<std::vector<Json>>& rows) {
    XlsxWriter writer(path);
    write_table(writer, titles, rows);
    writer.finish();
}

}  // namespace zendra::common::excel
