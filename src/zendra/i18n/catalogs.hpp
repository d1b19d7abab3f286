#pragma once

namespace zendra::i18n::detail {

// JSON texts of the catalogs, read once at first use.
extern const char* const kEnglish;
extern const char* const kChinese;

}  // namespace zendra::i18n::detail
