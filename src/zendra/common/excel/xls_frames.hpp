#pragma once

// What the .xls reading helper (zendra-xls-reader) sends back over its pipe, and the server side's check of
// it (not part of the public interface).
//
// .xls files are parsed in a separate process, because the parser is not robust against damaged files: a
// crash or a runaway allocation there must not take the server with it. The helper writes a stream of
// frames, each a tag byte and little-endian fields:
//   'N' u32 length, bytes               a sheet name (names mode)
//   'C' u32 row, u32 column, u32 length, bytes   a non-empty cell, rows in order
//   'R' u32 row                          the end of a row that had cells
//   'E' u8 kind, u32 length, bytes       the workbook is refused (kind: 1 corrupt, 2 limit, 3 I/O)
//   'Z'                                  the end; nothing may follow
// The decoder trusts none of it: a field out of bounds, a row going backwards, an unknown tag, bytes after
// the end or a stream that stops early are all a damaged workbook.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/excel/backend.hpp"
#include "zendra/common/excel/excel.hpp"

namespace zendra::common::excel::detail {

enum class XlsRefusal : std::uint8_t { corrupt = 1, limit = 2, io = 3 };

// Encoding, for the helper.
void put_xls_name(std::string& out, std::string_view name);
void put_xls_cell(std::string& out, std::uint32_t row, std::uint32_t column, std::string_view text);
void put_xls_row_end(std::string& out, std::uint32_t row);
void put_xls_refusal(std::string& out, XlsRefusal kind, std::string_view message);
void put_xls_end(std::string& out);

// Incremental decoder. Names go to names(); cells and row ends to the sink (when one is given). Errors are
// thrown as the ExcelError they stand for, `where` naming the workbook.
class XlsFrameDecoder {
  public:
    XlsFrameDecoder(const ReadLimits& limits, std::string where, CellSink* sink);

    // Decodes what `bytes` completes; keeps an unfinished frame for the next call.
    void feed(std::string_view bytes);
    // The stream ended: throws unless it ended with 'Z' (or a refusal, which feed() has thrown already).
    void finish() const;

    bool ended() const noexcept { return ended_; }
    std::vector<std::string>& names() noexcept { return names_; }

  private:
    // One frame at the start of `bytes`: its size, or 0 when it is not complete yet.
    std::size_t frame(std::string_view bytes);
    [[noreturn]] void garbage(const std::string& what) const;

    ReadLimits limits_;
    std::string where_;
    CellSink* sink_;
    std::string pending_;
    std::vector<std::string> names_;
    std::int64_t last_row_ = -1;
    bool ended_ = false;
};

}  // namespace zendra::common::excel::detail
