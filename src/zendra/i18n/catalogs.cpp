// The message catalogs. Keys are grouped by their first dotted part; "{msg}" marks an inserted text.
#include "zendra/i18n/catalogs.hpp"

namespace zendra::i18n::detail {

const char* const kEnglish = R"json({
  "i18n_authentication": {
    "platform_unavailable": "This sign-on platform is not available",
    "state_invalid": "The sign-on request is unknown, expired or already used",
    "sign_on_failed": "Signing on through the platform failed",
    "provider_unavailable": "The identity provider cannot be reached"
  },
  "i18n_concat_admin": "please contact the administrator",
  "i18n_ds_name_exist": "The name already exists",
  "i18n_permission": {
    "rule_not_found": "Rule {msg} does not exist",
    "admin_only": "Only the administrator can do this"
  },
  "i18n_login": {
    "account_pwd_error": "Incorrect account or password",
    "no_associated_ws": "No associated workspace, {msg}",
    "user_disable": "The user is disabled, {msg}",
    "not_authenticated": "Not authenticated",
    "invalid_token": "Could not validate credentials",
    "user_not_found": "User not found"
  },
  "i18n_user": {
    "account_exists": "Account {msg} already exists"
  }
})json";

const char* const kChinese = R"json({
  "i18n_authentication": {
    "platform_unavailable": "该登录平台不可用",
    "state_invalid": "登录请求无效、已过期或已被使用",
    "sign_on_failed": "通过该平台登录失败",
    "provider_unavailable": "无法连接身份提供方"
  },
  "i18n_concat_admin": "请联系管理员",
  "i18n_ds_name_exist": "名称已存在",
  "i18n_permission": {
    "rule_not_found": "规则 {msg} 不存在",
    "admin_only": "只有管理员可以执行此操作"
  },
  "i18n_login": {
    "account_pwd_error": "账号或密码错误",
    "no_associated_ws": "没有关联的工作空间，{msg}",
    "user_disable": "用户已被禁用，{msg}",
    "not_authenticated": "未登录",
    "invalid_token": "无法验证凭据",
    "user_not_found": "用户不存在"
  },
  "i18n_user": {
    "account_exists": "账号 {msg} 已存在"
  }
})json";

}  // namespace zendra::i18n::detail
