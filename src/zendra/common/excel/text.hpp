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
    bool needs_escape = false;  // holds a literal "_xHHHH_" or a NUL, which escape_cell_text rewrites
};
CellTextScan scan_cell_text(std::string_view text) noexcept;

// Escapes every literal "_xHHHH_" (H a hexadecimal digit) as "_x005F_xHHHH_", so that a reader that decodes
// escapes gives the text back unchanged, and a NUL as "_x0000_" (a cell's text goes to the sheet as a C
// string, which would end at it).
std::string escape_cell_text(std::string_view text);

// Decodes "_xHHHH_" escapes, left to right, as the UTF-16 unit U+HHHH; a high and a low surrogate written as
// two adjacent escapes give one character. A lone surrogate escape stays as written.
std::string decode_hex_sequences(std::string_view text);

// A number cell's text as the readers give it: integral values without a fraction ("3", "-12",
// "100000000000000000000"), others in the shortest form that reads back the same ("0.1", "1.5e-05"). Text
// that is not a number comes back as it is.
std::string number_text(std::string_view stored);
std::string number_text(double value);

}  // namespace zendra::common::excel::detail
