#pragma once

// A test on the process-wide database of one backend (see backends.hpp): each test gets a fresh database and
// data folder with the host's and the add-on's schema steps applied, and its settings restored afterwards.

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/core/security.hpp"
#include "zendra/host_migrations.hpp"
#include "zendra_vantel/host_extensions.hpp"

namespace zendra::testing {

template <class Backend>
class DatabaseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Backend::start(); }
    static void TearDownTestSuite() { Backend::stop(); }

    void SetUp() override {
        namespace config = common::core::config;
        saved_ = config::settings();
        auto& s = config::settings();
        s.DATA_DIR = dir_.str();
        s.DATABASE_URL = Backend::fresh_database_url();
        s.SECRET_KEY.clear();
        s.RSA_KEY_SECRET.clear();
        s.SCRIPT_DIR.clear();
        s.EXCEL_PATH.clear();
        s.UPLOAD_DIR.clear();
        s.resolve_defaults();
        common::core::security::reset_signing_key();
        common::core::db::reset_engine();
        register_host_migrations();
        for (const auto& registration : zendra_vantel::host_extensions().register_migrations)
            registration();
        common::core::db::engine();
    }
    void TearDown() override {
        common::core::db::reset_engine();
        common::core::config::settings() = saved_;
        common::core::security::reset_signing_key();
    }

    TempDir dir_{"zendra-db-test"};
    common::core::config::Settings saved_;
};

}  // namespace zendra::testing
