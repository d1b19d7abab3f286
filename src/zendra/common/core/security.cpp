#include "zendra/common/core/security.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <jwt/jwt.hpp>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "zendra/common/core/config.hpp"
#include "zendra/common/logging.hpp"

namespace zendra::common::core::security {
namespace {

std::mutex key_mutex;
std::optional<std::string> cached_key;
// Counts the resets of the key, so that what a thread prepared from an older key is made again.
std::atomic<std::uint64_t> key_generation{1};

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        throw std::runtime_error("no secure random source");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

std::string data_dir_secret(const std::string& file_name) {
    namespace fs = std::filesystem;
    const auto& s = config::settings();
    fs::create_directories(s.DATA_DIR);
    fs::path path = fs::path(s.DATA_DIR) / file_name;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::ifstream in(path);
        std::string key;
        if (in && std::getline(in, key) && key.size() >= kMinSecretKeyBytes) return key;
        if (in && !key.empty()) {
            throw std::runtime_error("the key in " + path.string() + " is shorter than " +
                                     std::to_string(kMinSecretKeyBytes) + " bytes");
        }
        // Written whole under a temporary name, then linked into place: a reader never sees a half-written
        // key, and when two servers (or threads) race, the link of one fails and it reads the other's.
        const fs::path temp = fs::path(s.DATA_DIR) / ("." + file_name + "-" + random_hex(8) + ".tmp");
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create " + temp.string());
        std::string fresh = random_hex(32);
        std::string line = fresh + "\n";
        bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
        if (!ok) {
            ::unlink(temp.c_str());
            throw std::runtime_error("cannot write " + temp.string());
        }
        const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
        ::unlink(temp.c_str());
        if (!linked) continue;  // another process made it first: read theirs
        zendra::logging::get("zendra.security")->info("generated a new secret key in {}", path.string());
        return fresh;
    }
    throw std::runtime_error("cannot read or create the secret key file " + path.string());
}

namespace {

std::string b64(const unsigned char* data, std::size_t len) {
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> unb64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::vector<unsigned char> pbkdf2(const std::string& password, const std::vector<unsigned char>& salt,
                                  int iterations) {
    std::vector<unsigned char> out(32);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

// The 6-bit values of the Base64url alphabet; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kBase64url = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<std::int8_t>(i);
        t['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<std::int8_t>(52 + i);
    t['-'] = 62;
    t['_'] = 63;
    return t;
}();

// HMAC-SHA256 under the signing key. Each thread keeps a context keyed once (the key's inner and outer
// digests computed), so a token costs the digest of its own bytes only; a reset of the key makes it anew.
class TokenMac {
  public:
    TokenMac() = default;
    ~TokenMac() { EVP_MAC_CTX_free(ctx_); }
    TokenMac(const TokenMac&) = delete;
    TokenMac& operator=(const TokenMac&) = delete;

    // False when the library fails (never for what `data` holds); throws what signing_key() throws.
    bool sign(std::string_view data, std::array<unsigned char, EVP_MAX_MD_SIZE>& out, std::size_t& out_len) {
        const std::uint64_t generation = key_generation.load(std::memory_order_acquire);
        if (ctx_ == nullptr || generation != generation_) {
            if (!rekey(generation)) return false;
        } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {  // the same key again
            return false;
        }
        return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
               EVP_MAC_final(ctx_, out.data(), &out_len, out.size()) == 1;
    }

  private:
    bool rekey(std::uint64_t generation) {
        // The generation is read before the key: a reset in between leaves this context marked older than its
        // key, and the next use makes it again.
        const std::string key = signing_key();
        static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (hmac == nullptr) return false;
        EVP_MAC_CTX_free(ctx_);
        generation_ = 0;
        ctx_ = EVP_MAC_CTX_new(hmac);
        if (ctx_ == nullptr) return false;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
            EVP_MAC_CTX_free(ctx_);
            ctx_ = nullptr;
            return false;
        }
        generation_ = generation;
        return true;
    }

    EVP_MAC_CTX* ctx_ = nullptr;
    std::uint64_t generation_ = 0;
};

// Seconds since the epoch of a NumericDate claim; nothing for a value that is not a number.
std::optional<double> numeric_date(const Json& claims, const char* name) {
    const auto it = claims.find(name);
    if (it == claims.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// How far a token's issue time may lie ahead of this server's clock (clock skew between servers).
constexpr double kClockSkewSeconds = 60;

std::string lifetime_problem(std::int64_t minutes) {
    if (minutes >= 1 && minutes <= kMaxTokenMinutes) return {};
    return "ACCESS_TOKEN_EXPIRE_MINUTES must be a whole number of minutes from 1 to " +
           std::to_string(kMaxTokenMinutes) + " (100 years), not " + std::to_string(minutes);
}

std::string key_problem(const std::string& key) {
    if (key.empty() || key.size() >= kMinSecretKeyBytes) return {};
    return "SECRET_KEY must be at least " + std::to_string(kMinSecretKeyBytes) + " bytes long (it has " +
           std::to_string(key.size()) + "); leave it empty to use a random key kept in DATA_DIR";
}

}  // namespace

void check_settings() {
    const auto& s = config::settings();
    if (auto problem = key_problem(s.SECRET_KEY); !problem.empty()) throw ValueError(problem);
    if (auto problem = lifetime_problem(s.ACCESS_TOKEN_EXPIRE_MINUTES); !problem.empty())
        throw ValueError(problem);
}

std::chrono::minutes access_token_lifetime() {
    const std::int64_t minutes = config::settings().ACCESS_TOKEN_EXPIRE_MINUTES;
    if (auto problem = lifetime_problem(minutes); !problem.empty()) throw ValueError(problem);
    return std::chrono::minutes(minutes);
}

std::string signing_key() {
    std::lock_guard lock(key_mutex);
    if (!cached_key) {
        const auto& configured = config::settings().SECRET_KEY;
        if (auto problem = key_problem(configured); !problem.empty()) throw ValueError(problem);
        cached_key = configured.empty() ? data_dir_secret("secret_key") : configured;
    }
    return *cached_key;
}

void reset_signing_key() {
    std::lock_guard lock(key_mutex);
    cached_key.reset();
    key_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::string create_access_token(const Json& data, std::chrono::minutes expires_delta) {
    using namespace jwt::params;
    // Beyond this the expiry would not fit the clock's range and could wrap into the past.
    if (expires_delta.count() > kMaxTokenMinutes || expires_delta.count() < -kMaxTokenMinutes)
        throw ValueError("token lifetime out of range: " + std::to_string(expires_delta.count()) +
                         " minutes");
    jwt::jwt_object token{algorithm("HS256"), secret(signing_key())};
    if (data.is_object()) {
        for (const auto& [k, v] : data.items()) {
            if (k == "exp") continue;
            token.add_claim(k, nlohmann::json::parse(v.dump()));
        }
    }
    token.add_claim("exp", std::chrono::system_clock::now() + expires_delta);
    return token.signature();
}

bool decode_base64url(std::string_view text, std::string& out) {
    if (text.size() % 4 == 1) return false;
    out.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* at = reinterpret_cast<unsigned char*>(out.data());
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        const int a = kBase64url[in[i]], b = kBase64url[in[i + 1]], c = kBase64url[in[i + 2]],
                  d = kBase64url[in[i + 3]];
        if ((a | b | c | d) < 0) return false;
        const auto bits = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *at++ = static_cast<unsigned char>(bits >> 16);
        *at++ = static_cast<unsigned char>(bits >> 8);
        *at++ = static_cast<unsigned char>(bits);
    }
    // Two or three characters left: one or two bytes, and the bits past them must be zero.
    const std::size_t rest = text.size() - i;
    if (rest == 0) return true;
    const int a = kBase64url[in[i]], b = kBase64url[in[i + 1]], c = rest == 3 ? kBase64url[in[i + 2]] : 0;
    if ((a | b | c) < 0) return false;
    const auto bits = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    *at++ = static_cast<unsigned char>(bits >> 16);
    if (rest == 3) *at++ = static_cast<unsigned char>(bits >> 8);
    return (bits & (rest == 3 ? 0xFFu : 0xFFFFu)) == 0;
}

std::optional<Json> decode_access_token(const std::string& token) {
    // header.payload.signature, each Base64url.
    const auto first = token.find('.');
    const auto last = token.rfind('.');
    if (first == std::string::npos || first == last || token.find('.', first + 1) != last)
        return std::nullopt;
    const std::string_view signed_part = std::string_view(token).substr(0, last);
    // Buffers of this thread, reused from token to token.
    thread_local std::string header_text, payload_text, signature;
    if (!decode_base64url(std::string_view(token).substr(0, first), header_text) ||
        !decode_base64url(std::string_view(token).substr(first + 1, last - first - 1), payload_text) ||
        !decode_base64url(std::string_view(token).substr(last + 1), signature)) {
        return std::nullopt;
    }

    // The signature first: nothing else of a token that this server did not sign is looked at.
    thread_local TokenMac mac;
    std::array<unsigned char, EVP_MAX_MD_SIZE> expected{};
    std::size_t mac_len = 0;
    if (!mac.sign(signed_part, expected, mac_len)) return std::nullopt;
    if (signature.size() != mac_len || CRYPTO_memcmp(signature.data(), expected.data(), mac_len) != 0)
        return std::nullopt;

    // Only HS256 is accepted ("none" and every other algorithm are refused); no extension is understood. The
    // header this server writes is the same on every token: the last one accepted here is not read again.
    thread_local std::string accepted_header;
    if (accepted_header.empty() || header_text != accepted_header) {
        Json header;
        try {
            header = read_json(header_text);
        } catch (const JsonReadError&) {
            return std::nullopt;
        }
        if (!header.is_object()) return std::nullopt;
        const auto alg = header.find("alg");
        if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256")
            return std::nullopt;
        if (const auto typ = header.find("typ"); typ != header.end() && !typ->is_string())
            return std::nullopt;
        if (header.contains("crit")) return std::nullopt;
        accepted_header = header_text;
    }

    Json claims;
    try {
        claims = read_json(payload_text);
    } catch (const JsonReadError&) {
        return std::nullopt;
    }
    if (!claims.is_object()) return std::nullopt;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto exp = numeric_date(claims, "exp");
    if (!exp || !(*exp > now)) return std::nullopt;
    for (const char* name : {"iat", "nbf"}) {
        if (!claims.contains(name)) continue;
        const auto when = numeric_date(claims, name);
        if (!when || *when > now + kClockSkewSeconds) return std::nullopt;
    }
    return claims;
}

std::string hash_password(const std::string& password, int iterations) {
    std::vector<unsigned char> salt(16);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no secure random source");
    auto hash = pbkdf2(password, salt, iterations);
    return "pbkdf2_sha256$" + std::to_string(iterations) + "$" + b64(salt.data(), salt.size()) + "$" +
           b64(hash.data(), hash.size());
}

bool verify_password(const std::string& password, const std::string& stored) {
    // pbkdf2_sha256$<iterations>$<salt>$<hash>
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = stored.find('$', start);
        parts.push_back(stored.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
    int iterations = 0;
    try {
        iterations = std::stoi(parts[1]);
    } catch (const std::exception&) {
        return false;
    }
    if (iterations < 1 || iterations > 10000000) return false;
    auto salt = unb64(parts[2]);
    auto expected = unb64(parts[3]);
    if (!salt || !expected || expected->size() != 32) return false;
    auto actual = pbkdf2(password, *salt, iterations);
    return CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

}  // namespace zendra::common::core::security
