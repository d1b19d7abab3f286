// Writes and reads 100,000 rows of four text columns (names, prompt texts of 150 characters, data-source
// lists, a flag) with the host's Excel layer and, in the same run, with pandas + openpyxl
// (bench/excel_pandas.py), and prints both times, their ratios and the reader's peak memory. The peak is
// measured in a fresh process per sheet size, reading without keeping rows, so it shows what the reader
// itself needs as sheets grow.
//
// excel_bench [--benchmark_...]          the whole comparison (arguments of the other benchmarks are ignored)
// excel_bench --peak FILE keep|stream    internal: one read, for the peak measurement

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zendra/common/excel/excel.hpp"

namespace excel = zendra::common::excel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t ROWS = 100'000;

std::string prompt_text() {
    std::string sentence = "根据销售表统计每个地区的月度销售额，并按同比增长率排序；";
    std::string text;
    for (int i = 0; i < 5; ++i)
        text += sentence;
    for (int i = 0; i < 4; ++i)
        text += "Use the fiscal calendar. ";
    // The first 150 characters (the Chinese part is 135 characters of 3 bytes).
    return text.substr(0, 135 * 3 + 15);
}

// The same rows as excel_pandas.py.
std::vector<std::vector<std::string>> make_rows(std::size_t n) {
    const std::string prompt = prompt_text();
    std::vector<std::vector<std::string>> rows;
    rows.reserve(n);
    char name[32];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "prompt-%06zu", i);
        std::string ds = i % 3 != 0 ? "ds_" + std::to_string(i % 7) + ", ds_" + std::to_string(i % 13) : "";
        rows.push_back({name, prompt, std::move(ds), i % 3 == 0 ? "Y" : "N"});
    }
    return rows;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_file(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& rows) {
    excel::XlsxWriter writer(path);
    writer.write_row({"name", "prompt", "datasource", "all_data_sources"});
    for (const auto& row : rows)
        writer.write_row(std::span<const std::string>(row));
    writer.finish();
}

// Every sheet, columns A to D as text, rows kept or only counted. With `check_width`, each sheet's width is
// found first, the way the prompt import does it (a second pass over the sheet).
std::size_t read_rows(const std::filesystem::path& path, bool keep, bool check_width = false) {
    excel::Workbook workbook(path);
    std::size_t count = 0;
    std::vector<excel::SheetRow> kept;
    const excel::ReadOptions options{.usecols = {0, 1, 2, 3}};
    for (const auto& name : workbook.sheet_names()) {
        if (check_width && workbook.column_count(name) < 4) continue;
        workbook.read_sheet(name, options, [&](excel::SheetRow&& row) {
            ++count;
            if (keep) kept.push_back(std::move(row));
        });
    }
    return count;
}

// This process's peak resident memory (VmHWM), in KiB.
long own_peak() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Peak resident memory of one read in a fresh process, in KiB. The child reports its own VmHWM: a forked
// child's ru_maxrss would include the parent's pages it was forked with.
long peak_of_read(const std::filesystem::path& path, bool keep) {
    const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --peak '" + path.string() + "' " +
                                (keep ? "keep" : "stream");
    long peak = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%ld", &peak) != 1) peak = -1;
        if (pclose(pipe) != 0) peak = -1;
    }
    return peak;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--peak") {
        read_rows(argv[2], std::string(argv[3]) == "keep");
        std::printf("%ld\n", own_peak());
        return 0;
    }
    const auto dir =
        std::filesystem::temp_directory_path() / ("zendra-excel-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto ours = dir / "ours.xlsx";
    const auto theirs = dir / "pandas.xlsx";

    const auto rows = make_rows(ROWS);
    // Best of three for our side; the Python side runs once (it takes seconds).
    double write_s = 1e9;
    double write_memory_s = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        write_file(ours, rows);
        write_s = std::min(write_s, seconds_since(start));
        start = Clock::now();
        excel::XlsxWriter writer;
        writer.write_row({"name", "prompt", "datasource", "all_data_sources"});
        for (const auto& row : rows)
            writer.write_row(std::span<const std::string>(row));
        const std::string bytes = writer.finish();
        write_memory_s = std::min(write_memory_s, seconds_since(start));
    }

    const std::string command = "/usr/bin/python3 " + std::string(ZENDRA_BENCH_DIR) + "/excel_pandas.py " +
                                std::to_string(ROWS) + " " + theirs.string() + " " + ours.string() + " " +
                                theirs.string();
    nlohmann::json py;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::string out;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        if (pclose(pipe) == 0) py = nlohmann::json::parse(out, nullptr, false);
    }

    double read_ours_s = 1e9;
    double read_theirs_s = 1e9;
    double import_ours_s = 1e9;
    std::size_t count_ours = 0;
    std::size_t count_theirs = 0;
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        count_ours = read_rows(ours, true);
        read_ours_s = std::min(read_ours_s, seconds_since(start));
        start = Clock::now();
        count_theirs = std::filesystem::exists(theirs) ? read_rows(theirs, true) : 0;
        read_theirs_s = std::min(read_theirs_s, seconds_since(start));
        start = Clock::now();
        read_rows(ours, true, true);
        import_ours_s = std::min(import_ours_s, seconds_since(start));
    }

    std::printf("excel: %zu rows x 4 text columns (prompt texts of 150 characters)\n", ROWS);
    std::printf("  write  ours: %.3f s to a file, %.3f s in memory (%.1f MiB)\n", write_s, write_memory_s,
                static_cast<double>(std::filesystem::file_size(ours)) / (1 << 20));
    std::printf(
        "  read   ours: %.3f s (%zu rows, file by this writer); %.3f s (%zu rows, file by openpyxl); "
        "width check + read as the import does: %.3f s\n",
        read_ours_s, count_ours, read_theirs_s, count_theirs, import_ours_s);
    if (py.is_object()) {
        const double py_write = py["write_s"].get<double>();
        const double py_read_ours = py["read_s"][ours.string()].get<double>();
        const double py_read_theirs = py["read_s"][theirs.string()].get<double>();
        std::printf(
            "  pandas+openpyxl: write %.3f s; read %.3f s (file by this writer), %.3f s (file by openpyxl); "
            "peak %ld MiB\n",
            py_write, py_read_ours, py_read_theirs, py["peak_rss_kib"].get<long>() / 1024);
        std::printf(
            "  ratio (pandas / ours): write %.1fx (to a file), read %.1fx (file by this writer), %.1fx (file "
            "by openpyxl)\n",
            py_write / write_s, py_read_ours / read_ours_s, py_read_theirs / read_theirs_s);
    } else {
        std::printf(
            "  pandas+openpyxl: not run (needs /usr/bin/python3 with python3-pandas and python3-openpyxl)\n");
    }

    // Peak memory of the reader against sheet size, each in a fresh process.
    std::printf("  reader peak RSS (fresh process, streaming rows without keeping them):\n");
    for (const std::size_t n : {std::size_t{1'000}, std::size_t{100'000}, std::size_t{400'000}}) {
        const auto file = dir / ("peak_" + std::to_string(n) + ".xlsx");
        write_file(file, make_rows(n));
        std::printf("    %7zu rows (%.1f MiB file): %ld KiB streaming, %ld KiB keeping every row\n", n,
                    static_cast<double>(std::filesystem::file_size(file)) / (1 << 20),
                    peak_of_read(file, false), peak_of_read(file, true));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
