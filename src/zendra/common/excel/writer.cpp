// The .xlsx writer: one sheet of string cells, built in memory, no temporary file. The package's small fixed
// parts are stored at the start; the sheet's XML is deflated into the package as rows come, so memory holds
// the compressed workbook plus one buffer of XML. The buffer is deflated in pieces on several threads, each
// piece primed with the 32 KiB of XML before it and ended on a byte boundary, so that the pieces joined are
// one deflate stream as a single compressor would have written it (alike in form, nearly alike in size) and
// the bytes do not depend on the number of threads. The sheet's header is filled in at finish(), then the zip
// directory is appended. A workbook for a path is written beside it and renamed into place, so a failed
// write never leaves a half-written file under the wanted name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zendra/common/excel/excel.hpp"
#include "zendra/common/excel/text.hpp"
#include "zendra/common/pyform.hpp"

namespace zendra::common::excel {
namespace {

// XML is deflated in pieces of this size, up to kPieces of them at a time, each on its own thread.
constexpr std::size_t kXmlPiece = 256 * 1024;
constexpr std::size_t kPieces = 8;
constexpr std::size_t kXmlBatch = kXmlPiece * kPieces;
// What deflate may look back at: a piece is primed with this much of the XML before it.
constexpr std::size_t kWindow = 32 * 1024;
// Fast compression: the sheet is mostly text that deflates well at any level.
constexpr int kLevel = 1;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (1 << 5) | 1;  // 1980-01-01

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void patch32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Text with the characters XML text and attribute values may not hold as they are written as references.
void append_xml_text(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '<' && c != '>' && c != '&' && c != '"') continue;
        out.append(text, start, i - start);
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : "&quot;";
        start = i + 1;
    }
    out.append(text, start, text.size() - start);
}

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// "A", "B", ..., "Z", "AA", ...: a column's letters (zero-based column).
std::string column_letters(std::size_t column) {
    std::string out;
    for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26)
        out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    return out;
}

const char* const kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(</Types>)";

const char* const kRootRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" )"
    R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

const char* const kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" )"
    R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" )"
    R"(Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" )"
    R"(Target="styles.xml"/>)"
    R"(</Relationships>)";

const char* const kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(</styleSheet>)";

const char* const kSheetStart =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheetData>)";

const char* const kSheetEnd = "</sheetData></worksheet>";

// One entry of the zip directory.
struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

}  // namespace

struct XlsxWriter::Impl {
    std::string out;  // the package so far
    std::vector<Entry> entries;
    std::string xml;      // sheet XML not yet compressed
    std::string history;  // the last kWindow bytes of XML already compressed
    std::uint32_t crc = 0;
    std::uint64_t sheet_bytes = 0;
    std::filesystem::path target;  // to a file: the final name
    std::size_t rows = 0;
    bool finished = false;
    std::string cell_ref;  // scratch
    std::vector<std::string> letters;

    std::filesystem::path partial;  // to a file: the name written until finish()
    int fd = -1;                    // to a file: the partial file

