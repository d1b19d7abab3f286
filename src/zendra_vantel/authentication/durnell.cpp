/*
 * Checks a login name and password against an LDAP directory and turns directory entries into JSON
 * dictionaries. authenticate_user makes sure a service connection is held, builds a filter from
 * the login name, searches the base DNs in their configured order, then proves the password by a
 * second bind as the DN it found. connect() sets the two pieces of shared state: the server
 * description, which the password bind reuses, and the service connection, which the searches run
 * on. close() drops only the connection. The configuration stays JSON, and a setting's kind is
 * checked when the setting is used.
 */
#include "zendra_vantel/authentication/durnell.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "zendra/common/core/config.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/common/pyform.hpp"
#include "zendra/common/utf8.hpp"
#include "zendra_vantel/factory/wystrel.hpp"

namespace zendra_vantel::authentication::durnell {
namespace {

using zendra::logging::loggable;

// Only search_users falls back to this filter; a login builds its own in _build_search_filter.
constexpr const char* kDefaultUserFilter = "(objectClass=person)";

// Attributes whose values are binary by their syntax, given as Base64 even when the bytes happen to read as
// text, so one attribute always comes in one form.
constexpr std::string_view kBinaryAttributes[] = {"jpegPhoto",
                                                  "photo",
                                                  "audio",
                                                  "thumbnailPhoto",
                                                  "thumbnailLogo",
                                                  "userCertificate",
                                                  "cACertificate",
                                                  "userSMIMECertificate",
                                                  "certificateRevocationList",
                                                  "authorityRevocationList",
                                                  "deltaRevocationList",
                                                  "crossCertificatePair",
                                                  "objectGUID",
                                                  "objectSid",
                                                  "sIDHistory",
                                                  "tokenGroups",
                                                  "msExchMailboxGuid",
                                                  "mS-DS-ConsistencyGuid"};

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter because std::tolower is undefined for negative values, which a plain char above
// 0x7F can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Cuts off attribute options: "userCertificate;binary" gives "userCertificate". Without a ";" find
// gives npos and the whole name is kept.
std::string_view base_name(std::string_view attribute) {
    return attribute.substr(0, attribute.find(';'));
}

bool is_secret(std::string_view attribute) {
    const std::string_view name = base_name(attribute);
    return std::any_of(std::begin(SECRET_ATTRIBUTES), std::end(SECRET_ATTRIBUTES),
                       [&](std::string_view secret) { return iequals(name, secret); });
}

// Two ways lead to true: a "binary" option after the name, or a base name in the list. The loop
// steps from one ";" to the next, so "cn;lang-en;binary" compares "lang-en", then "binary". The
// part before the first ";" is never taken for an option.
bool is_binary_attribute(std::string_view attribute) {
    for (std::string_view rest = attribute; rest.find(';') != std::string_view::npos;) {
        rest.remove_prefix(rest.find(';') + 1);
        if (iequals(rest.substr(0, rest.find(';')), "binary")) return true;
    }
    const std::string_view name = base_name(attribute);
    return std::any_of(std::begin(kBinaryAttributes), std::end(kBinaryAttributes),
                       [&](std::string_view binary) { return iequals(name, binary); });
}

// UTF-8 without control characters other than tab and line breaks: fit to be given as text.
bool is_text(std::string_view value) {
    return zendra::is_valid_utf8(value) && std::none_of(value.begin(), value.end(), [](char c) {
               // Without the cast, bytes of multi-byte UTF-8 characters could be negative and
               // would count as below 0x20.
               const auto u = static_cast<unsigned char>(c);
               return u < 0x20 && c != '\t' && c != '\n' && c != '\r';
           });
}

std::string base64(std::string_view bytes) {
    // Base64 needs 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a closing
    // NUL, hence the extra 1. For 5 bytes this reserves 4 * 2 + 1 = 9; 8 are reported as written
    // and the resize drops the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// A configured text: absent reads as the empty text; any other kind is refused.
std::string text_of(const Json& value, const char* name) {
    if (value.is_null()) return {};
    if (!value.is_string()) throw TypeError(std::string(name) + " must be a text, not " + value.type_name());
    return value.get<std::string>();
}

// Gives a view into the caller's text, so that text must outlive the result. Once a first
// non-blank character is found, the search for the last one must succeed too.
std::string_view strip(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// The pieces of a "|"-separated setting, stripped, empty pieces dropped.
std::vector<std::string> split_bars(const std::string& text) {
    std::vector<std::string> pieces;
    std::string_view rest = text;
    while (true) {
        const auto bar = rest.find('|');
        // Handled before the end test, so the piece after the last bar counts as well: "uid | |cn"
        // gives "uid" and "cn".
        if (const std::string_view piece = strip(rest.substr(0, bar)); !piece.empty())
            pieces.emplace_back(piece);
        if (bar == std::string_view::npos) return pieces;
        rest.remove_prefix(bar + 1);
    }
}

// A missing key and an explicit null look the same to the rest of the class, since both come back
// as null.
Json config_value(const Json& config, const char* key) {
    if (!config.is_object())
        throw TypeError(std::string("config must be a dictionary, not ") + config.type_name());
    const auto it = config.find(key);
    return it == config.end() ? Json(nullptr) : *it;
}

}  // namespace

// server_address is declared first and so initialised first; a config that is not a dictionary is
// therefore refused before another member is built.
Durnell::Durnell(const Json& config)
    : server_address(config_value(config, "server_address")),
      bind_dn(config_value(config, "bind_dn")),
      bind_pwd(config_value(config, "bind_pwd")),
      ou(config_value(config, "ou")),
      user_filter(config_value(config, "user_filter")),
      mapping(config_value(config, "mapping")),
      logger(zendra::logging::get("zendra_vantel.authentication.durnell")) {}

Durnell::~Durnell() {
    try {
        // By now the derived part of the object is gone, so an override of close() cannot run
        // here. A derived class with something of its own to release needs its own destructor.
        Durnell::close();
    } catch (...) {
        // Destruction never fails; the connection is released either way.
    }
}

bool Durnell::connect() {
    logger->info("正在连接LDAP服务器: {}", loggable(zendra::text_form(server_address)));
    try {
        // Kept in the member because _verify_password opens its connection from the same
        // description, CA file included. The description is replaced before the new bind is tried.
        server = ldap::Server::from_address(text_of(server_address, "server_address"), connect_timeout);
        server->ca_file = zendra::common::core::config::settings().LDAP_TLS_CACERT;
        // Built in a local first: if opening or binding throws, the connection held before stays
        // in place.
        auto fresh = std::make_unique<ldap::Connection>(*server, text_of(bind_dn, "bind_dn"),
                                                        text_of(bind_pwd, "bind_pwd"), operation_timeout);
        // The connection held before is unbound, not left open until the process ends.
        if (connection) {
            // Caught here because the outer handlers would otherwise report a failure and discard
            // the new connection, although it is already bound.
            try {
                connection->unbind();
            } catch (const LDAPException&) {
                // It is released all the same.
            }
        }
        connection = std::move(fresh);
        logger->info("LDAP连接成功");
        return true;
    } catch (const LDAPBindError& e) {
        logger->error("LDAP绑定失败: {}", loggable(e.what()));
    } catch (const LDAPSocketOpenError& e) {
        logger->error("无法连接到LDAP服务器: {}", loggable(e.what()));
    } catch (const LDAPException& e) {
        // This base-class handler must stay after the two special kinds, or it would catch them
        // first.
        logger->error("LDAP连接错误: {}", loggable(e.what()));
    } catch (const std::exception& e) {
        logger->error("未知错误: {}", loggable(e.what()));
    }
    return false;
}

bool Durnell::is_connected() {
    // The server description alone is not enough, because it outlives close().
    return server.has_value() && connection != nullptr && connection->bound();
}

Json Durnell::authenticate_user(const std::string& username, const std::string& password) {
    if (!is_connected()) {
        logger->warn("连接未建立，尝试重新连接...");
        // connect() reports failure by returning false and has already logged the cause, so the
        // error thrown here carries only a general message.
        if (!connect()) {
            logger->error("无法建立LDAP连接");
            throw GeneralError("无法建立LDAP连接！");
        }
    }
    try {
        const std::string search_filter = _build_search_filter(username);
        const std::vector<std::string> base_dns = _get_base_dns();
        const std::optional<ldap::Entry> user_entry = _search_user(search_filter, base_dns);
        if (!user_entry) {
            // The login name comes from outside: escaped, it cannot forge a log line of its own.
            logger->warn("未找到用户: {}", loggable(username));
            throw GeneralError("未找到用户: " + username);
        }
        const std::string& user_dn = user_entry->dn;
        logger->info("找到用户DN: {}", loggable(user_dn));
        if (_verify_password(user_dn, password)) {
            // Built from the entry the search has already returned with all its attributes, so no
            // further request is needed after the password check.
            Json user_info = _get_user_attributes(*user_entry);
            logger->info("用户认证成功: {}", loggable(username));
            logger->info("用户信息: {}", loggable(zendra::printed_form(user_info)));
            return user_info;
        }
        throw GeneralError("LDAP 密码错误！");
    } catch (const LDAPException& e) {
        logger->error("用户认证过程中发生LDAP错误: {}", loggable(e.what()));
        // The bare throw passes on the original error with its own type; these handlers only add a
        // log line.
        throw;
    } catch (const std::exception& e) {
        logger->error("用户认证过程中发生未知错误: {}", loggable(e.what()));
        throw;
    }
}

// For the login name "jdoe", no setting gives "(|(uid=jdoe)(cn=jdoe)(sAMAccountName=jdoe))",
// "mail" gives "(mail=jdoe)", and "uid|mail" gives "(|(uid=jdoe)(mail=jdoe))". The name is escaped
// once, and each item uses that escaped value.
std::string Durnell::_build_search_filter(const std::string& username) {
    const std::string value = ldap::escape_filter_value(username);
    const auto item = [&](const std::string& attribute) { return "(" + attribute + "=" + value + ")"; };
    if (is_empty(user_filter)) return "(|" + item("uid") + item("cn") + item("sAMAccountName") + ")";
    const std::vector<std::string> attributes = split_bars(text_of(user_filter, "user_filter"));
    // Reached when the setting holds nothing but bars and blanks: the search then goes by uid
    // alone, not by the three default attributes.
    if (attributes.empty()) return item("uid");
    if (attributes.size() == 1) return item(attributes.front());
    std::string filter_parts;
    for (const auto& attribute : attributes)
        filter_parts += item(attribute);
    return "(|" + filter_parts + ")";
}

std::vector<std::string> Durnell::_get_base_dns() {
    // One empty DN rather than an empty list, so that the loops over the base DNs still run once.
    if (is_empty(ou)) return {""};
    std::vector<std::string> ou_list = split_bars(text_of(ou, "ou"));
    if (ou_list.empty()) return {""};
    return ou_list;
}

// The order of the base DNs decides which entry wins when a login name exists under several of
// them. A result without success or without entries just moves the search on.
std::optional<ldap::Entry> Durnell::_search_user(const std::string& search_filter,
                                                 const std::vector<std::string>& base_dns) {
    for (const std::string& base_dn : base_dns) {
        try {
            // Thrown inside the try on purpose of the loop: the handler below logs it for each
            // base DN, and the method ends with nothing found.
            if (!connection) throw LDAPException("no service connection is open");
            ldap::SearchResult result = connection->search(base_dn, search_filter, {"*"}, 1);
            if (result.success && !result.entries.empty()) return std::move(result.entries.front());
        } catch (const LDAPException& e) {
            logger->warn("在基础DN {} 中搜索时出错: {}", loggable(base_dn), loggable(e.what()));
        }
    }
    return std::nullopt;
}

bool Durnell::_verify_password(const std::string& user_dn, const std::string& password) {
    // Never sent: a bind with a DN and no password is an anonymous bind that directories accept.
    if (password.empty() || user_dn.empty()) return false;
    try {
        if (!server) throw LDAPException("no server description: connect first");
        // The constructor itself binds and throws LDAPBindError when refused, so getting past this
        // line is the proof of the password. A separate connection leaves the service connection
        // bound to its own account for later searches.
        ldap::Connection user_conn(*server, user_dn, password, operation_timeout);
        user_conn.unbind();
        return true;
    } catch (const LDAPBindError&) {
        return false;
    } catch (const std::exception& e) {
        // Other failures, such as an unreachable server, also count as not verified.
        // authenticate_user then reports a wrong password, and this log line is what tells the
        // cases apart.
        logger->error("密码验证过程中发生错误: {}", loggable(e.what()));
        return false;
    }
}

Json Durnell::_get_user_attributes(const ldap::Entry& user_entry) {
    Json attributes = Json::object();
    attributes["dn"] = zendra::to_valid_utf8(user_entry.dn);
    for (const auto& [attr_name, values] : user_entry.attributes) {
        if (values.empty() || is_secret(attr_name)) continue;
        const bool binary = is_binary_attribute(attr_name);
        // Decided value by value: an attribute outside the binary list can give a list that mixes
        // plain texts and Base64 texts.
        const auto as_text = [&](const std::string& value) {
            return (!binary && is_text(value)) ? Json(value) : Json(base64(value));
        };
        // The shape follows the number of values: one mail address is a text, two are a list.
        // Callers have to accept both.
        if (values.size() == 1) {
            attributes[attr_name] = as_text(values.front());
        } else {
            Json list = Json::array();
            for (const auto& value : values)
                list.push_back(as_text(value));
            attributes[attr_name] = std::move(list);
        }
    }
    return attributes;
}

Json Durnell::search_users(const std::optional<std::string>& custom_filter,
                           const std::optional<std::vector<std::string>>& attributes) {
    if (!is_connected() && !connect()) return Json::array();
    try {
        // A custom filter is a complete filter and goes out as it stands. A caller that puts a
        // login name or other outside text into it must escape that text first, as
        // _build_search_filter does.
        const std::string search_filter =
            custom_filter && !custom_filter->empty() ? *custom_filter : std::string(kDefaultUserFilter);
        const std::vector<std::string> base_dns = _get_base_dns();
        const std::vector<std::string> wanted =
            attributes && !attributes->empty() ? *attributes : std::vector<std::string>{"*"};
        Json all_users = Json::array();
        for (const std::string& base_dn : base_dns) {
            // Unlike in _search_user, an LDAP error here ends the whole listing and drops the
            // users gathered so far. A result that merely lacks success skips only its own base
            // DN. Nothing removes duplicates, so an entry found under two base DNs is listed
            // twice.
            if (!connection) throw LDAPException("no service connection is open");
            const ldap::SearchResult result = connection->search(base_dn, search_filter, wanted);
            if (!result.success) continue;
            for (const ldap::Entry& entry : result.entries)
                all_users.push_back(_get_user_attributes(entry));
        }
        logger->info("搜索到 {} 个用户", all_users.size());
        return all_users;
    } catch (const LDAPException& e) {
        // Only LDAP errors turn into an empty list; others, such as the TypeError for an ou that
        // is not a text, reach the caller.
        logger->error("搜索用户时发生错误: {}", loggable(e.what()));
        return Json::array();
    }
}

Json Durnell::test_connection() {
    Json result = {{"success", false}, {"server", server_address}, {"message", ""}};
    try {
        // Durnell's connect() keeps the cause of a failure to the log, so the message below stays
        // general. The catch further down covers an override that throws.
        if (connect()) {
            result["success"] = true;
            result["message"] = "连接成功";
            if (server)
                result["server_info"] = {
                    {"host", server->host}, {"port", server->port}, {"ssl", server->ssl}};
        } else {
            result["message"] = "连接失败";
        }
    } catch (const std::exception& e) {
        result["message"] = std::string("连接测试异常: ") + e.what();
    }
    return result;
}

void Durnell::close() {
    if (!connection) return;
    // Moved to a local before the unbind, so the member is already null if the unbind throws, and
    // the local still releases the connection. A second close() then finds nothing to do.
    const std::unique_ptr<ldap::Connection> held = std::move(connection);
    held->unbind();
    logger->info("LDAP连接已关闭");
}

// A failed connect is not final: authenticate_user and search_users try again when no bound
// connection is held.
Durnell& Durnell::enter() {
    (void)connect();
    return *this;
}

void Durnell::exit() {
    close();
}

const std::string& script_dir() {
    // Initialisation of a function-local static runs once even when several threads arrive
    // together; later changes of the setting are not seen.
    static const std::string dir = zendra::common::core::config::settings().SCRIPT_DIR;
    return dir;
}

std::unique_ptr<Durnell> get_ldap_instance(const Json& config) {
    const auto ldap_factory = factory::wystrel::create_factory<Durnell>();
    return ldap_factory.create_instance(config, script_dir() + "/custom_durnell");
}

}  // namespace zendra_vantel::authentication::durnell
