/*
 * Chooses a catalog language from an Accept-Language header and looks up message texts in it. The
 * catalogs are parsed into one static map that is never changed afterwards, so a Translator needs
 * only a pointer into it. A lookup walks the JSON one dotted part at a time, and the form with an
 * inserted text builds on the plain one. An unknown language falls back to English and an unknown
 * key to itself.
 */
#include "zendra/i18n/i18n.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "zendra/i18n/catalogs.hpp"

namespace zendra::i18n {
namespace {

const std::map<std::string, Json>& catalogs() {
    // C++ runs this initialisation once even when several threads arrive together, and the const
    // map can then be read without a lock.
    static const std::map<std::string, Json> all = {
        {"en", Json::parse(detail::kEnglish)},
        {"zh-CN", Json::parse(detail::kChinese)},
    };
    return all;
}

std::string lower(std::string s) {
    // Taken as unsigned char because std::tolower is undefined for the negative values a plain
    // char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The catalog language a language tag stands for, or empty.
std::string supported(const std::string& tag) {
    // Case is ignored, so "ZH-cn" and "en_US" both fit. The separator belongs to the prefix, which
    // keeps a tag such as "eng" from passing as English.
    std::string t = lower(tag);
    if (t == "zh" || t.rfind("zh-", 0) == 0 || t.rfind("zh_", 0) == 0) return "zh-CN";
    if (t == "en" || t.rfind("en-", 0) == 0 || t.rfind("en_", 0) == 0) return "en";
    return {};
}

}  // namespace

const std::vector<std::string>& languages() {
    static const std::vector<std::string> list = {"en", "zh-CN"};
    return list;
}

std::string pick_language(const std::string& accept_language) {
    std::string best = "en";
    double best_q = -1;
    std::size_t start = 0;
    while (start <= accept_language.size()) {
        auto comma = accept_language.find(',', start);
        std::string item =
            accept_language.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // After the last item start moves past the size, which ends the loop; an empty header
        // still gives one empty item, which fits no language.
        start = comma == std::string::npos ? accept_language.size() + 1 : comma + 1;
        auto semi = item.find(';');
        std::string tag = trim(item.substr(0, semi));
        double q = 1.0;
        if (semi != std::string::npos) {
            std::string param = trim(item.substr(semi + 1));
            if (param.rfind("q=", 0) == 0) {
                // std::stod throws when the weight is no number, and weight 0 then rules the entry
                // out below.
                try {
                    q = std::stod(param.substr(2));
                } catch (const std::exception&) {
                    q = 0;
                }
            }
        }
        // For "fr,zh;q=0.8,en;q=0.9", fr is passed over, zh is taken with 0.8 and en then replaces
        // it with 0.9.
        std::string lang = supported(tag);
        // Ties keep the earlier entry: the client listed it first.
        if (!lang.empty() && q > 0 && q > best_q) {
            best = lang;
            best_q = q;
        }
    }
    return best;
}

const Json& catalog(const std::string& language) {
    const auto& all = catalogs();
    auto it = all.find(language);
    return it == all.end() ? all.at("en") : it->second;
}

// language_ is declared before catalog_ and so is set first; the catalog is looked up with the
// language after the fallback.
Translator::Translator(const std::string& language)
    : language_(catalogs().count(language) ? language : "en"), catalog_(&catalog(language_)) {}

std::string Translator::operator()(const std::string& key) const {
    const Json* node = catalog_;
    std::size_t start = 0;
    while (true) {
        auto dot = key.find('.', start);
        std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Reached when the key goes deeper than the catalog, as "i18n_concat_admin.x" does.
        if (!node->is_object()) return key;
        auto it = node->find(part);
        if (it == node->end()) return key;
        node = &*it;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // A key that stops at a group, such as "i18n_login", has no text and is returned as it is.
    return node->is_string() ? node->get<std::string>() : key;
}

std::string Translator::operator()(const std::string& key, const std::string& msg) const {
    std::string text = (*this)(key);
    const std::string placeholder = "{msg}";
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto at = text.find(placeholder, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out += msg;
        // Continues after the mark in the original text, so a "{msg}" inside the inserted text is
        // not replaced in turn.
        pos = at + placeholder.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace zendra::i18n
