/*
 * Turns a JSON Web Key Set fetched over HTTP into RSA public keys and checks RS256, RS384 and
 * RS512 signed tokens against them. A caller usually passes the token to get_signing_key_from_jwt,
 * which reads the still unproven header to pick a key from a freshly fetched set, and then gives
 * token and key to decode. decode ties the token's algorithm to the key, verifies the signature
 * over the encoded text, and only then reads the claims. Faults in a token surface as
 * InvalidTokenError, faults in fetching or searching the set as JWKSClientError. No key set is
 * kept between calls, so each lookup makes its own request.
 */
#include "zendra/common/utils/jwks.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <cmath>

#include "zendra/common/utils/http_client.hpp"

namespace zendra::common::utils::jwks {
namespace {

namespace http = zendra::common::utils::http_client;

// This deleter and the ones after it hand OpenSSL objects to unique_ptr, so that the many early
// returns in from_jwk and verify release whatever was built up to that point.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const noexcept { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};

// The position of a character is its 6-bit value, so this order must stay the exact inverse of
// sextet(), or encoded text would no longer decode to the same bytes.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives 0 to 63 for a character of the URL-safe alphabet and -1 for anything else, which includes
// "+", "/", white space and a "=" in the middle of the text.
int sextet(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The single list of accepted algorithms: key import, key lookup and verification all ask here,
// and null means refused. The match is exact and case-sensitive, so "none", "HS256" and "rs256"
// all give null.
const EVP_MD* digest_for(std::string_view algorithm) noexcept {
    if (algorithm == "RS256") return EVP_sha256();
    if (algorithm == "RS384") return EVP_sha384();
    if (algorithm == "RS512") return EVP_sha512();
    return nullptr;
}

// Reads a base64url member as an unsigned big-endian integer: "AQAB" decodes to the bytes 01 00
// 01, which is 65537. Null stands for a member that is absent, not a string, undecodable or empty,
// and from_jwk then drops the key.
std::unique_ptr<BIGNUM, BnFree> big_number(const Json& member) {
    if (!member.is_string()) return nullptr;
    const auto bytes = base64url_decode(member.get_ref<const std::string&>());
    if (!bytes || bytes->empty()) return nullptr;
    return std::unique_ptr<BIGNUM, BnFree>(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()),
                                                     static_cast<int>(bytes->size()), nullptr));
}

// The three parts of a compact JWS, as they stand in the token.
struct Segments {
    // All three are views into the token passed to split(), so that text must outlive them.
    std::string_view header;
    std::string_view payload;
    std::string_view signature;
};

// Accepts exactly two dots. For "aa.bb.cc" the dots are at 2 and 5, so the payload is the 2
// characters from 3 and the signature starts at 6. Empty parts pass here and are left to the later
// steps.
Segments split(std::string_view token) {
    const auto first = token.find('.');
    // Without a first dot, npos is carried over into second, so the one test below covers both no
    // dot and a single dot.
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos) throw InvalidTokenError("Not enough segments");
    if (token.find('.', second + 1) != std::string_view::npos) throw InvalidTokenError("Too many segments");
    return {token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

// A JSON object from one base64url segment; `what` names the segment in the refusals.
Json json_segment(std::string_view segment, const char* what) {
    const auto bytes = base64url_decode(segment);
    if (!bytes) throw InvalidTokenError(std::string("Invalid ") + what + " padding");
    Json value;
    try {
        value = read_json(*bytes);
    } catch (const JsonReadError&) {
        throw InvalidTokenError(std::string("Invalid ") + what + " string: not JSON");
    }
    // Valid JSON such as a number or an array is refused too, because callers look members up by
    // name.
    if (!value.is_object())
        throw InvalidTokenError(std::string("Invalid ") + what + " string: must be a json object");
    return value;
}

// Seconds since the Unix epoch with their fraction kept, the same scale as the token's time
// claims, which may be fractional themselves.
double seconds_now() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// A time claim: nullopt when absent; a refusal when it is not a number.
std::optional<double> time_claim(const Json& claims, const char* name, const char* label) {
    const auto it = claims.find(name);
    if (it == claims.end()) return std::nullopt;
    if (!it->is_number())
        throw InvalidTokenError(std::string(label) + " claim (" + name + ") must be a number.");
    return it->get<double>();
}

// The leeway counts as seconds and widens the accepted window at both ends. With a leeway of 30,
// an exp of 1000 is accepted while now is below 1030 and refused from 1030 on, and an nbf or iat
// of 1000 is accepted from 970. A missing exp is refused only when require_exp is set; nbf and iat
// are checked only if present.
void check_times(const Json& claims, const DecodeOptions& options) {
    const double now = seconds_now();
    const auto leeway = static_cast<double>(options.leeway.count());
    const auto exp = time_claim(claims, "exp", "Expiration Time");
    if (!exp && options.require_exp) throw InvalidTokenError("Token is missing the \"exp\" claim");
    if (exp && *exp <= now - leeway) throw InvalidTokenError("Signature has expired");
    if (const auto nbf = time_claim(claims, "nbf", "Not Before"); nbf && *nbf > now + leeway)
        throw InvalidTokenError("The token is not yet valid (nbf)");
    if (const auto iat = time_claim(claims, "iat", "Issued At"); iat && *iat > now + leeway)
        throw InvalidTokenError("The token is not yet valid (iat)");
}

void check_issuer(const Json& claims, const DecodeOptions& options) {
    const auto it = claims.find("iss");
    if (it == claims.end()) throw InvalidTokenError("Token is missing the \"iss\" claim");
    // An empty expected issuer refuses every token, so an unset option cannot match a token whose
    // iss is an empty string.
    if (options.issuer.empty() || !it->is_string() || it->get_ref<const std::string&>() != options.issuer)
        throw InvalidTokenError("Invalid issuer");
}

// Accepts aud as one string or as an array in which one entry equals the expected audience. An
// empty array matches nothing, and an empty expected audience refuses every token.
void check_audience(const Json& claims, const DecodeOptions& options) {
    const auto it = claims.find("aud");
    if (it == claims.end()) throw InvalidTokenError("Token is missing the \"aud\" claim");
    bool found = false;
    if (it->is_string()) {
        found = it->get_ref<const std::string&>() == options.audience;
    } else if (it->is_array()) {
        for (const auto& entry : *it) {
            // The loop goes on after a match, so an entry of another type refuses the token
            // wherever it stands in the array.
            if (!entry.is_string()) throw InvalidTokenError("Invalid claim format in token");
            found = found || entry.get_ref<const std::string&>() == options.audience;
        }
    } else {
        throw InvalidTokenError("Invalid claim format in token");
    }
    if (options.audience.empty() || !found) throw InvalidTokenError("Audience doesn't match");
}

}  // namespace

// Owns the OpenSSL public key. SigningKey holds it through a shared pointer, so the handle is
// freed once, when the last holder goes.
struct SigningKey::Key {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
};

// Gives nullopt, not an exception, for an entry that cannot serve as an RSA signing key, so that
// one foreign entry does not spoil a whole set. A missing "use" is accepted, but a non-empty
// string "kid" is required because get_signing_key finds keys by it.
std::optional<SigningKey> SigningKey::from_jwk(const Json& jwk) {
    // The object test must come first, since members are looked up by name from here on. An absent
    // "kty" becomes null, which differs from "RSA".
    if (!jwk.is_object() || jwk.value("kty", Json()) != "RSA") return std::nullopt;
    if (jwk.contains("use") && jwk["use"] != "sig") return std::nullopt;
    const Json kid = jwk.value("kid", Json());
    if (!kid.is_string() || kid.get_ref<const std::string&>().empty()) return std::nullopt;
    // A key that names no algorithm is bound to RS256, so decode will refuse an RS512 token for
    // it.
    std::string algorithm = "RS256";
    if (jwk.contains("alg")) {
        if (!jwk["alg"].is_string() || digest_for(jwk["alg"].get_ref<const std::string&>()) == nullptr)
            return std::nullopt;
        algorithm = jwk["alg"].get<std::string>();
    }
    auto n = big_number(jwk.value("n", Json()));
    auto e = big_number(jwk.value("e", Json()));
    if (!n || !e) return std::nullopt;

    // The builder keeps pointers to n and e and copies their values only in
    // OSSL_PARAM_BLD_to_param, so both numbers must stay alive until that call is done.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return std::nullopt;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return std::nullopt;

    SigningKey key;
    key.key_id_ = kid.get<std::string>();
    key.algorithm_ = std::move(algorithm);
    // Ownership of raw passes to the Key here; until this point nothing else would free it.
    key.key_ = std::make_shared<const Key>(Key{std::unique_ptr<EVP_PKEY, PkeyFree>(raw)});
    return key;
}

// Checks the signature with the key's own algorithm, never one named by the token. A SigningKey
// without key material gives false.
bool SigningKey::verify(std::string_view data, std::string_view signature) const {
    const EVP_MD* md = digest_for(algorithm_);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (md == nullptr || !ctx || !key_ ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key_->pkey.get()) != 1)
        return false;
    // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for
    // an error, so the comparison with 1 is essential: read as a truth value, an error would pass.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

JWKSClient::JWKSClient(std::string uri, Options options) : uri_(std::move(uri)), options_(options) {}

// Every failure leaves as JWKSClientError, whether the exchange failed, the status was outside
// 200-299 (http::fetch throws for those) or the body is not a JSON object.
Json JWKSClient::fetch_data() const {
    http::Response response;
    try {
        // Designated initialisers must follow the order in which Request declares its fields;
        // those left out keep their defaults.
        response = http::fetch({.method = "GET",
                                .url = uri_,
                                .headers = {{"Accept", "application/json"}},
                                .connect_timeout = options_.connect_timeout,
                                .timeout = options_.timeout,
                                .max_response_bytes = options_.max_response_bytes});
    } catch (const Error& e) {
        raise_from(JWKSClientError(std::string("Fail to fetch data from the url, err: ") + e.what()));
    }
    Json data;
    try {
        data = read_json(response.body);
    } catch (const JsonReadError&) {
        throw JWKSClientError("The JWKS endpoint did not answer with JSON");
    }
    if (!data.is_object()) throw JWKSClientError("The JWKS endpoint did not answer with a JSON object");
    return data;
}

// Entries that from_jwk rejects are skipped without notice. The result is never empty, because a
// set with no usable key throws.
std::vector<SigningKey> JWKSClient::get_signing_keys() const {
    const Json data = fetch_data();
    const auto keys = data.find("keys");
    if (keys == data.end() || !keys->is_array() || keys->empty())
        throw JWKSClientError("The JWKS endpoint did not contain any keys");
    std::vector<SigningKey> out;
    for (const auto& jwk : *keys) {
        if (auto key = SigningKey::from_jwk(jwk)) out.push_back(std::move(*key));
    }
    if (out.empty()) throw JWKSClientError("The JWKS endpoint did not contain any signing keys");
    return out;
}

// Returns the first usable key whose "kid" equals the one asked for. Without a kid no key is ever
// chosen, not even from a set of one; the loop then only finds out which error fits.
SigningKey JWKSClient::get_signing_key(const std::optional<std::string>& kid) const {
    const Json data = fetch_data();
    const auto keys = data.find("keys");
    if (keys == data.end() || !keys->is_array() || keys->empty())
        throw JWKSClientError("The JWKS endpoint did not contain any keys");
    bool any_signing_key = false;
    for (const auto& jwk : *keys) {
        std::optional<SigningKey> key = SigningKey::from_jwk(jwk);
        // Noted for every entry visited, matching or not, so that the end can tell a set without
        // usable keys from one that merely lacks this kid.
        any_signing_key = any_signing_key || key.has_value();
        if (!kid || !jwk.is_object() || jwk.value("kid", Json()) != *kid) continue;
        if (key) return std::move(*key);
        // Skipping instead of refusing lets a later entry with the same kid, meant for signatures,
        // still be found.
        if (jwk.contains("use") && jwk["use"] != "sig") continue;  // not for signatures at all
        // The set names this key, but for an algorithm (or a key type) that is not accepted: a verdict on
        // the token, not a failure of the key set.
        throw InvalidTokenError("The specified alg value is not allowed");
    }
    if (!any_signing_key) throw JWKSClientError("The JWKS endpoint did not contain any signing keys");
    if (!kid) throw JWKSClientError("Unable to find a signing key: the token names none (no \"kid\")");
    throw JWKSClientError("Unable to find a signing key that matches: \"" + *kid + "\"");
}

// The header is not yet verified and serves only to select a key; decode checks the algorithm
// again against the key found. Testing alg before the lookup means a token with an unaccepted
// algorithm causes no request.
SigningKey JWKSClient::get_signing_key_from_jwt(std::string_view token) const {
    const Json header = unverified_header(token);
    // A token signed with an algorithm outside the accepted ones is refused as such, whatever key it names.
    const auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string() || digest_for(alg->get_ref<const std::string&>()) == nullptr)
        throw InvalidTokenError("The specified alg value is not allowed");
    const auto kid = header.find("kid");
    // This path fetches the set and then always throws, since get_signing_key selects nothing
    // without a kid.
    if (kid == header.end()) return get_signing_key(std::nullopt);
    if (!kid->is_string()) throw InvalidTokenError("Key ID header parameter must be a string");
    return get_signing_key(kid->get<std::string>());
}

