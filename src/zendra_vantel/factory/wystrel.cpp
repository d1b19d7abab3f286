#include "zendra_vantel/factory/wystrel.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "zendra/common/logging.hpp"
#include "zendra_vantel/plugin.hpp"

namespace zendra_vantel::factory::wystrel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> instance =
        zendra::logging::get("zendra_vantel.factory.wystrel");
    return instance;
}

// The class cache shared by every factory. The spelled key is the path, "_" and the base's name; the base's
// type identity is part of the key as well, so two distinct base classes that share a simple name can never
// be handed each other's class.
struct ClassCache {
    std::mutex mutex;
    std::map<std::pair<std::string, std::type_index>, Class> classes;
};

ClassCache& class_cache() {
    static ClassCache cache;
    return cache;
}

struct ModuleTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Module>> modules;
};

ModuleTable& module_table() {
    static ModuleTable table;
    return table;
}

std::optional<Class> cached_class(const std::pair<std::string, std::type_index>& key) {
    ClassCache& cache = class_cache();
    std::lock_guard lock(cache.mutex);
    auto found = cache.classes.find(key);
    if (found == cache.classes.end()) return std::nullopt;
    return found->second;
}

void store_class(const std::pair<std::string, std::type_index>& key, const Class& value) {
    ClassCache& cache = class_cache();
    std::lock_guard lock(cache.mutex);
    cache.classes.insert_or_assign(key, value);
}

void enter_module(const std::shared_ptr<Module>& module) {
    ModuleTable& table = module_table();
    std::lock_guard lock(table.mutex);
    table.modules.insert_or_assign(module->name(), module);
}

// Whether something (file or folder, symbolic links followed) is at the path. A path that can't be examined
// counts as nothing there.
bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(path), error) && !error;
}

// The largest custom implementation file that is read.
constexpr std::size_t kMaxPluginBytes = 512u * 1024u * 1024u;

// The whole file at `path`, read once: everything after works on this copy, so a file rewritten or replaced
// while it is loaded can never be half old and half new.
std::string read_whole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw RuntimeError("cannot open " + path + ": " + std::strerror(errno));
    std::string bytes;
    char chunk[64 * 1024];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        bytes.append(chunk, static_cast<std::size_t>(file.gcount()));
        if (bytes.size() > kMaxPluginBytes)
            throw RuntimeError(path + " is larger than " + std::to_string(kMaxPluginBytes) + " bytes");
    }
    if (file.bad()) throw RuntimeError("cannot read " + path);
    return bytes;
}

// The loadable kind is recognised by content, not by name: an ELF shared object of this process's word
// size. Anything else (a script, an object file, a 32-bit library) has no loader.
bool is_loadable_shared_object(std::string_view bytes) {
    if (bytes.size() < EI_NIDENT + 2) return false;
    const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
    if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return false;
    constexpr unsigned char word_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (header[EI_CLASS] != word_class) return false;
    unsigned type = 0;
    if (header[EI_DATA] == ELFDATA2LSB) {
        type = header[EI_NIDENT] | (header[EI_NIDENT + 1] << 8U);
    } else if (header[EI_DATA] == ELFDATA2MSB) {
        type = (header[EI_NIDENT] << 8U) | header[EI_NIDENT + 1];
    }
    return type == ET_DYN;
}

