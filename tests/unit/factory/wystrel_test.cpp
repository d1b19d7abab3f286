#include "zendra_vantel/factory/wystrel.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/wystrel_bases.hpp"
#include "support/temp_dir.hpp"
#include "zendra/common/logging.hpp"
#include "zendra_vantel/plugin.hpp"

namespace {

namespace fs = std::filesystem;
namespace wy = zendra_vantel::factory::wystrel;
using spdlog::level::level_enum;
using wystrel_test::Harrier;
using wystrel_test::Osprey;
using zendra::Json;

constexpr const char* kLoggerName = "zendra_vantel.factory.wystrel";

struct Line {
    level_enum level;
    std::string text;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << spdlog::level::to_string_view(line.level).data() << " " << line.text;
}

// Keeps the lines that the factory's logger writes.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<Line> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != kLoggerName) return;
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<Line> lines_;
};

Line debug(std::string text) {
    return {spdlog::level::debug, std::move(text)};
}
Line info(std::string text) {
    return {spdlog::level::info, std::move(text)};
}
Line warning(std::string text) {
    return {spdlog::level::warn, std::move(text)};
}
Line error(std::string text) {
    return {spdlog::level::err, std::move(text)};
}

Line not_there(const std::string& p) {
    return debug("自定义实现文件不存在: " + p);
}
Line fallback(const std::string& p) {
    return warning("自定义实现加载失败，使用默认实现: " + p);
}
Line used(const std::string& p, const std::string& cls) {
    return info("使用自定义实现: " + p + "-" + cls);
}
Line by_name(const std::string& cls, const std::string& p) {
    return debug("找到自定义类: " + cls + " in " + p);
}
Line by_scan(const std::string& cls, const std::string& p) {
    return debug("找到继承类: " + cls + " in " + p);
}

std::string plugin_file(const std::string& name) {
    return std::string(ZENDRA_BINARY_DIR) + "/tests/plugins/wystrel_" + name + ".so";
}

class WystrelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wy::clear_cache();
        logger_ = zendra::logging::get(kLoggerName);
        saved_level_ = logger_->level();
        logger_->set_level(spdlog::level::debug);
        zendra::logging::add_sink(sink_);
    }

    void TearDown() override {
        zendra::logging::remove_sink(sink_);
        logger_->set_level(saved_level_);
        wy::clear_cache();
    }

    // Copies a test plug-in to a fresh extension-less path, the way a site installs a custom file.
    std::string install(const std::string& plugin, const std::string& file_name = "custom_harrier") {
        fs::path target = dir_.path() / std::to_string(installed_++) / file_name;
        fs::create_directories(target.parent_path());
        fs::copy_file(plugin_file(plugin), target);
        return target.string();
    }

    std::vector<Line> lines() { return sink_->take(); }

    zendra::testing::TempDir dir_{"wystrel-test"};
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> logger_;
    level_enum saved_level_ = spdlog::level::info;
    int installed_ = 0;
};

TEST_F(WystrelTest, WithoutPathBuildsTheBaseSilentlyWithTheConfigurationUnchanged) {
    Json config = {{"client_id", "abc"}, {"nested", {{"x", 1}}}};
    auto factory = wy::create_factory<Harrier>();
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto instance = factory.create_instance(config, path);
        EXPECT_EQ(instance->kind(), "Harrier");
        EXPECT_EQ(instance->config, config);
    }
    EXPECT_TRUE(factory.create_instance()->config.is_null()) << "an absent configuration stays absent";
    EXPECT_EQ(lines(), std::vector<Line>{});
}

TEST_F(WystrelTest, NothingAtThePathLogsBothLinesOnEveryCall) {
    std::string path = (dir_.path() / "custom_harrier").string();
    auto factory = wy::create_factory<Harrier>();
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(factory.create_instance(nullptr, path)->kind(), "Harrier");
        EXPECT_EQ(lines(), (std::vector<Line>{not_there(path), fallback(path)})) << "call " << call;
    }
}

