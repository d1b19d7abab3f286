// .xls reader on FreeXL. FreeXL reads a file by name, so a workbook held in memory is handed to it as an
// anonymous memory file (memfd) addressed as /proc/self/fd/N. FreeXL reads a boolean cell as the number 1 or
// 0: the format stores both as the same record kind and FreeXL does not tell them apart.

#include <freexl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zendra/common/excel/backend.hpp"
#include "zendra/common/excel/text.hpp"

namespace zendra::common::excel::detail {
namespace {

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

class XlsSource : public WorkbookSource {
  public:
    XlsSource(const std::string& open_path, const std::string& path, const ReadLimits& limits, int memory_fd)
        : path_(path), limits_(limits), memory_fd_(memory_fd) {
        struct stat info {};
        if (::stat(open_path.c_str(), &info) != 0) {
            release();
            throw WorkbookIOError("cannot read " + path + ": " + std::strerror(errno));
        }
        if (static_cast<std::uint64_t>(info.st_size) > limits.max_total_bytes) {
            release();
            throw WorkbookLimitError(path + " is larger than " + std::to_string(limits.max_total_bytes) +
                                     " bytes");
        }
        const int code = freexl_open(open_path.c_str(), &handle_);
        if (code != FREEXL_OK) {
            release();
            if (code == FREEXL_FILE_NOT_FOUND) throw WorkbookIOError("cannot read " + path);
            throw CorruptWorkbookError(path + " is not a readable .xls workbook: " + freexl_message(code));
        }
        unsigned int password = 0;
        if (freexl_get_info(handle_, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK &&
            password == FREEXL_BIFF_OBFUSCATED) {
            release();
            throw CorruptWorkbookError(path + " is protected by a password");
        }
        unsigned int count = 0;
        if (freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) {
            release();
            throw CorruptWorkbookError(path + " lists no sheets");
        }
        if (count > limits.max_sheets) {
            release();
            throw WorkbookLimitError(path + " has more than " + std::to_string(limits.max_sheets) +
                                     " sheets");
        }
        for (unsigned int i = 0; i < count; ++i) {
            const char* name = nullptr;
            if (freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name) != FREEXL_OK ||
                name == nullptr) {
                release();
                throw CorruptWorkbookError(path + " has a sheet without a name");
            }
            names_.emplace_back(name);
        }
    }

    ~XlsSource() override { release(); }
    XlsSource(const XlsSource&) = delete;
    XlsSource& operator=(const XlsSource&) = delete;

    const std::vector<std::string>& sheet_names() const override { return names_; }

    void scan(std::size_t index, CellSink& sink) override {
        const std::string where = "the sheet \"" + names_.at(index) + "\" of " + path_;
        int code = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index));
        if (code != FREEXL_OK) throw CorruptWorkbookError(where + " cannot be read: " + freexl_message(code));
        unsigned int rows = 0;
        unsigned short columns = 0;
        code = freexl_worksheet_dimensions(handle_, &rows, &columns);
        if (code != FREEXL_OK) throw CorruptWorkbookError(where + " cannot be read: " + freexl_message(code));
        if (rows > limits_.max_rows || columns > limits_.max_columns) {
            throw WorkbookLimitError(where + " is larger than the bounds of a sheet");
        }
        std::string text;
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < columns; ++c) {
                FreeXL_CellValue value;
                code = freexl_get_cell_value(handle_, r, c, &value);
                if (code != FREEXL_OK)
                    throw CorruptWorkbookError(where + " cannot be read: " + freexl_message(code));
                if (!cell_text(value, text)) continue;
                sink.cell(r, c, text);
            }
            sink.row_end(r);
        }
    }

  private:
    static bool cell_text(const FreeXL_CellValue& value, std::string& text) {
        switch (value.type) {
            case FREEXL_CELL_INT:
                text = std::to_string(value.value.int_value);
                return true;
            case FREEXL_CELL_DOUBLE:
                text = number_text(value.value.double_value);
                return true;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME:
                text = value.value.text_value != nullptr ? value.value.text_value : "";
                return true;
            case FREEXL_CELL_DATE:  // a date-time at midnight, as the .xlsx reader writes it
                text = value.value.text_value != nullptr ? std::string(value.value.text_value) + " 00:00:00"
                                                         : "";
                return true;
            default:
                return false;
        }
    }

    void release() noexcept {
        if (handle_ != nullptr) freexl_close(handle_);
        handle_ = nullptr;
        if (memory_fd_ >= 0) ::close(memory_fd_);
        memory_fd_ = -1;
    }

    std::string path_;
    ReadLimits limits_;
    int memory_fd_ = -1;
    const void* handle_ = nullptr;
    std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<WorkbookSource> open_xls(std::string bytes, const std::string& path,
                                         const ReadLimits& limits) {
    const int fd = ::memfd_create("zendra-xls", MFD_CLOEXEC);
    if (fd < 0)
        throw WorkbookIOError(std::string("cannot hold the workbook in memory: ") + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            throw WorkbookIOError(std::string("cannot hold the workbook in memory: ") + std::strerror(saved));
        }
        done += static_cast<std::size_t>(n);
    }
    bytes = std::string();  // the memory file holds it now
    return std::make_unique<XlsSource>("/proc/self/fd/" + std::to_string(fd), path, limits, fd);
}

std::unique_ptr<WorkbookSource> open_xls_file(const std::string& path, const ReadLimits& limits) {
    return std::make_unique<XlsSource>(path, path, limits, -1);
}

}  // namespace zendra::common::excel::detail
