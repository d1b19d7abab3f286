#include <future>

#include "support/backends.hpp"
#include "unit/config/rsa_suite.hpp"
#include "zendra_vantel/moltrane.hpp"

namespace zendra::testing::rsa {

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, RsaSuite, ::testing::Types<PostgresBackend>);

using RsaPostgres = RsaSuite<PostgresBackend>;

// Two servers that find no key pair at once: the primary key keeps the first row stored, and the other
// server takes that row instead of failing.
TEST_F(RsaPostgres, TheLoserOfTheFirstInsertTakesTheWinnersRow) {
    // Both servers share the secret the winner's private key is stored under.
    config::settings().RSA_KEY_SECRET = "the secret both servers share, 32+ bytes";
    auto [public_pem, private_pem, salt] = this->pair().generate_rsa_keypair();
    db::Session winner(db::engine());
    winner.begin();
    RsaModel row;
    row.id = 1;
    row.private_key = zendra_vantel::moltrane::SecureEncryption::encrypt_to_single_string(
        private_pem, config::settings().RSA_KEY_SECRET);
    row.public_key = public_pem;
    row.salt = "winnerwinner1234";
    row.create_time = now_ms();
    row.update_time = now_ms();
    winner.add(std::move(row));
    winner.flush();  // inserted, not committed: invisible to the check, and holding its key

    ::testing::internal::CaptureStdout();
    auto checked = std::async(std::launch::async, [] { RsaPostgres::pair().rsa_key_check(); });
    // Wait until the check's own insert waits for the winner's key.
    db::Session watcher(db::engine());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
        Json n =
            watcher.execute("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'").scalar();
        waiting = (n.is_string() ? std::stoll(n.get<std::string>()) : n.get<std::int64_t>()) > 0;
        watcher.rollback();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting) << "the check never reached its insert";
    winner.commit();

    EXPECT_NO_THROW(checked.get());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "check rsa key pair in db\n");
    auto stored = this->row();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored->public_key, public_pem);
    EXPECT_EQ(*stored->salt, "winnerwinner1234");
    EXPECT_EQ(std::get<0>(this->pair().get_private_key()), private_pem);
}

}  // namespace zendra::testing::rsa
