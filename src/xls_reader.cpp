// zendra-xls-reader: reads one .xls workbook for the server, in a process of its own, so that a damaged file
// that makes the parser (FreeXL) crash or run away costs this process only. The server starts it with the
// workbook as standard input and reads frames from standard output (zendra/common/excel/xls_frames.hpp).
//
//   zendra-xls-reader names <max_rows> <max_columns> <max_sheets> <max_text_bytes>
//   zendra-xls-reader sheet <index> <max_rows> <max_columns> <max_sheets> <max_text_bytes>
//
// It bounds itself before reading anything: address space, CPU time, no core file, no further processes.
// The server bounds the wall clock. FreeXL reads a boolean cell as the number 1 or 0: the format stores both
// as the same record kind and FreeXL does not tell them apart.

#include <freexl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zendra/common/excel/text.hpp"
#include "zendra/common/excel/xls_frames.hpp"

namespace {

namespace detail = zendra::common::excel::detail;
using detail::XlsRefusal;

constexpr rlim_t kAddressSpace = rlim_t{2} << 30;
constexpr rlim_t kCpuSeconds = 60;
// Frames are written in pieces of about this size.
constexpr std::size_t kFlushBytes = 64 * 1024;

std::string out;

bool flush() {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    out.clear();
    return true;
}

int refuse(XlsRefusal kind, const std::string& message) {
    detail::put_xls_refusal(out, kind, message);
    return flush() ? 0 : 1;
}

void limit(int resource, rlim_t value) {
    const rlimit bound{value, value};
    ::setrlimit(resource, &bound);
}

void bound_self() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(ZENDRA_XLS_READER_NO_AS_LIMIT)
    limit(RLIMIT_AS, kAddressSpace);  // the address sanitizer reserves far more than it uses
#endif
    limit(RLIMIT_CPU, kCpuSeconds);
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_NPROC, 0);
    limit(RLIMIT_FSIZE, 0);
}

std::string freexl_message(int code) {
    switch (code) {
        case FREEXL_INSUFFICIENT_MEMORY:
            return "not enough memory";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE:
        case FREEXL_CFBF_INVALID_SECTOR_SIZE:
            return "damaged compound-document header";
        case FREEXL_CFBF_READ_ERROR:
        case FREEXL_CFBF_SEEK_ERROR:
            return "truncated compound document";
        case FREEXL_CFBF_EMPTY_FAT_CHAIN:
        case FREEXL_CFBF_ILLEGAL_FAT_ENTRY:
        case FREEXL_INVALID_MINI_STREAM:
        case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY:
            return "damaged sector chain";
        case FREEXL_BIFF_INVALID_BOF:
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
            return "no workbook stream";
        case FREEXL_BIFF_INVALID_SST:
        case FREEXL_BIFF_ILLEGAL_SST_INDEX:
            return "damaged shared-string table";
        case FREEXL_INVALID_CHARACTER:
        case FREEXL_UNSUPPORTED_CHARSET:
            return "text in an unknown character set";
        case FREEXL_ILLEGAL_CELL_ROW_COL:
            return "cell outside the sheet";
        case FREEXL_ILLEGAL_RK_VALUE:
            return "damaged number";
        case FREEXL_CRAFTED_FILE:
            return "severely damaged or crafted file";
        default:
            return "error " + std::to_string(code);
    }
}

bool cell_text(const FreeXL_CellValue& value, std::string& text) {
    switch (value.type) {
        case FREEXL_CELL_INT:
            text = std::to_string(value.value.int_value);
            return true;
        case FREEXL_CELL_DOUBLE:
            text = detail::number_text(value.value.double_value);
            return true;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
            text = value.value.text_value != nullptr ? value.value.text_value : "";
            return true;
        case FREEXL_CELL_DATE:  // a date-time at midnight, as the .xlsx reader writes it
            text = value.value.text_value != nullptr ? std::string(value.value.text_value) + " 00:00:00" : "";
            return true;
        default:
            return false;
    }
}

struct Bounds {
    unsigned long rows = 0;
    unsigned long columns = 0;
    unsigned long sheets = 0;
    unsigned long text_bytes = 0;
};

