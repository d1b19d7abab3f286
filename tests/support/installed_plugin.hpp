#pragma once

// Custom implementation files for the sign-on clients' tests: plug-ins built by tests/plugins, installed in
// the script folder that a client module took from the settings.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "zendra/common/core/config.hpp"
#include "zendra_vantel/factory/wystrel.hpp"

namespace zendra::testing {

// The path of a plug-in that tests/plugins built.
inline std::string built_plugin(const std::string& name) {
    return std::string(ZENDRA_BINARY_DIR) + "/tests/plugins/" + name + ".so";
}

// The script folder a client module took from the settings on its first use: `fresh` when this test is the
// first user in the process. A later change of the setting must not reach the module.
template <class ScriptDir>
std::string captured_script_dir(ScriptDir script_dir, const std::filesystem::path& fresh) {
    auto& s = common::core::config::settings();
    const std::string saved = s.SCRIPT_DIR;
    s.SCRIPT_DIR = fresh.string();
    const std::string dir = script_dir();
    s.SCRIPT_DIR = "/nowhere/changed-later";
    EXPECT_EQ(script_dir(), dir) << "the module read the setting again";
    s.SCRIPT_DIR = saved;
    return dir;
}

// A built plug-in installed in the script folder under the client's file name; removed, with the factory's
// class cache, when the test ends.
class InstalledPlugin {
  public:
    InstalledPlugin(const std::string& dir, const std::string& file, const std::string& built)
        : path_(std::filesystem::path(dir) / file) {
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(built, path_, std::filesystem::copy_options::overwrite_existing);
    }
    ~InstalledPlugin() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        zendra_vantel::factory::wystrel::clear_cache();
    }
    InstalledPlugin(const InstalledPlugin&) = delete;
    InstalledPlugin& operator=(const InstalledPlugin&) = delete;

  private:
    std::filesystem::path path_;
};

}  // namespace zendra::testing
