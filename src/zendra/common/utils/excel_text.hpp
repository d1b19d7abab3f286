#pragma once

// Text helpers shared by the workbook writer and readers (not part of the public interface).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zendra::common::utils::excel::detail {

// The number of code points of valid UTF-8, or nullopt when `text` is not valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF are invalid).
std::optional<std::size_t> utf8_length(std::string_view text) noexcept;

// Escapes every literal "_xHHHH_" (H a hexadecimal digit) as "_x005F_xHHHH_", so that a reader that decodes
// escapes gives the text back unchanged.
std::string escape_literal_hex_sequences(std::string_view text);

// Decodes "_xHHHH_" escapes, left to right, as the UTF-16 unit U+HHHH; a high and a low surrogate written as
// two adjacent escapes give one character. A lone surrogate escape stays as written.
std::string decode_hex_sequences(std::string_view text);

// A number cell's text as the readers give it: integral values without a fraction ("3", "-12",
// "100000000000000000000"), others in the shortest form that reads back the same ("0.1", "1.5e-05"). Text
// that is not a number comes back as it is.
std::string number_text(std::string_view stored);
std::string number_text(double value);

}  // namespace zendra::common::utils::excel::detail