int read_sheet(const void* handle, unsigned int index, const Bounds& bounds) {
    int code = freexl_select_active_worksheet(handle, static_cast<unsigned short>(index));
    if (code != FREEXL_OK) return refuse(XlsRefusal::corrupt, freexl_message(code));
    unsigned int rows = 0;
    unsigned short columns = 0;
    code = freexl_worksheet_dimensions(handle, &rows, &columns);
    if (code != FREEXL_OK) return refuse(XlsRefusal::corrupt, freexl_message(code));
    if (rows > bounds.rows || columns > bounds.columns)
        return refuse(XlsRefusal::limit, "is larger than the bounds of a sheet");
    std::string text;
    for (unsigned int r = 0; r < rows; ++r) {
        bool any = false;
        for (unsigned short c = 0; c < columns; ++c) {
            FreeXL_CellValue value;
            code = freexl_get_cell_value(handle, r, c, &value);
            if (code != FREEXL_OK) return refuse(XlsRefusal::corrupt, freexl_message(code));
            if (!cell_text(value, text) || text.empty()) continue;  // blank cells cost nothing
            if (text.size() > bounds.text_bytes)
                return refuse(XlsRefusal::limit,
                              "has a cell longer than " + std::to_string(bounds.text_bytes) + " bytes");
            detail::put_xls_cell(out, r, c, text);
            any = true;
        }
        if (any) detail::put_xls_row_end(out, r);
        if (out.size() >= kFlushBytes && !flush()) return 1;
    }
    detail::put_xls_end(out);
    return flush() ? 0 : 1;
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int first_bound = mode == "sheet" ? 3 : 2;
    if ((mode != "names" && mode != "sheet") || argc != first_bound + 4) {
        std::fprintf(stderr,
                     "usage: zendra-xls-reader names|sheet <index> <max_rows> <max_columns> <max_sheets> "
                     "<max_text_bytes> < workbook.xls\n");
        return 2;
    }
    const unsigned long index = mode == "sheet" ? std::strtoul(argv[2], nullptr, 10) : 0;
    Bounds bounds{
        std::strtoul(argv[first_bound], nullptr, 10), std::strtoul(argv[first_bound + 1], nullptr, 10),
        std::strtoul(argv[first_bound + 2], nullptr, 10), std::strtoul(argv[first_bound + 3], nullptr, 10)};

    struct stat info {};
    if (::fstat(STDIN_FILENO, &info) != 0 || !S_ISREG(info.st_mode))
        return refuse(XlsRefusal::io, "the workbook is not a regular file");
    // FreeXL opens by name: the file on standard input, opened anew.
    const void* handle = nullptr;
    const int code = freexl_open("/proc/self/fd/0", &handle);
    // Closed on every way out, so that a leak checker sees nothing left.
    const std::unique_ptr<const void, void (*)(const void*)> closer(handle,
                                                                    [](const void* h) { freexl_close(h); });
    if (code != FREEXL_OK) {
        if (code == FREEXL_FILE_NOT_FOUND) return refuse(XlsRefusal::io, "the file cannot be opened");
        return refuse(XlsRefusal::corrupt, freexl_message(code));
    }
    unsigned int password = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK &&
        password == FREEXL_BIFF_OBFUSCATED)
        return refuse(XlsRefusal::corrupt, "it is protected by a password");
    unsigned int count = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK)
        return refuse(XlsRefusal::corrupt, "it lists no sheets");
    if (count > bounds.sheets)
        return refuse(XlsRefusal::limit, "has more than " + std::to_string(bounds.sheets) + " sheets");
    if (mode == "sheet") {
        if (index >= count) return refuse(XlsRefusal::corrupt, "a sheet is missing");
        return read_sheet(handle, static_cast<unsigned int>(index), bounds);
    }
    for (unsigned int i = 0; i < count; ++i) {
        const char* name = nullptr;
        if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(i), &name) != FREEXL_OK ||
            name == nullptr)
            return refuse(XlsRefusal::corrupt, "a sheet has no name");
        detail::put_xls_name(out, name);
    }
    detail::put_xls_end(out);
    return flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bound_self();
    return run(argc, argv);
}
