// Fuzz target of the .xls path, as the server reads an upload. An input that starts with the
// compound-document signature is a whole .xls file (mutations of real workbooks): it is opened and every
// sheet read, the parser running in the helper process (zendra-xls-reader, built beside this program). Any
// other input is taken as the helper's answer itself and decoded, as if the helper had gone wrong. Either way
// this side must give rows or an ExcelError, and leave no child process and no open descriptor behind (run it
// with -print_funcs=0, so that the sanitizers start no symbolizer of their own). At exit it tells how many
// inputs went each way.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zendra/common/excel/excel.hpp"
#include "zendra/common/excel/xls_frames.hpp"

namespace excel = zendra::common::excel;

namespace {

std::uint64_t whole_files = 0;
std::uint64_t answers = 0;
std::uint64_t refused = 0;

struct Discard : excel::detail::CellSink {
    std::size_t cells = 0;
    void cell(std::uint32_t, std::uint32_t, std::string_view text) override { cells += text.size() > 0; }
    void row_end(std::uint32_t) override {}
};

int open_descriptors() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++n;
        ::closedir(dir);
    }
    return n;
}

// Children of this process that are .xls helpers, running or not yet reaped.
int helpers_left() {
    int n = 0;
    const std::string parent = " " + std::to_string(::getpid()) + " ";
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            std::FILE* f = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
            if (f == nullptr) continue;
            char line[512] = {};
            const std::size_t got = std::fread(line, 1, sizeof line - 1, f);
            std::fclose(f);
            const std::string_view stat(line, got);
            // "pid (comm) state ppid ...": the comm is cut to 15 characters.
            const auto close = stat.rfind(')');
            if (close == std::string_view::npos || stat.find("(zendra-xls-read)") == std::string_view::npos)
                continue;
            if (stat.substr(close + 2).find(parent) == 1) ++n;  // after the one-letter state
        }
        ::closedir(dir);
    }
    return n;
}

void report() {
    std::fprintf(stderr,
                 "xls_fuzz: %llu whole .xls files through the helper, %llu helper answers decoded, %llu "
                 "refused as damaged\n",
                 static_cast<unsigned long long>(whole_files), static_cast<unsigned long long>(answers),
                 static_cast<unsigned long long>(refused));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int baseline = [] {
        std::atexit(report);
        return open_descriptors();
    }();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    excel::ReadLimits limits;
    limits.max_total_bytes = 1 << 20;
    try {
        if (input.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
            ++whole_files;
            excel::Workbook workbook = excel::Workbook::from_bytes(std::string(input), limits);
            for (const auto& name : workbook.sheet_names()) {
                workbook.column_count(name);
                workbook.read_sheet(name, excel::ReadOptions{.usecols = {0, 1, 2, 3}});
            }
        } else {
            ++answers;
            limits.max_text_bytes = 64;
            limits.max_rows = 1000;
            Discard sink;
            excel::detail::XlsFrameDecoder decoder(limits, "fuzz.xls", &sink);
            // Fed in two pieces, so that frames split across reads are decoded too.
            decoder.feed(input.substr(0, input.size() / 2));
            decoder.feed(input.substr(input.size() / 2));
            decoder.finish();
        }
    } catch (const excel::ExcelError&) {
        ++refused;
    }
    // Every helper is reaped (the sanitizers' own symbolizer may be a child too), and every descriptor
    // closed.
    if (const int left = helpers_left(); left > 0) {
        std::fprintf(stderr, "helper processes left behind: %d\n", left);
        std::abort();
    }
    if (open_descriptors() > baseline) {
        std::fprintf(stderr, "descriptors left open: %d, at first %d\n", open_descriptors(), baseline);
        std::abort();
    }
    return 0;
}
