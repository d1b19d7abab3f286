#pragma once

// The two workbook formats behind Workbook (not part of the public interface).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/excel/excel.hpp"

namespace zendra::common::excel::detail {

// Receives a sheet's cells in document order. Rows and columns are zero-based; `text` is the cell's text as
// the readers give it (may be empty) and is valid only during the call.
class CellSink {
  public:
    virtual ~CellSink() = default;
    virtual void cell(std::uint32_t row, std::uint32_t column, std::string_view text) = 0;
    // The end of row `row`; every cell of it has been given.
    virtual void row_end(std::uint32_t row) = 0;
};

class WorkbookSource {
  public:
    virtual ~WorkbookSource() = default;
    virtual const std::vector<std::string>& sheet_names() const = 0;
    // Streams every cell of sheet `index` (an index into sheet_names()).
    virtual void scan(std::size_t index, CellSink& sink) = 0;
};

// How .xlsx parts are parsed: with the scanner (expat only for parts not in UTF-8), or with expat throughout
// (the reference the tests compare the scanner with).
enum class XmlEngine { scanner, expat };

// `bytes` holds the whole file; `path` names it in messages.
std::unique_ptr<WorkbookSource> open_xlsx(std::string bytes, const std::string& path,
                                          const ReadLimits& limits, XmlEngine engine = XmlEngine::scanner);
std::unique_ptr<WorkbookSource> open_xlsx_file(const std::string& path, const ReadLimits& limits,
                                               XmlEngine engine = XmlEngine::scanner);
std::unique_ptr<WorkbookSource> open_xls(std::string bytes, const std::string& path,
                                         const ReadLimits& limits);
std::unique_ptr<WorkbookSource> open_xls_file(const std::string& path, const ReadLimits& limits);

// A date-time serial as text: "2024-01-31 00:00:00" (with ".ffffff" when it has a fraction of a second), or
// "12:30:00" for a time of day when `time_only`. nullopt when out of the range of dates.
std::string serial_date_text(double serial, bool date1904, bool time_only);

}  // namespace zendra::common::excel::detail