TEST_F(WystrelTest, ExtensionlessFileIsLoadedCachedAndSurvivesDeletionUntilClearCache) {
    std::string path = install("custom_implementation");
    Json config = {{"k", "v"}};
    auto instance = wy::create_factory<Harrier>().create_instance(config, path);
    EXPECT_EQ(instance->kind(), "CustomImplementation");
    EXPECT_EQ(instance->config, config);
    EXPECT_EQ(lines(),
              (std::vector<Line>{by_name("CustomImplementation", path), used(path, "CustomImplementation")}));

    std::string module_name = wy::module_name_for(path);
    auto module = wy::find_module(module_name);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->path(), path);
    EXPECT_EQ(module->member_names(), std::vector<std::string>{"CustomImplementation"});

    // Cached: the file is not looked at again, so deleting it changes nothing.
    fs::remove(path);
    EXPECT_EQ(wy::create_factory<Harrier>().create_instance(nullptr, path)->kind(), "CustomImplementation");
    EXPECT_EQ(lines(), std::vector<Line>{used(path, "CustomImplementation")});

    wy::clear_cache();
    EXPECT_EQ(wy::create_factory<Harrier>().create_instance(nullptr, path)->kind(), "Harrier");
    EXPECT_EQ(lines(), (std::vector<Line>{not_there(path), fallback(path)}));
    EXPECT_EQ(wy::find_module(module_name), module) << "the module table keeps its entries";
}

TEST_F(WystrelTest, ReloadAfterClearCacheRunsTheEntryPointAgainUnderTheSameModuleName) {
    std::string path = install("custom_implementation");
    auto factory = wy::create_factory<Harrier>();
    factory.create_instance(nullptr, path);
    auto first = wy::find_module(wy::module_name_for(path));
    wy::clear_cache();
    lines();
    EXPECT_EQ(factory.create_instance(nullptr, path)->kind(), "CustomImplementation");
    EXPECT_EQ(lines(),
              (std::vector<Line>{by_name("CustomImplementation", path), used(path, "CustomImplementation")}));
    auto second = wy::find_module(wy::module_name_for(path));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first) << "the new module replaces the old one";
}

// A site that overwrites the loaded file in place (cp new.so custom_harrier) changes nothing until
// clear_cache: the process runs its own copy, so it neither crashes on the next use nor mixes old and new
// code. After clear_cache the new file is what is loaded.
TEST_F(WystrelTest, AFileRewrittenInPlaceChangesNothingUntilClearCacheThenLoadsAnew) {
    const std::string path = install("custom_implementation");
    auto factory = wy::create_factory<Harrier>();
    EXPECT_EQ(factory.create_instance(nullptr, path)->kind(), "CustomImplementation");
    {
        // Same file, same inode, new bytes: what cp does to an existing target.
        std::ifstream replacement(plugin_file("scan_beta_alpha"), std::ios::binary);
        std::ofstream target(path, std::ios::binary | std::ios::trunc);
        target << replacement.rdbuf();
    }
    for (int call = 0; call < 3; ++call) {
        auto instance = factory.create_instance(Json{{"call", call}}, path);
        EXPECT_EQ(instance->kind(), "CustomImplementation") << "cached until clear_cache";
        EXPECT_EQ(instance->config["call"], call);
    }
    wy::clear_cache();
    lines();
    EXPECT_EQ(factory.create_instance(nullptr, path)->kind(), "Alpha") << "the new file, not the old library";
    EXPECT_EQ(lines(), (std::vector<Line>{by_scan("Alpha", path), used(path, "Alpha")}));
    // And back again: each load is a library of its own.
    fs::copy_file(plugin_file("custom_implementation"), path, fs::copy_options::overwrite_existing);
    wy::clear_cache();
    EXPECT_EQ(factory.create_instance(nullptr, path)->kind(), "CustomImplementation");
}

