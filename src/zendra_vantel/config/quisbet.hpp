#pragma once

// The system's one RSA key pair. It lives in row 1 of the key-pair table with a random salt and two time
// stamps; a check creates the row when it is missing (new keys) and otherwise renews its salt. Callers get
// (private key PEM, salt, public key PEM) through the host cache, one entry per flag, under the namespace
// "zendra:common" and the name "rsa:private".
//
// The private key is stored encrypted with the key-derived AES scheme of moltrane under the setting
// RSA_KEY_SECRET (when empty, a random secret kept in DATA_DIR/rsa_key_secret); the cache entry holds that
// encrypted form too, so neither the database nor a shared cache ever holds the key in the clear. It is never
// logged.
//
// Errors of the database work come as RuntimeError "Failed to get database session" (the session source gave
// no session) or "Database operation failed: <the error's text>".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "zendra_vantel/db.hpp"

namespace zendra_vantel::config::quisbet {

inline constexpr std::string_view cache_name_space = "zendra:common";
inline constexpr std::string_view cache_name = "rsa:private";

// Three texts; which is which depends on the operation that gives them.
using Triple = std::tuple<std::string, std::string, std::string>;

class RSAKeyPair {
  public:
    static constexpr std::int64_t MIN_KEY_SIZE = 2048;
    static constexpr std::int64_t MAX_KEY_SIZE = 16384;

    // The one instance of the process, made at the first call (also when threads race for it).
    static RSAKeyPair& instance();

    RSAKeyPair(const RSAKeyPair&) = delete;
    RSAKeyPair& operator=(const RSAKeyPair&) = delete;

    // A new pair: (public key PEM as SubjectPublicKeyInfo, private key PEM as PKCS#1 without a passphrase,
    // a salt of 16 characters); public exponent 65537. A size below MIN_KEY_SIZE or above MAX_KEY_SIZE is
    // refused with ValueError before any work; a failure of the key generation is a RuntimeError.
    Triple generate_rsa_keypair(std::int64_t key_size = 2048);

    // `length` characters drawn from a-z, A-Z, 0-9 with a secure random source; empty for 0 or less.
    std::string generate_salt(std::int64_t length = 16);

    // Creates row 1 with a new pair when it is missing, else gives it a new salt and update time; commits and
    // prints "check rsa key pair in db" on standard output. Checks of this process run one at a time, so two
    // that find no row do not both generate; when another server stores its row first, that row is taken. A
    // stored private key that this server's RSA_KEY_SECRET cannot open fails the check, which then changes
    // and prints nothing.
    void rsa_key_check();

    // (private key PEM, salt, public key PEM) of row 1, kept in the host cache per `flag` (none is the entry
    // "None"): a kept entry is answered without reading the database, so a check made since is only seen
    // after clean_rsa_cache. No row: "Database operation failed: RSA key not found in the database.".
    Triple get_private_key(const std::optional<std::string>& flag = "global");

  private:
    RSAKeyPair() = default;
};

// RSAKeyPair::instance().
RSAKeyPair& get_rsa_keypair();

// Runs rsa_key_check, logs "Vantel <flag> rsa cache clean successfully." on "zendra_vantel.config.quisbet",
// then drops the cache entry of `flag`. A failing check drops nothing and logs nothing.
void clean_rsa_cache(const std::optional<std::string>& flag = "global");

// Where the database operations get their sessions: called once per operation (its errors reach the caller
// unchanged), and what it gives once more for the session. zendra_vantel::db::dynamic_get_session unless
// replaced; a null source puts it back.
using SessionSource = std::function<zendra_vantel::db::SessionMaker()>;
void set_session_source(SessionSource source);

}  // namespace zendra_vantel::config::quisbet
