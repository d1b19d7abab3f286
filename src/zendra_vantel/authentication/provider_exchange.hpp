#pragma once

// Small pieces shared by the OAuth 2.0 and OpenID Connect clients: argument checks, the cleaning of values
// before they go into a URL or a form, the reading of a provider's JSON answer and the masking of secrets in
// log lines.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "zendra/common/utils/http_client.hpp"
#include "zendra_vantel/common.hpp"

namespace zendra_vantel::authentication::provider_exchange {

// TypeError "<name> must be a dictionary, not <kind>" unless `value` is a dictionary (or, for the second,
// absent).
void require_dict(const Json& value, std::string_view name);
void require_dict_or_absent(const Json& value, std::string_view name);

// The text of `value`; TypeError "<name> must be text, not <kind>" for anything else.
const std::string& require_text(const Json& value, std::string_view name);

// Name/value pairs (a dictionary) without their absent values: a null value is left out, and so is a null
// element of a list value. Absent values never reach a URL or a form as the text "None".
Json without_absent(const Json& pairs);

// A copy of `value` for a log line: every member whose name ends in "token" or "secret", and every
// "code_verifier" or "password", at any depth, is replaced by "***".
Json masked(const Json& value);

// A provider's answer body parsed as JSON. Throws ValueError with the parser's explanation when it is not
// JSON; the explanation never quotes the body (which may hold a token).
Json parse_json(std::string_view body);

// A provider's answer that must be a JSON object or null: TypeError "<what> must be a JSON object or null,
// not <kind>" otherwise.
Json object_or_null(Json value, std::string_view what);

// A request to a provider with its limits: connecting, the whole exchange, the size of the answer.
zendra::common::utils::http_client::Request provider_request(std::string method, std::string url,
                                                             std::chrono::milliseconds connect_limit,
                                                             std::chrono::milliseconds total_limit,
                                                             std::size_t max_answer_bytes);

// The largest answer the clients read from a provider (discovery, keys, tokens, user info): larger ones are
// refused as request errors.
inline constexpr std::size_t kMaxAnswerBytes = 1024u * 1024u;

}  // namespace zendra_vantel::authentication::provider_exchange
