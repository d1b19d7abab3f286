#include "zendra/common/core/security.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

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
        if (in && std::getline(in, key) && key.size() >= 32) return key;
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

}  // namespace

std::string signing_key() {
    std::lock_guard lock(key_mutex);
    if (!cached_key) {
        const auto& configured = config::settings().SECRET_KEY;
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
    using namespace jwt::params;
    std::error_code ec;
    // Only HS256 is accepted: a token naming another algorithm ("none" included) is refused.
    auto decoded = jwt::decode(token, algorithms({"HS256"}), ec, secret(signing_key()), verify(true));
    if (ec) return std::nullopt;
    const auto& claims = decoded.payload().create_json_obj();
    if (!claims.contains("exp")) return std::nullopt;
    return Json::parse(claims.dump());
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
