#pragma once

#include <string>
#include <vector>

#include "zendra/common/json.hpp"

namespace zendra::i18n {

// The languages with a catalog; the first is the default.
const std::vector<std::string>& languages();

// The catalog language that best fits an Accept-Language header ("zh-CN,zh;q=0.9,en;q=0.8"): the supported
// language with the highest weight, where "zh" and any "zh-*" mean zh-CN and "en-*" means en; "en" when none
// fits.
std::string pick_language(const std::string& accept_language);

// Translates dotted i18n keys ("i18n_login.user_disable") with the catalog of one language. A translation may
// hold "{msg}", which is replaced by the inserted text. A key that the catalog does not hold translates to
// itself.
class Translator {
  public:
    explicit Translator(const std::string& language = "en");

    const std::string& language() const noexcept { return language_; }
    std::string operator()(const std::string& key) const;
    std::string operator()(const std::string& key, const std::string& msg) const;

  private:
    std::string language_;
    const Json* catalog_;
};

// The catalog of a language (an object of objects whose leaves are texts).
const Json& catalog(const std::string& language);

}  // namespace zendra::i18n