// A sealed in-memory file holding `bytes`: our own copy of the plug-in, which nobody can write to. Its
// descriptor stays open for the life of the process: the loader knows the library by the /proc path of the
// descriptor, and a number given back and reused later would make a later load find the old library under
// that name. Each load gets a new file (a new identity), so a load after clear_cache maps the new bytes
// instead of being handed the library loaded before.
int private_copy(const std::string& impl_path, std::string_view bytes) {
    const int fd = ::memfd_create("zendra-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        throw RuntimeError("cannot make a private copy of " + impl_path + ": " + std::strerror(errno));
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            throw RuntimeError("cannot make a private copy of " + impl_path + ": " + std::strerror(error));
        }
        at += static_cast<std::size_t>(n);
    }
    (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// Loads the private copy of the file and runs its entry point on `module`. The handle is never closed:
// classes and instances made from the file keep pointing into its code.
void initialise(Module& module, const std::string& impl_path, std::string_view bytes) {
    const int fd = private_copy(impl_path, bytes);
    const std::string open_path = "/proc/self/fd/" + std::to_string(fd);
    dlerror();
    void* handle = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        ::close(fd);
        throw RuntimeError(reason != nullptr ? reason : "cannot load " + impl_path);
    }
    using InterfaceFn = const char* (*)();
    using InitFn = int (*)(Module*);
    auto interface_fn = reinterpret_cast<InterfaceFn>(dlsym(handle, plugin::kInterfaceSymbol));
    auto init_fn = reinterpret_cast<InitFn>(dlsym(handle, plugin::kInitSymbol));
    if (interface_fn == nullptr || init_fn == nullptr) {
        throw RuntimeError(
            fmt::format("{} has no entry point {}", impl_path,
                        interface_fn == nullptr ? plugin::kInterfaceSymbol : plugin::kInitSymbol));
    }
    const char* interface = interface_fn();
    if (interface == nullptr || std::strcmp(interface, ZENDRA_VANTEL_PLUGIN_INTERFACE) != 0) {
        throw RuntimeError(fmt::format("{} was built for plug-in interface \"{}\", this system has \"{}\"",
                                       impl_path, interface != nullptr ? interface : "",
                                       ZENDRA_VANTEL_PLUGIN_INTERFACE));
    }
    int status = init_fn(&module);
    if (status != 0) throw RuntimeError(fmt::format("{} returned status {}", plugin::kInitSymbol, status));
}

std::optional<Class> load_uncached(const Class& base_class, const std::string& default_class_name,
                                   const std::string& impl_path,
                                   const std::pair<std::string, std::type_index>& cache_key) {
    if (!exists(impl_path)) {
        logger()->debug("自定义实现文件不存在: {}", impl_path);
        return std::nullopt;
    }
    std::string module_name = module_name_for(impl_path);
    // Only a regular file can be a plug-in; a folder has no loader.
    std::error_code error;
    const bool regular = std::filesystem::is_regular_file(std::filesystem::path(impl_path), error);
    if (error) throw RuntimeError("cannot examine " + impl_path + ": " + error.message());
    const std::string bytes = regular ? read_whole(impl_path) : std::string();
    if (!regular || !is_loadable_shared_object(bytes)) {
        logger()->error("无法加载模块规范: {}", impl_path);
        return std::nullopt;
    }
    auto module = std::make_shared<Module>(module_name, impl_path);
    enter_module(module);
    initialise(*module, impl_path, bytes);
    std::optional<Class> custom_class =
        detail::find_custom_class(base_class, default_class_name, *module, impl_path);
    if (custom_class) store_class(cache_key, *custom_class);
    return custom_class;
}

}  // namespace

Class::RawCreator Class::creator_for(std::type_index base) const noexcept {
    for (const auto& [type, creator] : impl_->creators) {
        if (type == base) return creator;
    }
    return nullptr;
}

void Class::check_options(const Json& options) const {
    detail::check_options(options);
    if (!impl_->accepts_options && !options.empty()) {
        std::string names;
        for (const auto& item : options.items())
            names += (names.empty() ? "" : ", ") + item.key();
        throw TypeError(impl_->name + " takes no extra named arguments (got " + names + ")");
    }
}

