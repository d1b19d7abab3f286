#include "zendra_vantel/authentication/manage.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "zendra/apps/system/api/user.hpp"
#include "zendra/apps/system/crud/user.hpp"
#include "zendra/apps/system/models/system_model.hpp"
#include "zendra/apps/system/models/user.hpp"
#include "zendra/apps/system/schemas/system_schema.hpp"
#include "zendra/common/core/security.hpp"
#include "zendra/common/json.hpp"
#include "zendra/common/pyform.hpp"
#include "zendra/web/errors.hpp"
#include "zendra_vantel/authentication/durnell.hpp"
#include "zendra_vantel/authentication/fenwarl.hpp"
#include "zendra_vantel/authentication/kestrova.hpp"
#include "zendra_vantel/authentication/platform_secrets.hpp"
#include "zendra_vantel/authentication/pravenik.hpp"
#include "zendra_vantel/authentication/tarrowin.hpp"

namespace zendra_vantel::authentication::manage {

namespace db = zendra::common::core::db;
using zendra::apps::system::models::user::UserModel;
using zendra::apps::system::models::user::UserPlatformModel;
using zendra::apps::system::schemas::system_schema::UserCreator;
using zendra::web::HTTPException;

// ---------------------------------------------------------------------------------------------------------------
// Platform codes and local login

std::optional<std::string> get_origin_name(std::int64_t origin) {
    if (origin < 1 || origin > static_cast<std::int64_t>(origin_text_list.size())) return std::nullopt;
    return std::string(origin_text_list[static_cast<std::size_t>(origin - 1)]);
}

std::int64_t get_name_origin(std::string_view name) {
    auto it = std::find(origin_text_list.begin(), origin_text_list.end(), name);
    if (it == origin_text_list.end())
        throw ValueError(zendra::printed_text(name) + " is not a platform name");
    return (it - origin_text_list.begin()) + 1;
}

Json default_user_mapping() {
    return Json{{"account", "username"}, {"email", "email"}, {"name", "name"}};
}

Json get_user_mapping(const std::optional<std::string>& mapping_json) {
    if (!mapping_json || mapping_json->empty()) return default_user_mapping();
    Json mapping_dict;
    try {
        mapping_dict = zendra::read_json(*mapping_json);
    } catch (const zendra::JsonReadError&) {
        return default_user_mapping();
    }
    if (mapping_dict.is_object()) return mapping_dict;
    if (mapping_dict.is_null()) return nullptr;  // the JSON value null, not a text that cannot be read
    return default_user_mapping();
}

Json get_user_info(const Json& user_data, const Json& mapping) {
    if (!user_data.is_object())
        throw TypeError(std::string("user_data must be a dictionary, not ") + user_data.type_name());
    if (!mapping.is_object())
        throw TypeError(std::string("mapping must be a dictionary, not ") + mapping.type_name());
    if (user_data.empty()) return user_data;
    return tarrowin::Tarrowin::map_nested_user_data(user_data, mapping);
}

namespace {

// How long a first login that lost the race to create the account waits for the winner's link row. The winner
// commits the user, reads it back and commits the link, so the gap is a few statements.
constexpr std::chrono::milliseconds kLinkWait{3000};

std::shared_ptr<UserPlatformModel> find_link(Session& session, int origin, const std::string& account) {
    return session.select<UserPlatformModel>()
        .where(db::col(&UserPlatformModel::origin) == origin)
        .where(db::col(&UserPlatformModel::platform_uid) == account)
        .first();
}

// The value as a text field: itself when text, its text form otherwise.
std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : zendra::text_form(value);
}

// The host refused to create the account because it exists. When that account came from this platform, a
// first login running at the same moment may have just created it and be about to store its link: wait a
// little for that link, but only while the account is young enough for such a login to be under way. An
// account that has stood without its link for longer (a login that died between its two commits) is
// answered at once. Any other existing account is left to the host's refusal.
std::shared_ptr<UserPlatformModel> winners_link(Session& session, int origin, const std::string& account) {
    // Reads inside a transaction may keep seeing an old snapshot; nothing of ours is pending here.
    if (session.in_transaction()) session.rollback();
    auto existing = zendra::apps::system::crud::user::get_user_by_account(session, account);
    if (!existing || *existing->origin != origin) return nullptr;
    if (auto link = find_link(session, origin, account)) return link;
    const auto created = *existing->create_time;
    if (!created) return nullptr;
    const auto age = zendra::common::core::model::DateTime::now().wall() - created->wall();
    if (age < -kLinkWait || age > kLinkWait) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kLinkWait;
    std::chrono::milliseconds pause{5};
    for (;;) {
        if (auto link = find_link(session, origin, account)) return link;
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// The longest text a user's account, name and e-mail column holds, in characters (as the databases count).
constexpr std::size_t kUserTextColumn = 255;

// A provider's value that does not fit its user column is refused with a clear answer (which the caller
// logs), before anything is written, instead of failing inside the database. Counted in characters, as the
// columns count.
void refuse_oversized(const Trans& trans, const char* field, const std::string& value) {
    std::size_t characters = 0;
    for (const unsigned char byte : value)
        characters += (byte & 0xC0) != 0x80;
    if (characters > kUserTextColumn)
        throw HTTPException(400, trans("i18n_authentication.value_too_long", field));
}

}  // namespace

Token platform_login(Session& session, const Trans& trans, int origin, const Json& user_data) {
    namespace crud = zendra::apps::system::crud::user;
    if (!user_data.is_object())
        throw TypeError(std::string("user_data must be a dictionary, not ") + user_data.type_name());
    const Json& account_value = user_data.contains("account") ? user_data["account"] : Json();
    if (!account_value.is_null() && !account_value.is_string())
        throw TypeError(std::string("the account in user_data must be text, not ") +
                        account_value.type_name());
    const Json platform_token_data = user_data.contains("token_data") ? user_data["token_data"] : Json();
    // No account: nothing to log in as. Refused before anything is written, so a provider that leaves the
    // account out never creates one blank local user shared by all its users.
    if (account_value.is_null() || account_value.get_ref<const std::string&>().empty())
        throw HTTPException(400, trans("i18n_login.account_pwd_error"));
    const std::string& account = account_value.get_ref<const std::string&>();

    refuse_oversized(trans, "account", account);
    auto user_platform = find_link(session, origin, account);
    std::shared_ptr<UserModel> user;
    if (!user_platform) {
        const std::string origin_name = get_origin_name(origin).value_or("platform");
        auto field = [&](const char* key) { return user_data.contains(key) ? user_data[key] : Json(); };
        UserCreator creator;
        creator.account = account;
        const std::string name = zendra::is_empty(field("name")) ? account : text_of(field("name"));
        const std::string email = zendra::is_empty(field("email"))
                                      ? account + "@" + origin_name + ".sso.invalid"
                                      : text_of(field("email"));
        refuse_oversized(trans, "name", name);
        // The placeholder address is made of the account: when it does not fit, the account is at fault.
        refuse_oversized(trans, zendra::is_empty(field("email")) ? "account" : "email", email);
        creator.name = name;
        creator.email = email;
        creator.status = 1;
        creator.origin = origin;
        creator.oid = 1;
        creator.oid_list = std::vector<std::int64_t>{1};
        bool created = false;
        try {
            zendra::apps::system::api::user::create(session, creator, trans);
            created = true;
        } catch (const HTTPException& refused) {
            if (refused.status_code() != 400) throw;
            user_platform = winners_link(session, origin, account);
            if (!user_platform) throw;
        }
        if (created) {
            user = crud::get_user_by_account(session, account);
            if (!user) throw RuntimeError("the user created for account " + account + " cannot be found");
            UserPlatformModel link;
            link.origin = origin;
            link.platform_uid = account;
            link.uid = **user->id;
            user_platform = session.add(std::move(link));
            try {
                session.commit();
                session.refresh(*user_platform);
            } catch (const db::IntegrityError&) {
                // Another login stored this link first: use its row.
                session.rollback();
                user_platform = find_link(session, origin, account);
                if (!user_platform) throw;
                user.reset();
            }
        }
    }
    if (!user) user = crud::get_user_by_account(session, account);

    // A link row belongs to the user it was made for: an account renamed or deleted and later taken by
    // someone else must not let the platform account in as that other user.
    if (!user || *user->id != *user_platform->uid)
        throw HTTPException(400, trans("i18n_login.account_pwd_error"));
    if (*user->oid == 0)
        throw HTTPException(400, trans("i18n_login.no_associated_ws", trans("i18n_concat_admin")));
    if (*user->status != 1)
        throw HTTPException(400, trans("i18n_login.user_disable", trans("i18n_concat_admin")));

    // ACCESS_TOKEN_EXPIRE_MINUTES, read now and checked for a sane range.
    const auto access_token_expires = zendra::common::core::security::access_token_lifetime();
    Token token;
    token.access_token =
        zendra::common::core::security::create_access_token(user->to_dict(), access_token_expires);
    token.platform_info = platform_token_data;
    return token;
}

// ---------------------------------------------------------------------------------------------------------------
// Dispatch by platform code: configuration check, login URL and logout.

namespace {

using fenwarl::Fenwarl;
using zendra::apps::system::models::system_model::AuthenticationModel;

void require_dictionary(const Json& data_dict, const char* name) {
    if (!data_dict.is_object())
        throw TypeError(std::string(name) + " must be a dictionary, not " + data_dict.type_name());
}

// The value under `key`, null when missing.
Json member(const Json& dict, const char* key) {
    return dict.contains(key) ? dict[key] : Json();
}

Fenwarl cas_client(const Json& c) {
    if (!c.is_object())
        throw TypeError(std::string("the CAS configuration must be a dictionary, not ") + c.type_name());
    return Fenwarl(member(c, "idpUri"), member(c, "casCallbackDomain"));
}

// The token of `key` in the logout request's data: a JSON object as text, or nothing at all.
Json token_from(const std::optional<std::string>& token_data_text, const char* key) {
    if (!token_data_text || token_data_text->empty()) return nullptr;
    Json token_data_dict;
    try {
        token_data_dict = zendra::read_json(*token_data_text);
    } catch (const zendra::JsonReadError&) {
        throw ValueError("Invalid token data format");
    }
    if (!token_data_dict.is_object()) throw ValueError("Invalid token data format");
    return member(token_data_dict, key);
}

}  // namespace

Json validate_config(std::int64_t type, const Json& data_dict, const Request* request) {
    require_dictionary(data_dict, "data_dict");
    switch (type) {
        case 1:
            return cas_client(data_dict).validate_cas(request);
        case 2:
            return pravenik::get_oidc_instance(data_dict)->validate_oidc();
        case 3: {
            const Json result = durnell::get_ldap_instance(data_dict)->test_connection();
            return result.is_object() && result.contains("success") ? result["success"] : Json(false);
        }
        case 4:
            return kestrova::get_instance(data_dict)->validate_oauth2();
        case 5:
            return validate_saml2(data_dict);
        default:
            return false;
    }
}

bool validate_saml2(const Json& data_dict) {
    require_dictionary(data_dict, "data_dict");
    return true;
}

std::string login_url(const Request* request, std::int64_t origin, const Json& data_dict) {
    require_dictionary(data_dict, "data_dict");
    switch (origin) {
        case 1:
            return cas_client(data_dict).get_login_url(request);
        case 2:
            return pravenik::get_oidc_instance(data_dict)->get_authorization_url(Json::object());
        case 4:
            return kestrova::get_instance(data_dict)->build_authorize_url(Json::object());
        default:
            return {};
    }
}

std::optional<std::string> logout(Session& session, const Request* request, const LogoutSchema* dto) {
    if (dto == nullptr || *dto->origin == 0) return std::nullopt;
    const auto auth = session.get<AuthenticationModel>(*dto->origin);
    if (!auth) throw GeneralError("");
    // Parsed before the code is looked at: a stored configuration that is not JSON fails every code. Its
    // secrets are opened only for the clients that may send them.
    const Json config_data = zendra::read_json(*auth->config);
    switch (*dto->origin) {
        case 1:
            return cas_client(config_data).get_logout_url(request);
        case 2: {
            const Json id_token = token_from(*dto->data, "id_token");
            return pravenik::get_oidc_instance(platform_secrets::open(config_data))->logout(id_token);
        }
        case 4: {
            const Json oauth2_token = token_from(*dto->data, "access_token");
            return kestrova::get_instance(platform_secrets::open(config_data))->logout(oauth2_token);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace zendra_vantel::authentication::manage
