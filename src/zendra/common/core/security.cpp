#include "zendra/common/core/security.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

// Base64url without padding, as tokens carry it; anything else (padding, other characters, stray bits in the
// last character) is refused, so that a token has exactly one spelling.
std::optional<std::string> unb64url(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '-') v = 62;
        if (c == '_') v = 63;
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
            bits &= (1u << count) - 1;
        }
    }
    if (bits != 0) return std::nullopt;
    return out;
}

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

std::optional<Json> decode_access_token(const std::string& token) {
    // header.payload.signature, each Base64url.
    const auto first = token.find('.');
    const auto last = token.rfind('.');
    if (first == std::string::npos || first == last || token.find('.', first + 1) != last)
        return std::nullopt;
    const std::string_view signed_part = std::string_view(token).substr(0, last);
    const auto header_text = unb64url(std::string_view(token).substr(0, first));
    const auto payload_text = unb64url(std::string_view(token).substr(first + 1, last - first - 1));
    const auto signature = unb64url(std::string_view(token).substr(last + 1));
    if (!header_text || !payload_text || !signature) return std::nullopt;

    // The signature first: nothing else of a token that this server did not sign is looked at.
    const std::string key = signing_key();
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac.data(),
             &mac_len) == nullptr) {
        return std::nullopt;
    }
    if (signature->size() != mac_len || CRYPTO_memcmp(signature->data(), mac.data(), mac_len) != 0)
        return std::nullopt;

    Json header;
    Json claims;
    try {
        header = read_json(*header_text);
        claims = read_json(*payload_text);
    } catch (const JsonReadError&) {
        return std::nullopt;
    }
    // Only HS256 is accepted ("none" and every other algorithm are refused); no extension is understood.
    if (!header.is_object()) return std::nullopt;
    const auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256")
        return std::nullopt;
    if (const auto typ = header.find("typ"); typ != header.end() && !typ->is_string()) return std::nullopt;
    if (header.contains("crit")) return std::nullopt;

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