    ~Impl() {
        if (fd >= 0) ::close(fd);
        if (!partial.empty()) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
        }
    }

    void check_size(std::uint64_t more) const {
        if (out.size() + more > 0xFFFF0000ull)
            throw ExcelWriteError("the workbook would be larger than 4 GiB");
    }

    void local_header(const std::string& name, std::uint32_t crc32_value, std::uint32_t compressed,
                      std::uint32_t size) {
        entries.push_back(Entry{name, crc32_value, compressed, size, static_cast<std::uint32_t>(out.size())});
        put32(out, 0x04034b50);
        put16(out, 20);  // version needed
        put16(out, 0);   // flags
        put16(out, 8);   // deflate
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, crc32_value);
        put32(out, compressed);
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        out += name;
    }

    // A small part, compressed whole.
    void add_part(const std::string& name, std::string_view data) {
        uLongf bound = compressBound(static_cast<uLong>(data.size()));
        std::string packed(bound, '\0');
        z_stream s{};
        if (deflateInit2(&s, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw ExcelWriteError("cannot compress the workbook");
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        s.avail_in = static_cast<uInt>(data.size());
        s.next_out = reinterpret_cast<Bytef*>(packed.data());
        s.avail_out = static_cast<uInt>(packed.size());
        const int result = deflate(&s, Z_FINISH);
        deflateEnd(&s);
        if (result != Z_STREAM_END) throw ExcelWriteError("cannot compress the workbook");
        packed.resize(s.total_out);
        const auto crc32_value = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        local_header(name, crc32_value, static_cast<std::uint32_t>(packed.size()),
                     static_cast<std::uint32_t>(data.size()));
        out += packed;
    }

    void start(const std::string& sheet_name) {
        if (sheet_name.empty() || sheet_name.size() > 31 * 4 ||
            sheet_name.find_first_of("[]:*?/\\") != std::string::npos ||
            !detail::scan_cell_text(sheet_name).valid_utf8 || detail::scan_cell_text(sheet_name).chars > 31)
            throw ExcelWriteError("\"" + sheet_name + "\" cannot name a sheet");
        add_part("[Content_Types].xml", kContentTypes);
        add_part("_rels/.rels", kRootRels);
        std::string workbook =
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            "\n"
            R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
            R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
            R"(<sheet name=")";
        append_xml_text(workbook, sheet_name);
        workbook += R"(" sheetId="1" r:id="rId1"/></sheets></workbook>)";
        add_part("xl/workbook.xml", workbook);
        add_part("xl/_rels/workbook.xml.rels", kWorkbookRels);
        add_part("xl/styles.xml", kStyles);
        // The sheet: its header is completed at finish().
        local_header("xl/worksheets/sheet1.xml", 0, 0, 0);
        xml.reserve(kXmlBatch + 64 * 1024);
        xml += kSheetStart;
    }

    // Deflates `data` primed with `dictionary`, ending on a byte boundary (Z_SYNC_FLUSH) or, for the last
    // piece of the sheet, with the final block (Z_FINISH). False when zlib fails.
    static bool deflate_piece(std::string_view dictionary, std::string_view data, bool last,
                              std::string& packed) {
        z_stream s{};
        if (deflateInit2(&s, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
        bool ok =
            dictionary.empty() || deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                       static_cast<uInt>(dictionary.size())) == Z_OK;
        if (ok) {
            packed.resize(deflateBound(&s, static_cast<uLong>(data.size())) + 64);
            s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            s.avail_in = static_cast<uInt>(data.size());
            s.next_out = reinterpret_cast<Bytef*>(packed.data());
            s.avail_out = static_cast<uInt>(packed.size());
            const int result = deflate(&s, last ? Z_FINISH : Z_SYNC_FLUSH);
            ok = last ? result == Z_STREAM_END : (result == Z_OK && s.avail_in == 0 && s.avail_out > 0);
            packed.resize(s.total_out);
        }
        deflateEnd(&s);
        return ok;
    }

    // Deflates the XML buffered so far into the package; `last` ends the sheet's stream.
    void compress(bool last) {
        crc = static_cast<std::uint32_t>(
            ::crc32(crc, reinterpret_cast<const Bytef*>(xml.data()), static_cast<uInt>(xml.size())));
        sheet_bytes += xml.size();
        if (sheet_bytes > 0xFFFF0000ull) throw ExcelWriteError("the sheet would be larger than 4 GiB");
        const std::string_view all(xml);
        const std::size_t count = std::max<std::size_t>(1, (all.size() + kXmlPiece - 1) / kXmlPiece);
        std::vector<std::string> packed(count);
        std::vector<char> ok(count, 0);
        const auto work = [&](std::size_t i) {
            const std::size_t start = i * kXmlPiece;
            const std::string_view data = all.substr(start, kXmlPiece);
            const std::string_view dictionary =
                i == 0 ? std::string_view(history) : all.substr(start - kWindow, kWindow);
            ok[i] = deflate_piece(dictionary, data, last && i + 1 == count, packed[i]);
        };
        {
            std::vector<std::jthread> helpers;
            std::size_t spawned = 1;
            try {
                for (; spawned < count; ++spawned)
                    helpers.emplace_back(work, spawned);
            } catch (const std::system_error&) {
                // No more threads to be had: this one does the rest.
            }
            for (std::size_t i = spawned; i < count; ++i)
                work(i);
            work(0);
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!ok[i]) throw ExcelWriteError("cannot compress the workbook");
            check_size(packed[i].size());
            out += packed[i];
        }
        history += all.substr(all.size() - std::min(all.size(), kWindow));
        if (history.size() > kWindow) history.erase(0, history.size() - kWindow);
        xml.clear();
    }

    void check_usable() const {
        if (finished) throw ExcelWriteError("the workbook is already finished");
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
        while (letters.size() < width)
            letters.push_back(column_letters(letters.size()));
        xml += "<row r=\"";
        xml += std::to_string(rows + 1);
        xml += "\">";
    }

    void end_row() {
        xml += "</row>";
        ++rows;
    }

    // Where a cell is, for messages; only built when one is needed.
    std::string where(std::size_t column) const {
        return "row " + std::to_string(rows + 1) + ", column " + std::to_string(column + 1);
    }

    void write_cell(std::size_t column, std::string_view text) {
        if (text.empty()) return;  // an empty cell
        const detail::CellTextScan scan = detail::scan_cell_text(text);
        if (!scan.valid_utf8) throw ExcelWriteError("the text of " + where(column) + " is not valid UTF-8");
        if (scan.chars > MAX_TEXT_CHARS) {
            throw ExcelWriteError("the text of " + where(column) + " has " + std::to_string(scan.chars) +
                                  " characters; a cell holds at most " + std::to_string(MAX_TEXT_CHARS));
        }
        std::string escaped;
        if (scan.needs_escape) {
            escaped = detail::escape_cell_text(text);
            text = escaped;
        }
        xml += "<c r=\"";
        xml += letters[column];
        xml += std::to_string(rows + 1);
        xml += is_xml_space(text.front()) || is_xml_space(text.back())
                   ? "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                   : "\" t=\"inlineStr\"><is><t>";
        append_xml_text(xml, text);
        xml += "</t></is></c>";
        if (xml.size() >= kXmlBatch) compress(false);  // a wide row of long texts is not held whole
    }
};