struct ChoiceCase {
    std::string plugin;
    std::string default_class_name;
    std::string expected_kind;
    bool found_by_name;
    std::string found_as;    // the member name in the debug line
    std::string class_name;  // the class's own name in the info line
};

std::ostream& operator<<(std::ostream& out, const ChoiceCase& c) {
    return out << c.plugin << "/" << c.found_as;
}

class WystrelChoiceTest : public WystrelTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(WystrelChoiceTest, ChoosesTheClassAndLogsHowItWasFound) {
    const ChoiceCase& c = GetParam();
    std::string path = install(c.plugin);
    auto instance = wy::create_factory<Harrier>(c.default_class_name).create_instance(nullptr, path);
    EXPECT_EQ(instance->kind(), c.expected_kind);
    Line found = c.found_by_name ? by_name(c.found_as, path) : by_scan(c.found_as, path);
    EXPECT_EQ(lines(), (std::vector<Line>{found, used(path, c.class_name)}));
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, WystrelChoiceTest,
    ::testing::Values(
        // "Custom" + base name beats "CustomImpl" and any class a scan would reach first.
        ChoiceCase{"both_names", "CustomImplementation", "CustomHarrier", true, "CustomHarrier",
                   "CustomHarrier"},
        // ... and the factory's default class name when the file defines that too.
        ChoiceCase{"both_names", "CustomImpl", "CustomHarrier", true, "CustomHarrier", "CustomHarrier"},
        // A plain value and a class of another base under candidate names are passed over.
        ChoiceCase{"value_and_scan", "CustomImplementation", "Zeta", false, "Zeta", "Zeta"},
        // Byte order: capitals before "_" before small letters.
        ChoiceCase{"scan_beta_alpha", "CustomImplementation", "Alpha", false, "Alpha", "Alpha"},
        ChoiceCase{"scan_alpha_zulu", "CustomImplementation", "Zulu", false, "Zulu", "Zulu"},
        ChoiceCase{"scan_alpha_hidden", "CustomImplementation", "_Hidden", false, "_Hidden", "_Hidden"},
        ChoiceCase{"scan_hidden_zulu", "CustomImplementation", "Zulu", false, "Zulu", "Zulu"},
        // The factory's own default class name is the second candidate.
        ChoiceCase{"scan_beta_alpha", "Beta", "Beta", true, "Beta", "Beta"},
        // The base class itself qualifies by name; the info line gives the class's own name.
        ChoiceCase{"base_exposed", "CustomImplementation", "Harrier", true, "CustomImpl", "Harrier"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& p) {
        return p.param.plugin + "_" + p.param.default_class_name;
    });

TEST_F(WystrelTest, BaseExposedByNameIsCached) {
    std::string path = install("base_exposed");
    wy::create_factory<Harrier>().create_instance(nullptr, path);
    lines();
    fs::remove(path);
    EXPECT_EQ(wy::create_factory<Harrier>().create_instance(nullptr, path)->kind(), "Harrier");
    EXPECT_EQ(lines(), std::vector<Line>{used(path, "Harrier")});
}

TEST_F(WystrelTest, FileWithOnlyTheBaseClassYieldsNothingAndIsNotCached) {
    std::string path = install("base_only");
    auto factory = wy::create_factory<Harrier>();
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(factory.create_instance(nullptr, path)->kind(), "Harrier");
        EXPECT_EQ(lines(),
                  (std::vector<Line>{error("在 " + path + " 中未找到继承自 Harrier 的类"), fallback(path)}))
            << "call " << call;
    }
    EXPECT_NE(wy::find_module(wy::module_name_for(path)), nullptr);
}

struct FailureCase {
    std::string plugin;
    std::string reason;  // what the error line ends with
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.plugin; }
};

