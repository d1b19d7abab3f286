#pragma once

// Text helpers shared by the workbook writer and readers (not part of the public interface).

#include <cstddef>
#include <string>
#include <string_view>

namespace zendra::common::excel::detail {

// What the writer must know of a cell's text, found in one pass over it.
struct CellTextScan {
    bool valid_utf8 = true;     // false for overlong forms, surrogates, values past U+10FFFF, stray bytes
    std::size_t chars = 0;      // the number of code points (when valid)
    bool needs_escape = false;  // holds something escape_cell_text rewrites
};
CellTextScan scan_cell_text(std::string_view text) noexcept;

// Rewrites what a sheet's XML cannot carry as it is into "_xHHHH_" escapes, which the readers decode: control
// characters (all but tab and line feed; a carriage return too, since XML readers turn it into a line feed),
// U+FFFE and U+FFFF; and a literal "_xHHHH_" (H a hexadecimal digit) as "_x005F_xHHHH_", so that it reads
// back unchanged.
std::string escape_cell_text(std::string_view text);

std::string decode_hex_sequences(std::string_view text);

// A number cell's text as the readers give it: integral values without a fraction ("3", "-12",
// "100000000000000000000"), others in the shortest form that reads back the same ("0.1", "1.5e-05"). Text
// that is not a number comes back as it is.
std::string number_text(std::string_view stored);
std::string number_text(double value);

}  // namespace zendra::common::excel::detail
