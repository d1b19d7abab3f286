#include "zendra_vantel/config/quisbet.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "zendra/common/core/config.hpp"
#include "zendra/common/core/security.hpp"
#include "zendra/common/core/zendra_cache.hpp"
#include "zendra/common/logging.hpp"
#include "zendra_vantel/common.hpp"
#include "zendra_vantel/config/model.hpp"
#include "zendra_vantel/moltrane.hpp"

namespace zendra_vantel::config::quisbet {

namespace db = zendra::common::core::db;
using zendra_vantel::db::SessionMaker;
namespace zendra_cache = zendra::common::core::zendra_cache;
using model::RsaModel;

namespace {

constexpr std::int64_t kRowId = 1;
constexpr std::string_view kPrivateKeyHead = "-----BEGIN RSA PRIVATE KEY-----";

std::shared_ptr<spdlog::logger> log() {
    return zendra::logging::get("zendra_vantel.config.quisbet");
}

std::string openssl_error(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return std::string(what) + ": " + text.data();
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// What a memory BIO holds, as text.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || data == nullptr) throw RuntimeError("PEM export gave nothing");
    return std::string(data, static_cast<std::size_t>(size));
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------------------
// Sessions

std::mutex source_mutex;
SessionSource session_source_override;

SessionMaker session_source() {
    SessionSource source;
    {
        std::lock_guard lock(source_mutex);
        source = session_source_override;
    }
    return source ? source() : zendra_vantel::db::dynamic_get_session();
}

// Runs `work` on a session of `maker` and closes it whatever happens. Errors come out mapped, without the
// first error attached: only its text travels.
template <class F>
auto guarded(const SessionMaker& maker, F&& work) -> decltype(work(std::declval<db::Session&>())) {
    using Result = decltype(work(std::declval<db::Session&>()));
    std::unique_ptr<db::Session> session;
    std::optional<std::string> failure;
    std::optional<Result> result;
    try {
        session = maker();
        if (session) result.emplace(work(*session));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (session) {
        try {
            session->close();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (failure) throw RuntimeError("Database operation failed: " + *failure);
    if (!session) throw RuntimeError("Failed to get database session");
    return std::move(*result);
}

// ---------------------------------------------------------------------------------------------------------
// The private key at rest

std::string at_rest_secret() {
    namespace config = zendra::common::core::config;
    const std::string& configured = config::settings().RSA_KEY_SECRET;
    if (auto problem = config::rsa_key_secret_problem(configured); !problem.empty())
        throw ValueError(problem);
    return configured.empty() ? zendra::common::core::security::data_dir_secret("rsa_key_secret")
                              : configured;
}

std::string encrypt_private(const std::string& pem) {
    return moltrane::SecureEncryption::encrypt_to_single_string(pem, at_rest_secret());
}

// Deriving the AES key costs 100,000 PBKDF2 rounds, so a stored form once opened under a secret is remembered
// in this process (there is one pair; a few entries cover a change of keys).
std::mutex opened_mutex;
std::map<std::string, std::string> opened;

std::string decrypt_private(const std::string& stored) {
    const std::string secret = at_rest_secret();
    const std::string memo_key = secret + '\n' + stored;
    {
        std::lock_guard lock(opened_mutex);
        if (auto it = opened.find(memo_key); it != opened.end()) return it->second;
    }
    std::string pem;
    try {
        pem = moltrane::SecureEncryption::decrypt_from_single_string(stored, secret);
    } catch (const std::exception& e) {
        throw RuntimeError(
            std::string("the stored RSA private key cannot be decrypted (is RSA_KEY_SECRET the one "
                        "it was stored with?): ") +
            e.what());
    }
    // CBC without authentication may unpad a wrong key's output by chance: a PEM head is required.
    if (pem.rfind(kPrivateKeyHead, 0) != 0) {
        throw RuntimeError(
            "the stored RSA private key cannot be decrypted (is RSA_KEY_SECRET the one it was stored with?)");
    }
    std::lock_guard lock(opened_mutex);
    if (opened.size() >= 4) opened.clear();
    opened.emplace(memo_key, pem);
    return pem;
}

// ---------------------------------------------------------------------------------------------------------
// The cache wrappers, made once

zendra_cache::CacheOptions cache_options() {
    return {.namespace_ = std::string(cache_name_space),
            .cacheName = std::string(cache_name),
            .keyExpression = "flag"};
}

// Row 1 as (stored private key, salt, public key PEM).
Triple read_stored() {
    const SessionMaker maker = session_source();
    return guarded(maker, [](db::Session& session) {
        auto row = session.get<RsaModel>(kRowId);
        if (!row) throw ValueError("RSA key not found in the database.");
        return Triple{*row->private_key, *row->salt, *row->public_key};
    });
}

const std::function<Triple(std::optional<std::string>)>& cached_read() {
    static const auto operation = zendra_cache::cache(cache_options())
                                      .wrap<Triple(std::optional<std::string>)>(
                                          [](std::optional<std::string>) { return read_stored(); }, {"flag"});
    return operation;
}

const std::function<void(std::optional<std::string>)>& clearing_check() {
    static const auto operation = zendra_cache::clear_cache(cache_options())
                                      .wrap<void(std::optional<std::string>)>(
                                          [](std::optional<std::string> flag) {
                                              get_rsa_keypair().rsa_key_check();
                                              log()->info("Vantel {} rsa cache clean successfully.",
                                                          flag ? *flag : std::string("None"));
                                          },
                                          {"flag"});
    return operation;
}

std::mutex check_mutex;

}  // namespace

RSAKeyPair& RSAKeyPair::instance() {
    static RSAKeyPair _instance;
    return _instance;
}

Triple RSAKeyPair::generate_rsa_keypair(std::int64_t key_size) {
    if (key_size < MIN_KEY_SIZE || key_size > MAX_KEY_SIZE) {
        throw ValueError("RSA key size must be between " + std::to_string(MIN_KEY_SIZE) + " and " +
                         std::to_string(MAX_KEY_SIZE) + " bits, not " + std::to_string(key_size));
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(static_cast<unsigned int>(key_size)));
    if (!key) throw RuntimeError(openssl_error("RSA key generation failed"));

    // The private key goes through secure memory, which OpenSSL wipes when it is freed.
    Bio private_bio(BIO_new(BIO_s_secmem()));
    if (!private_bio || PEM_write_bio_PrivateKey_traditional(private_bio.get(), key.get(), nullptr, nullptr,
                                                             0, nullptr, nullptr) != 1) {
        throw RuntimeError(openssl_error("private key export failed"));
    }
    Bio public_bio(BIO_new(BIO_s_mem()));
    if (!public_bio || PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1) {
        throw RuntimeError(openssl_error("public key export failed"));
    }
    return Triple{bio_text(public_bio.get()), bio_text(private_bio.get()), generate_salt()};
}

std::string RSAKeyPair::generate_salt(std::int64_t length) {
    return moltrane::get_random_string(length);
}

void RSAKeyPair::rsa_key_check() {
    const SessionMaker maker = session_source();
    std::lock_guard lock(check_mutex);
    guarded(maker, [this](db::Session& session) {
        auto row = session.get<RsaModel>(kRowId);
        if (row) {
            // A pair this server cannot open (stored under another RSA_KEY_SECRET) is no success.
            decrypt_private(*row->private_key);
            row->salt = generate_salt();
            row->update_time = now_ms();
            session.add(row);
            session.commit();
            return true;
        }
        auto [public_pem, private_pem, salt] = generate_rsa_keypair();
        RsaModel fresh;
        fresh.id = kRowId;
        fresh.private_key = encrypt_private(private_pem);
        fresh.public_key = public_pem;
        fresh.salt = salt;
        fresh.create_time = now_ms();
        fresh.update_time = now_ms();
        session.add(std::move(fresh));
        try {
            session.commit();
        } catch (const db::IntegrityError&) {
            // Another server stored its pair first; the primary key kept one row, and that one is used.
            session.rollback();
            auto theirs = session.get<RsaModel>(kRowId);
            if (!theirs) throw;
            decrypt_private(*theirs->private_key);
        }
        return true;
    });
    std::cout << "check rsa key pair in db" << std::endl;
}

Triple RSAKeyPair::get_private_key(const std::optional<std::string>& flag) {
    auto [stored, salt, public_pem] = cached_read()(flag);
    return Triple{decrypt_private(stored), std::move(salt), std::move(public_pem)};
}

RSAKeyPair& get_rsa_keypair() {
    return RSAKeyPair::instance();
}

void clean_rsa_cache(const std::optional<std::string>& flag) {
    clearing_check()(flag);
}

void set_session_source(SessionSource source) {
    std::lock_guard lock(source_mutex);
    session_source_override = std::move(source);
}

}  // namespace zendra_vantel::config::quisbet
