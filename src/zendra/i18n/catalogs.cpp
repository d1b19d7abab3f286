// The message catalogs. Keys are grouped by their first dotted part; "{msg}" marks an inserted text.
#include "zendra/i18n/catalogs.hpp"

namespace zendra::i18n::detail {

// Holds the message texts as two JSON objects, one per language, in raw string literals so that
// quotes and line breaks need no escaping. A top-level member is either a text itself, as
// i18n_concat_admin, or a group of texts, and a dotted key such as i18n_login.user_disable walks
// that shape. Both objects must keep the same keys with the same {msg} marks, because a lookup
// stays within one language and gives back the bare key when it finds nothing. The JSON is parsed
// at run time, so a slip in it does not show while compiling.
const char* const kEnglish = R"json({
  "i18n_authentication": {
    "platform_unavailable": "This sign-on platform is not available",
    "state_invalid": "The sign-on request is unknown, expired or already used",
    "sign_on_failed": "Signing on through the platform failed",
    "provider_unavailable": "The identity provider cannot be reached",
    "temporarily_unavailable": "Sign-on is temporarily unavailable",
    "value_too_long": "The identity provider sent a value too long for {msg}"
  },
  "i18n_concat_admin": "please contact the administrator",
  "i18n_ds_name_exist": "The name already exists",
  "i18n_permission": {
    "rule_not_found": "Rule {msg} does not exist",
    "admin_only": "Only the administrator can do this"
  },
  "i18n_velmark": {
    "prompt_word_name": "Prompt name",
    "prompt_word_content": "Prompt content",
    "effective_data_sources": "Effective data sources",
    "all_data_sources": "All data sources",
    "prompt_word_name_template": "Prompt name (required)",
    "prompt_word_content_template": "Prompt content (required)",
    "effective_data_sources_template": "Effective data sources (data source names separated by commas; only when not for all data sources)",
    "all_data_sources_template": "All data sources (Y/N)",
    "prompt_word_name_template_example1": "Fiscal year",
    "prompt_word_content_template_example1": "The fiscal year starts on 1 April: a question about a year means April of that year to March of the next.",
    "effective_data_sources_template_example1": "Sales, Finance",
    "prompt_word_name_template_example2": "Plain answers",
    "prompt_word_content_template_example2": "Explain results in plain language and point out values that look unusual.",
    "type_required": "The prompt type is required",
    "name_required": "The prompt name is required",
    "name_too_long": "The prompt name must not be longer than {msg} characters",
    "prompt_required": "The prompt content is required",
    "datasource_required": "Choose at least one data source, or let the prompt apply to all data sources",
    "datasource_not_found": "Data source not found: {msg}",
    "name_exists": "A prompt named {msg} already exists",
    "not_found": "Prompt {msg} does not exist"
  },
  "i18n_data_training": {
    "error_info": "Error information"
  },
  "i18n_excel_import": {
    "col_num_not_match": "The number of columns of the sheet does not match the template"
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

// The same keys as in kEnglish; a key added there alone would show up as the bare key to a reader
// of zh-CN, not as the English text. The {msg} mark may stand wherever the sentence needs it,
// because it is searched for in the text: value_too_long has it in the middle here and at the end
// in English. With "Sales" inserted, datasource_not_found reads "数据源不存在：Sales". The mark itself
// must stay untranslated. The literal ends at the first closing parenthesis followed by json and a
// quote, so no text may contain that sequence.
const char* const kChinese = R"json({
  "i18n_authentication": {
    "platform_unavailable": "该登录平台不可用",
    "state_invalid": "登录请求无效、已过期或已被使用",
    "sign_on_failed": "通过该平台登录失败",
    "provider_unavailable": "无法连接身份提供方",
    "temporarily_unavailable": "登录暂时不可用",
    "value_too_long": "身份提供方发送的 {msg} 值过长"
  },
  "i18n_concat_admin": "请联系管理员",
  "i18n_ds_name_exist": "名称已存在",
  "i18n_permission": {
    "rule_not_found": "规则 {msg} 不存在",
    "admin_only": "只有管理员可以执行此操作"
  },
  "i18n_velmark": {
    "prompt_word_name": "提示词名称",
    "prompt_word_content": "提示词内容",
    "effective_data_sources": "生效数据源",
    "all_data_sources": "所有数据源",
    "prompt_word_name_template": "提示词名称（必填）",
    "prompt_word_content_template": "提示词内容（必填）",
    "effective_data_sources_template": "生效数据源（多个数据源名称以逗号分隔，仅在不适用于所有数据源时填写）",
    "all_data_sources_template": "所有数据源（Y/N）",
    "prompt_word_name_template_example1": "财年",
    "prompt_word_content_template_example1": "财年从 4 月 1 日开始：问到某一年时，指该年 4 月到次年 3 月。",
    "effective_data_sources_template_example1": "销售, 财务",
    "prompt_word_name_template_example2": "通俗回答",
    "prompt_word_content_template_example2": "用通俗的语言解释结果，并指出看起来异常的数值。",
    "type_required": "提示词类型不能为空",
    "name_required": "提示词名称不能为空",
    "name_too_long": "提示词名称不能超过 {msg} 个字符",
    "prompt_required": "提示词内容不能为空",
    "datasource_required": "请至少选择一个数据源，或让提示词适用于所有数据源",
    "datasource_not_found": "数据源不存在：{msg}",
    "name_exists": "名称为 {msg} 的提示词已存在",
    "not_found": "提示词 {msg} 不存在"
  },
  "i18n_data_training": {
    "error_info": "错误信息"
  },
  "i18n_excel_import": {
    "col_num_not_match": "工作表的列数与模板不一致"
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
