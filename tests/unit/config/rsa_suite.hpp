#pragma once

// The stored RSA key pair against a real database, shared by both backends: instantiated on SQLite by the
// unit tests and on a real PostgreSQL by the integration tests.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/database_test.hpp"
#include "support/log_capture.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/core/zendra_cache.hpp"
#include "zendra_vantel/config/model.hpp"
#include "zendra_vantel/config/quisbet.hpp"
#include "zendra_vantel/moltrane.hpp"

namespace zendra::testing::rsa {

namespace config = common::core::config;
namespace db = common::core::db;
namespace zendra_cache = common::core::zendra_cache;
namespace quisbet = zendra_vantel::config::quisbet;
using quisbet::RSAKeyPair;
using quisbet::Triple;
using zendra_vantel::config::model::RsaModel;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey read_pem(const std::string& pem, bool is_private) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    return Pkey(is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                           : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// True when the public key PEM is the public half of the private key PEM.
inline bool same_pair(const std::string& public_pem, const std::string& private_pem) {
    Pkey pub = read_pem(public_pem, false), priv = read_pem(private_pem, true);
    return pub && priv && EVP_PKEY_eq(pub.get(), priv.get()) == 1;
}

inline bool alphanumeric(const std::string& s) {
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

inline std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The message of the error `f` throws as E; a failure when it throws nothing or something else.
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error";
    return {};
}

template <class Backend>
class RsaSuite : public DatabaseTest<Backend> {
  protected:
    void SetUp() override {
        DatabaseTest<Backend>::SetUp();
        cache_ = std::make_shared<zendra_cache::Cache>(std::make_shared<zendra_cache::MemoryBackend>());
        zendra_cache::set_default_cache(cache_);
        quisbet::set_session_source(nullptr);
    }
    void TearDown() override {
        quisbet::set_session_source(nullptr);
        zendra_cache::set_default_cache(nullptr);
        DatabaseTest<Backend>::TearDown();
    }

    static RSAKeyPair& pair() { return quisbet::get_rsa_keypair(); }
    static std::shared_ptr<RsaModel> row() {
        db::Session s(db::engine());
        return s.template get<RsaModel>(1);
    }
    // rsa_key_check with what it printed.
    static std::string check() {
        ::testing::internal::CaptureStdout();
        try {
            pair().rsa_key_check();
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    std::optional<Json> cached(const std::string& flag) const {
        return cache_->get(quisbet::cache_name_space, quisbet::cache_name, flag);
    }

    std::shared_ptr<zendra_cache::Cache> cache_;
};

TYPED_TEST_SUITE_P(RsaSuite);

TYPED_TEST_P(RsaSuite, KeyPairFormatsSaltsAndTheOneInstance) {
    EXPECT_EQ(&RSAKeyPair::instance(), &quisbet::get_rsa_keypair());

    auto [public_pem, private_pem, salt] = this->pair().generate_rsa_keypair();
    EXPECT_TRUE(public_pem.starts_with("-----BEGIN PUBLIC KEY-----\n")) << public_pem;
    EXPECT_TRUE(private_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << "PKCS#1, no passphrase";
    EXPECT_TRUE(private_pem.ends_with("-----END RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(salt.size(), 16u);
    EXPECT_TRUE(alphanumeric(salt)) << salt;
    EXPECT_TRUE(same_pair(public_pem, private_pem));
    Pkey pub = read_pem(public_pem, false);
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);

    EXPECT_EQ(this->pair().generate_salt(0), "");
    EXPECT_EQ(this->pair().generate_salt(-5), "");
    const std::string long_salt = this->pair().generate_salt(32);
    EXPECT_EQ(long_salt.size(), 32u);
    EXPECT_TRUE(alphanumeric(long_salt));
    EXPECT_NE(long_salt, this->pair().generate_salt(32));

    // Sizes outside 2048..16384 are refused before any work.
    for (std::int64_t size : {std::int64_t{2047}, std::int64_t{1024}, std::int64_t{0}, std::int64_t{-2048},
                              std::int64_t{16385}, std::numeric_limits<std::int64_t>::max()}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(error_of<ValueError>([&] { this->pair().generate_rsa_keypair(size); }).find("RSA key size"),
                  std::string::npos)
            << size;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << size;
    }
}

TYPED_TEST_P(RsaSuite, FirstCheckCreatesTheRowAndLaterChecksRenewOnlyTheSalt) {
    const std::int64_t before = now_ms();
    EXPECT_EQ(this->check(), "check rsa key pair in db\n");
    const std::int64_t after = now_ms();
    auto first = this->row();
    ASSERT_TRUE(first);
    EXPECT_GE(*first->create_time, before);
    EXPECT_LE(*first->update_time, after);
    EXPECT_GE(*first->update_time, *first->create_time);
    EXPECT_LE(*first->update_time - *first->create_time, 1);
    EXPECT_EQ(first->salt->size(), 16u);

    // The private key is stored encrypted; what callers get is the PEM text of the stored public key's pair.
    EXPECT_EQ(first->private_key->find("PRIVATE KEY"), std::string::npos);
    auto [private_pem, salt, public_pem] = this->pair().get_private_key();
    EXPECT_TRUE(private_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_EQ(public_pem, *first->public_key);
    EXPECT_EQ(salt, *first->salt);
    EXPECT_TRUE(same_pair(public_pem, private_pem));
    // With RSA_KEY_SECRET empty, the secret is kept owner-only in the data folder.
    struct stat st {};
    ASSERT_EQ(::stat((this->dir_.path() / "rsa_key_secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(this->check(), "check rsa key pair in db\n");
    auto second = this->row();
    EXPECT_EQ(*second->private_key, *first->private_key);
    EXPECT_EQ(*second->public_key, *first->public_key);
    EXPECT_EQ(*second->create_time, *first->create_time);
    EXPECT_NE(*second->salt, *first->salt);
    EXPECT_GT(*second->update_time, *first->update_time);
}

TYPED_TEST_P(RsaSuite, FailuresAndTheirTexts) {
    // No row yet.
    EXPECT_EQ(error_of<RuntimeError>([] { TestFixture::pair().get_private_key(); }),
              "Database operation failed: RSA key not found in the database.");
    EXPECT_FALSE(this->cached("global")) << "a failure keeps nothing";

    // A session source that gives no session.
    quisbet::set_session_source([] { return zendra_vantel::db::SessionMaker([] { return nullptr; }); });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of<RuntimeError>([] { TestFixture::pair().rsa_key_check(); }),
              "Failed to get database session");
    EXPECT_EQ(error_of<RuntimeError>([] { TestFixture::pair().get_private_key("other"); }),
              "Failed to get database session");
    EXPECT_EQ(error_of<RuntimeError>([] { quisbet::clean_rsa_cache(); }), "Failed to get database session");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // The source itself failing reaches the caller unchanged; what it gives failing is a database failure.
    quisbet::set_session_source([]() -> zendra_vantel::db::SessionMaker { throw ValueError("no source"); });
    EXPECT_EQ(error_of<ValueError>([] { TestFixture::pair().rsa_key_check(); }), "no source");
    quisbet::set_session_source([] {
        return zendra_vantel::db::SessionMaker(
            []() -> std::unique_ptr<db::Session> { throw TypeError("no session today"); });
    });
    EXPECT_EQ(error_of<RuntimeError>([] { TestFixture::pair().get_private_key(); }),
              "Database operation failed: no session today");
    quisbet::set_session_source(nullptr);

    // A database error: no commit and no line on standard output.
    {
        db::Session s(db::engine());
        s.execute("DROP TABLE sys_rsa");
        s.commit();
    }
    ::testing::internal::CaptureStdout();
    const std::string failed = error_of<RuntimeError>([] { TestFixture::pair().rsa_key_check(); });
    EXPECT_TRUE(failed.starts_with("Database operation failed: ")) << failed;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TYPED_TEST_P(RsaSuite, TheCacheKeepsOneEntryPerFlagUntilCleaned) {
    this->check();
    const auto first = this->pair().get_private_key();
    this->check();  // a new salt in the row, not seen through the kept entry
    EXPECT_EQ(std::get<1>(this->pair().get_private_key("global")), std::get<1>(first));

    LogCapture logs;
    ::testing::internal::CaptureStdout();
    quisbet::clean_rsa_cache();
    quisbet::clean_rsa_cache(std::nullopt);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(
        logs.contains("info zendra_vantel.config.quisbet: Vantel global rsa cache clean successfully.\n"))
        << logs.text();
    EXPECT_TRUE(
        logs.contains("info zendra_vantel.config.quisbet: Vantel None rsa cache clean successfully.\n"));
    const auto renewed = this->pair().get_private_key();
    EXPECT_NE(std::get<1>(renewed), std::get<1>(first));
    EXPECT_EQ(std::get<1>(renewed), *this->row()->salt);
    EXPECT_EQ(std::get<0>(renewed), std::get<0>(first));

    // Two flags, two entries with the same values; cleaning one leaves the other.
    const auto other = this->pair().get_private_key("other");
    EXPECT_EQ(other, renewed);
    ASSERT_TRUE(this->cached("global") && this->cached("other"));
    EXPECT_EQ(*this->cached("global"), *this->cached("other"));
    // The kept entry never holds the private key in the clear.
    EXPECT_EQ(this->cached("other")->dump().find("PRIVATE KEY"), std::string::npos);
    ::testing::internal::CaptureStdout();
    quisbet::clean_rsa_cache("global");
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(this->cached("global"));
    ASSERT_TRUE(this->cached("other"));

    // A kept entry is answered without the database.
    quisbet::set_session_source([] { return zendra_vantel::db::SessionMaker([] { return nullptr; }); });
    EXPECT_EQ(this->pair().get_private_key("other"), other);
}

TYPED_TEST_P(RsaSuite, ConcurrentFirstChecksGenerateOnce) {
    constexpr int kThreads = 6;
    LogCapture logs;
    std::latch start(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                TestFixture::pair().rsa_key_check();
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (const auto& e : errors)
        EXPECT_EQ(e, "");
    // The checks log nothing of their own (one pair is kept; the others' work is not news).
    EXPECT_FALSE(logs.contains("zendra_vantel.config.quisbet")) << logs.text();
    EXPECT_EQ(out.size(), std::string("check rsa key pair in db\n").size() * kThreads);
    auto [private_pem, salt, public_pem] = this->pair().get_private_key();
    EXPECT_TRUE(same_pair(public_pem, private_pem));
}

TYPED_TEST_P(RsaSuite, APrivateKeyStoredUnderAnotherSecretIsRefusedNotGuessed) {
    config::settings().RSA_KEY_SECRET = "the secret it was stored with, 32+ bytes";
    this->check();
    EXPECT_TRUE(
        std::get<0>(this->pair().get_private_key("a")).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
    const std::string salt = *this->row()->salt;
    config::settings().RSA_KEY_SECRET = "another secret of at least 32 bytes";
    const std::string refused = error_of<RuntimeError>([] { TestFixture::pair().get_private_key("b"); });
    EXPECT_NE(refused.find("RSA_KEY_SECRET"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("another secret"), std::string::npos) << "the secret is never in a message";

    // A server with another secret does not report its check as a success, and changes nothing.
    ::testing::internal::CaptureStdout();
    const std::string failed = error_of<RuntimeError>([] { TestFixture::pair().rsa_key_check(); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(failed.starts_with("Database operation failed: ")) << failed;
    EXPECT_NE(failed.find("RSA_KEY_SECRET"), std::string::npos) << failed;
    EXPECT_EQ(*this->row()->salt, salt);

    // A secret shorter than 32 bytes is never used.
    config::settings().RSA_KEY_SECRET = "a";
    const std::string short_secret = error_of<ValueError>([] { TestFixture::pair().get_private_key("c"); });
    EXPECT_NE(short_secret.find("RSA_KEY_SECRET must be at least 32 bytes long (it has 1)"),
              std::string::npos)
        << short_secret;

    // What opens under the right secret but is no PEM key (a wrong secret may give that) is refused too.
    config::settings().RSA_KEY_SECRET = "the secret it was stored with, 32+ bytes";
    {
        db::Session s(db::engine());
        s.execute("UPDATE sys_rsa SET private_key = '" +
                  zendra_vantel::moltrane::SecureEncryption::encrypt_to_single_string(
                      "not a key", "the secret it was stored with, 32+ bytes") +
                  "'");
        s.commit();
    }
    EXPECT_NE(error_of<RuntimeError>([] { TestFixture::pair().get_private_key("d"); }).find("RSA_KEY_SECRET"),
              std::string::npos);
}

REGISTER_TYPED_TEST_SUITE_P(RsaSuite, KeyPairFormatsSaltsAndTheOneInstance,
                            FirstCheckCreatesTheRowAndLaterChecksRenewOnlyTheSalt, FailuresAndTheirTexts,
                            TheCacheKeepsOneEntryPerFlagUntilCleaned, ConcurrentFirstChecksGenerateOnce,
                            APrivateKeyStoredUnderAnotherSecretIsRefusedNotGuessed);

}  // namespace zendra::testing::rsa