class WystrelLoadFailureTest : public WystrelTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WystrelLoadFailureTest, FailedLoadFallsBackLogsAndIsRetriedNextCall) {
    const FailureCase& c = GetParam();
    std::string path = install(c.plugin);
    auto factory = wy::create_factory<Harrier>();
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(factory.create_instance(nullptr, path)->kind(), "Harrier");
        std::string reason = c.reason;
        if (auto at = reason.find("{path}"); at != std::string::npos) reason.replace(at, 6, path);
        EXPECT_EQ(lines(),
                  (std::vector<Line>{error("加载自定义实现失败 " + path + ": " + reason), fallback(path)}))
            << "call " << call;
    }
    EXPECT_NE(wy::find_module(wy::module_name_for(path)), nullptr) << "entered before its initialisation ran";
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoints, WystrelLoadFailureTest,
    ::testing::Values(FailureCase{"boom", "boom"},
                      FailureCase{"status", "zendra_vantel_plugin_init returned status 7"},
                      FailureCase{"no_entry", "{path} has no entry point zendra_vantel_plugin_interface"},
                      FailureCase{"wrong_interface",
                                  "{path} was built for plug-in interface \"zendra-vantel-plugin/0\", "
                                  "this system has \"" ZENDRA_VANTEL_PLUGIN_INTERFACE "\""}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.plugin; });

TEST_F(WystrelTest, PathThatIsNoSharedObjectHasNoLoader) {
    fs::path script = dir_.path() / "custom_harrier";
    std::ofstream(script) << "class CustomHarrier(Harrier): pass\n";
    fs::path folder = dir_.path() / "folder";
    fs::create_directory(folder);
    fs::path object_file = dir_.path() / "truncated";
    {
        // ELF magic but cut short: not a shared object either.
        std::ifstream source(plugin_file("custom_implementation"), std::ios::binary);
        std::vector<char> head(10);
        source.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(object_file, std::ios::binary)
            .write(head.data(), static_cast<std::streamsize>(head.size()));
    }
    for (const fs::path& p : {script, folder, object_file}) {
        std::string path = p.string();
        EXPECT_EQ(wy::create_factory<Harrier>().create_instance(nullptr, path)->kind(), "Harrier");
        EXPECT_EQ(lines(), (std::vector<Line>{error("无法加载模块规范: " + path), fallback(path)}));
        EXPECT_EQ(wy::find_module(wy::module_name_for(path)), nullptr)
            << "no module is made without a loader";
    }
}

TEST_F(WystrelTest, TwoBaseClassesOnOnePathEachLoadTheFileOnce) {
    std::string path = install("value_and_scan");
    auto harrier = wy::create_factory<Harrier>().create_instance(nullptr, path);
    Json options = {{"timeout", 5}};
    auto osprey = wy::create_factory<Osprey>().create_instance({{"a", 1}}, path, options);
    EXPECT_EQ(harrier->kind(), "Zeta");
    EXPECT_EQ(osprey->kind(), "CustomImpl");
    EXPECT_EQ(osprey->options, options) << "extra named arguments reach the custom constructor";
    EXPECT_EQ(lines(), (std::vector<Line>{by_scan("Zeta", path), used(path, "Zeta"),
                                          by_name("CustomImpl", path), used(path, "CustomImpl")}));
    fs::remove(path);
    EXPECT_EQ(wy::create_factory<Harrier>().create_instance(nullptr, path)->kind(), "Zeta");
    EXPECT_EQ(wy::create_factory<Osprey>().create_instance(nullptr, path)->kind(), "CustomImpl");
    EXPECT_EQ(lines(), (std::vector<Line>{used(path, "Zeta"), used(path, "CustomImpl")}));
}

TEST_F(WystrelTest, FailingConstructorsReachTheCaller) {
    std::string path = install("failing_constructor");
    auto factory = wy::create_factory<Harrier>();
    EXPECT_THROW(
        {
            try {
                factory.create_instance(nullptr, path);
            } catch (const zendra::RuntimeError& e) {
                EXPECT_STREQ(e.what(), "custom constructor refused");
                throw;
            }
        },
        zendra::RuntimeError);
    EXPECT_EQ(lines(),
              (std::vector<Line>{by_name("CustomImplementation", path), used(path, "CustomImplementation")}))
        << "nothing is logged about the constructor, and no base instance is made";

    EXPECT_THROW(factory.create_instance(Json{{"refuse", true}}), zendra::ValueError);
    EXPECT_THROW(factory.create_instance(Json{{"refuse", true}}, (dir_.path() / "none").string()),
                 zendra::ValueError);
}