Module::Module(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

void Module::add(const std::string& member_name, Class value) {
    std::lock_guard lock(mutex_);
    members_.insert_or_assign(member_name, Member(std::move(value)));
}

void Module::add(const std::string& member_name, Json value) {
    std::lock_guard lock(mutex_);
    members_.insert_or_assign(member_name, Member(std::move(value)));
}

std::optional<Module::Member> Module::get(const std::string& member_name) const {
    std::lock_guard lock(mutex_);
    auto found = members_.find(member_name);
    if (found == members_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> Module::member_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(members_.size());
    // std::string compares as unsigned bytes, which for UTF-8 is the order of the character codes.
    for (const auto& entry : members_)
        names.push_back(entry.first);
    return names;
}

std::shared_ptr<const Module> find_module(const std::string& module_name) {
    ModuleTable& table = module_table();
    std::lock_guard lock(table.mutex);
    auto found = table.modules.find(module_name);
    if (found == table.modules.end()) return nullptr;
    return found->second;
}

std::string module_name_for(const std::string& impl_path) {
    std::string_view component = impl_path;
    while (!component.empty() && component.back() == '/')
        component.remove_suffix(1);
    if (auto slash = component.rfind('/'); slash != std::string_view::npos)
        component.remove_prefix(slash + 1);
    std::string_view stem = component;
    auto dot = component.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && dot != component.size() - 1)
        stem = component.substr(0, dot);
    auto hash = static_cast<std::int64_t>(std::hash<std::string>{}(impl_path));
    return fmt::format("custom_impl_{}_{}", stem, hash);
}

void clear_cache() {
    ClassCache& cache = class_cache();
    std::lock_guard lock(cache.mutex);
    cache.classes.clear();
}

namespace detail {

void check_config(const Json& config) {
    if (!config.is_null() && !config.is_object()) {
        throw TypeError(std::string("config must be a dictionary or absent, not ") + config.type_name());
    }
}

void check_options(const Json& options) {
    if (!options.is_null() && !options.is_object()) {
        throw TypeError(std::string("options must be a dictionary of named arguments, not ") +
                        options.type_name());
    }
}

std::optional<Class> load_custom_implementation(const Class& base_class,
                                                const std::string& default_class_name,
                                                const std::string& impl_path) {
    std::pair<std::string, std::type_index> cache_key(impl_path + "_" + base_class.name(), base_class.type());
    if (auto cached = cached_class(cache_key)) return cached;
    try {
        return load_uncached(base_class, default_class_name, impl_path, cache_key);
    } catch (const std::exception& error) {
        logger()->error("加载自定义实现失败 {}: {}", impl_path, zendra::logging::loggable(error.what()));
    } catch (...) {
        logger()->error("加载自定义实现失败 {}: {}", impl_path, "unknown error");
    }
    return std::nullopt;
}

std::optional<Class> find_custom_class(const Class& base_class, const std::string& default_class_name,
                                       const Module& module, const std::string& impl_path) {
    const std::array<std::string, 4> possible_class_names = {"Custom" + base_class.name(), default_class_name,
                                                             "CustomImpl", "Implementation"};
    for (const std::string& class_name : possible_class_names) {
        std::optional<Module::Member> member = module.get(class_name);
        if (!member) continue;
        const Class* candidate = std::get_if<Class>(&*member);
        if (candidate != nullptr && candidate->derives_from(base_class.type())) {
            logger()->debug("找到自定义类: {} in {}", class_name, impl_path);
            return *candidate;
        }
    }
    for (const std::string& attr_name : module.member_names()) {
        std::optional<Module::Member> member = module.get(attr_name);
        if (!member) continue;
        const Class* candidate = std::get_if<Class>(&*member);
        if (candidate != nullptr && candidate->derives_from(base_class.type()) &&
            candidate->type() != base_class.type()) {
            logger()->debug("找到继承类: {} in {}", attr_name, impl_path);
            return *candidate;
        }
    }
    logger()->error("在 {} 中未找到继承自 {} 的类", impl_path, base_class.name());
    return std::nullopt;
}

void log_custom_used(const std::string& impl_path, const std::string& class_name) {
    logger()->info("使用自定义实现: {}-{}", impl_path, class_name);
}

void log_fallback(const std::string& impl_path) {
    logger()->warn("自定义实现加载失败，使用默认实现: {}", impl_path);
}

}  // namespace detail
}  // namespace zendra_vantel::factory::wystrel