// Nothing here proves who wrote the header, so its values are claims by the sender until decode
// has accepted the token.
Json unverified_header(std::string_view token) {
    return json_segment(split(token).header, "header");
}

// The order matters: the payload is parsed and its claims judged only after the signature holds,
// so error messages about claims concern signed content. Claims are returned only when every check
// has passed.
Json decode(std::string_view token, const SigningKey& key, const DecodeOptions& options) {
    const Segments parts = split(token);
    const Json header = json_segment(parts.header, "header");
    const auto alg = header.find("alg");
    // Being an accepted algorithm is not enough; it must be the key's own. An RS512 token is
    // refused for an RS256 key.
    if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != key.algorithm())
        throw InvalidTokenError("The specified alg value is not allowed");
    // Critical extensions must be understood by the recipient (RFC 7515, section 4.1.11); none is here.
    if (header.contains("crit"))
        throw InvalidTokenError("The token requires extensions that are not supported (crit)");
    const auto signature = base64url_decode(parts.signature);
    if (!signature) throw InvalidTokenError("Invalid crypto padding");
    // The signature covers the encoded text "header.payload" exactly as received, so it is cut
    // from the token and not rebuilt from parsed JSON. For "aa.bb.cc" that is 2 + 1 + 2 = 5
    // characters, "aa.bb".
    const std::string_view signed_part = token.substr(0, parts.header.size() + 1 + parts.payload.size());
    if (!key.verify(signed_part, *signature)) throw InvalidTokenError("Signature verification failed");

    Json claims = json_segment(parts.payload, "payload");
    check_times(claims, options);
    check_issuer(claims, options);
    check_audience(claims, options);
    return claims;
}

// Writes no "=" padding, so one leftover byte gives 2 characters ("M" becomes "TQ") and two give 3
// ("Ma" becomes "TWE"). Empty input gives an empty string.
std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around to a huge value for inputs
    // shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Takes text with or without trailing "=" and gives nullopt for a foreign character or an
// impossible length. Empty text decodes to an empty string, not to nullopt.
std::optional<std::string> base64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // One character beyond a group of four carries only 6 bits, too few for a byte, so no encoding
    // has this length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = sextet(c);
        if (value < 0) return std::nullopt;
        // At most 12 bits are pending at a time, so keeping the low 16 loses nothing still needed.
        buffer = ((buffer << 6) | static_cast<unsigned>(value)) & 0xFFFFu;
        bits += 6;
        // For "TWE" the second character brings 12 bits: "M" is emitted and 4 stay. The third
        // brings 10: "a" is emitted and the last 2 bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace zendra::common::utils::jwks
