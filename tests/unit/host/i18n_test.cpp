/*
 * Checks that a language is picked from an Accept-Language header and that a Translator turns keys
 * into text, inserting an argument where one is given.
 */
#include <gtest/gtest.h>

#include "zendra/i18n/i18n.hpp"

namespace zendra::i18n {
namespace {

TEST(I18n, LanguageFollowsAcceptLanguage) {
    // The highest weight wins, not the first place: zh-CN at 0.8 loses to en at 0.9, and fr-FR is
    // passed over.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "en"},
        {"zh-CN", "zh-CN"},
        {"zh", "zh-CN"},
        {"zh-TW,en;q=0.5", "zh-CN"},
        {"fr-FR,zh-CN;q=0.8,en;q=0.9", "en"},
        {"fr-FR,zh-CN;q=0.9,en;q=0.8", "zh-CN"},
        {"en-US,en;q=0.9", "en"},
        {"de", "en"},
        {"zh-CN;q=0", "en"},
        {"zh-CN;q=bad, en", "en"},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(pick_language(header), expected) << header;
}

TEST(I18n, KeysTranslateWithInsertedTextAndUnknownKeysStayThemselves) {
    Translator en("en");
    Translator zh("zh-CN");
    EXPECT_EQ(en("i18n_login.user_disable", en("i18n_concat_admin")),
              "The user is disabled, please contact the administrator");
    EXPECT_EQ(zh("i18n_login.user_disable", zh("i18n_concat_admin")), "用户已被禁用，请联系管理员");
    EXPECT_EQ(en("i18n_login.account_pwd_error"), "Incorrect account or password");
    // A group name, or a path running on past a text, counts as unknown too.
    for (const char* unknown : {"i18n_nothing.here", "i18n_login", "i18n_login.user_disable.more", "", "."}) {
        EXPECT_EQ(en(unknown), unknown);
    }
    EXPECT_EQ(Translator("xx").language(), "en");
}

}  // namespace
}  // namespace zendra::i18n