TEST_F(WystrelTest, ArgumentsOfTheWrongKindFailBeforeAnythingHappens) {
    std::string path = install("custom_implementation");
    auto factory = wy::create_factory<Harrier>();
    for (const Json& config : {Json::array({1, 2}), Json("text"), Json(3)}) {
        EXPECT_THROW(factory.create_instance(config, path), zendra::TypeError) << config.dump();
    }
    EXPECT_THROW(factory.create_instance(nullptr, path, Json::array()), zendra::TypeError);
    EXPECT_EQ(lines(), std::vector<Line>{});
    EXPECT_EQ(wy::find_module(wy::module_name_for(path)), nullptr) << "nothing was loaded";

    // A class without a constructor for extra named arguments refuses them.
    EXPECT_THROW(factory.create_instance(nullptr, std::nullopt, Json{{"x", 1}}), zendra::TypeError);
    EXPECT_EQ(wy::create_factory<Osprey>().create_instance(nullptr, std::nullopt, Json{{"x", 1}})->options,
              (Json{{"x", 1}}));
}

TEST_F(WystrelTest, ConcurrentFirstUsesAllGetTheCustomClass) {
    std::string path = install("custom_implementation");
    std::vector<std::string> kinds(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        threads.emplace_back(
            [&, i] { kinds[i] = wy::create_factory<Harrier>().create_instance(nullptr, path)->kind(); });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& kind : kinds)
        EXPECT_EQ(kind, "CustomImplementation");
}

TEST(WystrelModuleName, StemAndSignedHash) {
    struct Case {
        std::string path;
        std::string stem;
    };
    for (const Case& c : std::vector<Case>{{"/srv/scripts/custom_kestrova", "custom_kestrova"},
                                           {"dir/plugin.so", "plugin"},
                                           {"a.b.c", "a.b"},
                                           {"/x/.hidden", ".hidden"},
                                           {"/x/name.", "name."},
                                           {"/x/folder/", "folder"}}) {
        std::string name = wy::module_name_for(c.path);
        std::string prefix = "custom_impl_" + c.stem + "_";
        ASSERT_TRUE(name.starts_with(prefix)) << name;
        std::string hash = name.substr(prefix.size());
        std::size_t used = 0;
        long long value = std::stoll(hash, &used);
        EXPECT_EQ(used, hash.size()) << name;
        EXPECT_EQ(std::to_string(value), hash) << "plain signed decimal";
        EXPECT_EQ(wy::module_name_for(c.path), name) << "stable within the process";
    }
    EXPECT_NE(wy::module_name_for("/a/custom_x"), wy::module_name_for("/b/custom_x"))
        << "the hash covers the path";
}

TEST(WystrelClass, DerivationAndConstruction) {
    wy::Class harrier = wy::class_of<Harrier>();
    wy::Class zeta = wy::Class::define<wystrel_test::Named<"Zeta">, Harrier>("Zeta");
    EXPECT_TRUE(harrier.derives_from<Harrier>());
    EXPECT_TRUE(harrier.is<Harrier>());
    EXPECT_TRUE(zeta.derives_from<Harrier>());
    EXPECT_TRUE(zeta.derives_from<wystrel_test::Named<"Zeta">>());
    EXPECT_FALSE(zeta.is<Harrier>());
    EXPECT_FALSE(zeta.derives_from<Osprey>());
    EXPECT_EQ(zeta.create<Harrier>(nullptr, Json::object())->kind(), "Zeta");
    EXPECT_THROW(zeta.create<Osprey>(nullptr, Json::object()), zendra::TypeError);
}

}  // namespace