XlsxWriter::XlsxWriter(std::string sheet_name) : impl_(std::make_unique<Impl>()) {
    impl_->start(sheet_name);
}

XlsxWriter::XlsxWriter(const std::filesystem::path& path, std::string sheet_name)
    : impl_(std::make_unique<Impl>()) {
    impl_->target = path;
    // The file is made now, under a unique name beside the target (so that the rename at the end stays on one
    // file system): a folder that cannot be written fails before any work.
    std::string partial = path.string() + ".partial-XXXXXX";
    impl_->fd = ::mkstemp(partial.data());
    if (impl_->fd < 0) throw WorkbookIOError("cannot write " + path.string() + ": " + std::strerror(errno));
    ::fchmod(impl_->fd, 0644);  // mkstemp makes it private; a workbook is an ordinary data file
    impl_->partial = partial;
    impl_->start(sheet_name);
}

XlsxWriter::~XlsxWriter() = default;
XlsxWriter::XlsxWriter(XlsxWriter&&) noexcept = default;
XlsxWriter& XlsxWriter::operator=(XlsxWriter&&) noexcept = default;

void XlsxWriter::write_row(std::span<const std::string> cells) {
    impl_->begin_row(cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c)
        impl_->write_cell(c, cells[c]);
    impl_->end_row();
}

void XlsxWriter::write_row(std::initializer_list<std::string_view> cells) {
    impl_->begin_row(cells.size());
    std::size_t c = 0;
    for (const std::string_view cell : cells)
        impl_->write_cell(c++, cell);
    impl_->end_row();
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
    impl_->end_row();
}

std::size_t XlsxWriter::rows_written() const noexcept {
    return impl_ ? impl_->rows : 0;
}

std::string XlsxWriter::finish() {
    Impl& impl = *impl_;
    impl.check_usable();
    impl.finished = true;  // whatever happens below, the writer is spent
    impl.xml += kSheetEnd;
    impl.compress(true);
    Entry& sheet = impl.entries.back();
    sheet.crc = impl.crc;
    sheet.size = static_cast<std::uint32_t>(impl.sheet_bytes);
    sheet.compressed = static_cast<std::uint32_t>(impl.out.size() - sheet.offset - 30 - sheet.name.size());
    patch32(impl.out, sheet.offset + 14, sheet.crc);
    patch32(impl.out, sheet.offset + 18, sheet.compressed);
    patch32(impl.out, sheet.offset + 22, sheet.size);

    std::string& out = impl.out;
    const auto directory = static_cast<std::uint32_t>(out.size());
    for (const Entry& e : impl.entries) {
        put32(out, 0x02014b50);
        put16(out, 20);  // made by
        put16(out, 20);  // needed
        put16(out, 0);
        put16(out, 8);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, e.crc);
        put32(out, e.compressed);
        put32(out, e.size);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);  // extra
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, 0);  // external attributes
        put32(out, e.offset);
        out += e.name;
    }
    const auto directory_size = static_cast<std::uint32_t>(out.size() - directory);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(impl.entries.size()));
    put16(out, static_cast<std::uint32_t>(impl.entries.size()));
    put32(out, directory_size);
    put32(out, directory);
    put16(out, 0);
    if (impl.target.empty()) return std::move(out);

    std::size_t done = 0;
    int error = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(impl.fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(impl.fd) != 0 && error == 0) error = errno;
    impl.fd = -1;
    std::error_code ec;
    if (error == 0) {
        std::filesystem::rename(impl.partial, impl.target, ec);
        if (!ec) {
            impl.partial.clear();
            return {};
        }
    }
    throw WorkbookIOError("cannot write " + impl.target.string() + ": " +
                          (error != 0 ? std::strerror(error) : ec.message()));
}

bool fit_cell_text(std::string& text) {
    if (text.size() <= MAX_TEXT_CHARS) return false;  // fewer bytes than the bound: fewer characters too
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == MAX_TEXT_CHARS) {
            text.resize(i);
            return true;
        }
    }
    return false;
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
