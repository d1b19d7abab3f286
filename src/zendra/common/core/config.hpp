#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zendra::common::core::config {

// The host's settings, read from environment variables of the same names. Nothing secret has a built-in
// value.
struct Settings {
    std::string HOST = "127.0.0.1";
    int PORT = 8000;
    int WORKERS = 0;           // request threads; 0 picks max(8, cores)
    int BLOCKING_WORKERS = 4;  // threads of the pool that runs blocking work (workbooks, ...)
    std::string LOG_LEVEL = "info";
    std::size_t MAX_BODY_BYTES = 64u * 1024u * 1024u;

    std::string DATA_DIR = "./data";
    std::string DATABASE_URL;  // empty: SQLite file DATA_DIR/zendra.db
    int DB_POOL_SIZE = 10;     // pooled database connections
    std::string REDIS_URL;     // empty: in-process cache
    // Most entries the in-process cache keeps (the oldest go first); Redis keeps its own limits.
    std::size_t CACHE_MAX_ENTRIES = 100'000;
    std::string SECRET_KEY;  // empty: a random key generated once and kept in DATA_DIR
    std::string ADMIN_PASSWORD;
    std::int64_t ACCESS_TOKEN_EXPIRE_MINUTES = 60 * 24 * 8;
    std::string SCRIPT_DIR;  // empty: DATA_DIR/scripts
    std::string EXCEL_PATH;  // empty: DATA_DIR/excel
    std::string UPLOAD_DIR;  // empty: DATA_DIR/upload
    // Encrypts the stored RSA private key; empty: a random key generated once and kept in DATA_DIR.
    std::string RSA_KEY_SECRET;
    // PEM file of the certificate authorities that sign LDAP directories' certificates (ldaps://); empty:
    // libldap's own configuration (ldap.conf TLS_CACERT, LDAPTLS_CACERT), by default the system's store.
    std::string LDAP_TLS_CACERT;
    // Encrypts the secrets of stored sign-on platform configurations (client_secret, bind_pwd); empty: a
    // random key generated once and kept in DATA_DIR.
    std::string SSO_SECRET_KEY;
    // The address at which browsers reach this server (scheme, host, port and any path prefix), used for the
    // sign-on callback URL; empty: http://HOST:PORT.
    std::string PUBLIC_BASE_URL;

    // The HTTP server's threads and the limits it holds every client to.
    int IO_THREADS = 0;  // event-loop threads that carry the connections; 0: one per core, 1 to 16
    int HEADER_TIMEOUT_SECONDS = 10;     // the whole request head must arrive within this time
    int BODY_IDLE_TIMEOUT_SECONDS = 30;  // a request body that brings no byte for this long is given up
    int KEEPALIVE_TIMEOUT_SECONDS = 5;   // an idle open connection is closed after this long
    int SEND_TIMEOUT_SECONDS = 30;       // an answer the client does not read on for this long is given up
    int MAX_HEADER_COUNT = 100;          // more header lines are answered 431
    int MAX_HEADER_BYTES = 32768;        // a longer request line and headers are answered 431
    int MAX_CONNECTIONS = 10000;         // open connections; further clients wait for one to close
    int STOP_GRACE_SECONDS = 5;          // after SIGTERM, connections still open after this long are cut
    // Bodies of routes that need no token (the login form, ...): larger ones are answered 413 unread.
    std::size_t PUBLIC_MAX_BODY_BYTES = 64u * 1024u;
    // All request bodies buffered at once; a body that does not fit is answered 503. Never below
    // MAX_BODY_BYTES.
    std::size_t BODY_BUFFER_BYTES = 256u * 1024u * 1024u;
    int HASHING_WORKERS = 0;  // threads that hash and check passwords; 0 (and at most): half the cores
    int HASHING_QUEUE = 64;   // password checks waiting for one of them; more are answered 503
    int DATABASE_TIMEOUT_SECONDS = 30;   // connecting, a statement, a free connection or a lock, at most

    // Reads every setting from the environment; a malformed number, or one outside the range its setting
    // allows, throws std::invalid_argument naming it.
    static Settings from_env();
    // Fills the folders that default to places under DATA_DIR and the worker count.
    void resolve_defaults();
};

// The shortest RSA_KEY_SECRET accepted, in bytes (empty is accepted: a random secret kept in DATA_DIR).
inline constexpr std::size_t kMinRsaKeySecretBytes = 32;
// What is wrong with an RSA_KEY_SECRET value, naming the setting; empty when nothing is.
std::string rsa_key_secret_problem(const std::string& value);

// What an operator should know about settings that work for one server but not for several sharing a
// database: one warning per line, none when there is nothing to say. Logged when the server starts.
std::vector<std::string> startup_warnings(const Settings& settings);

// The process-wide settings, read from the environment on first use. Callers read them at each use, so a
// change made here (tests do) reaches every later read.
Settings& settings();

}  // namespace zendra::common::core::config
