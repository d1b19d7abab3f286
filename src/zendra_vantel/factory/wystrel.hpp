#pragma once

// The generic implementation factory: hands out an instance of a built-in class, or of a class derived from
// it that a site supplies in a custom implementation file (a plug-in shared object, see
// zendra_vantel/plugin.hpp). A site replaces a client this way without rebuilding the system; a missing or
// broken file never fails a call, it only makes the factory fall back to the built-in class.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "zendra_vantel/common.hpp"

namespace zendra_vantel::factory::wystrel {

// A class that the factory can build by default names itself: `static constexpr std::string_view class_name`.
// The name enters the cache key, the first candidate name ("Custom" + name) and the log lines.
template <class T>
concept NamedClass = std::is_class_v<T> && requires {
    { T::class_name } -> std::convertible_to<std::string_view>;
};

// A class at run time: its own name, the classes it can be built as (itself and the bases it was declared
// with), and its construction from a configuration plus a Json object of extra named arguments.
//
// C++ cannot list a class's bases at run time, so whoever defines a class value names the bases through which
// the factory may build it; the compiler checks that each one really is a public base.
class Class {
  public:
    // The class value of C, buildable as C and as each of Bases. C is constructed either from
    // (const Json& config, const Json& options) or, when it has no such constructor, from (const Json&
    // config); the latter refuses non-empty options with a TypeError.
    template <class C, class... Bases>
    static Class define(std::string name);

    const std::string& name() const noexcept { return impl_->name; }
    std::type_index type() const noexcept { return impl_->type; }

    // Whether this class can be built as `base`; every class derives from itself.
    bool derives_from(std::type_index base) const noexcept { return creator_for(base) != nullptr; }
    template <class B>
    bool derives_from() const noexcept {
        return derives_from(std::type_index(typeid(B)));
    }

    // Whether this class is B itself.
    template <class B>
    bool is() const noexcept {
        return type() == std::type_index(typeid(B));
    }

    // A new instance, owned by the caller. Throws TypeError when the class does not derive from B or refuses
    // the options; whatever the constructor throws passes through unchanged.
    template <class B>
    std::unique_ptr<B> create(const Json& config, const Json& options) const {
        RawCreator creator = creator_for(std::type_index(typeid(B)));
        if (creator == nullptr) throw TypeError(impl_->name + " cannot be built as the requested base class");
        check_options(options);
        return std::unique_ptr<B>(static_cast<B*>(creator(config, options)));
    }

  private:
    // Builds the class and answers a pointer to it, already converted to the base the creator was made for.
    using RawCreator = void* (*)(const Json& config, const Json& options);

    struct Impl {
        std::string name;
        std::type_index type;
        bool accepts_options;
        std::vector<std::pair<std::type_index, RawCreator>> creators;
    };

    template <class C>
    static std::unique_ptr<C> construct(const Json& config, const Json& options) {
        if constexpr (std::is_constructible_v<C, const Json&, const Json&>) {
            return std::make_unique<C>(config, options);
        } else {
            return std::make_unique<C>(config);
        }
    }

    template <class C, class B>
    static void* create_as(const Json& config, const Json& options) {
        B* instance = construct<C>(config, options).release();
        return static_cast<void*>(instance);
    }

    explicit Class(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    RawCreator creator_for(std::type_index base) const noexcept;
    void check_options(const Json& options) const;

    std::shared_ptr<const Impl> impl_;
};

template <class C, class... Bases>
Class Class::define(std::string name) {
    static_assert(std::is_class_v<C> && !std::is_abstract_v<C>, "a class value must be a concrete class");
    static_assert(
        std::is_constructible_v<C, const Json&> || std::is_constructible_v<C, const Json&, const Json&>,
        "a class value must be constructible from its configuration (const Json&), optionally followed "
        "by its extra named arguments (const Json&)");
    static_assert((std::is_base_of_v<Bases, C> && ...), "every declared base must be a base of the class");
    static_assert((std::is_convertible_v<C*, Bases*> && ...),
                  "every declared base must be public and unambiguous");
    static_assert(((std::is_same_v<Bases, C> || std::has_virtual_destructor_v<Bases>)&&...),
                  "a base through which instances are handed out needs a virtual destructor");
    auto impl = std::make_shared<Impl>(Impl{std::move(name),
                                            std::type_index(typeid(C)),
                                            std::is_constructible_v<C, const Json&, const Json&>,
                                            {{std::type_index(typeid(C)), &create_as<C, C>}}});
    (impl->creators.emplace_back(std::type_index(typeid(Bases)), &create_as<C, Bases>), ...);
    return Class(std::move(impl));
}

// The class value of a class that names itself (see NamedClass).
template <NamedClass T>
Class class_of() {
    return Class::define<T>(std::string(T::class_name));
}

// A loaded custom implementation file: the named members that its entry point registered. A member is a class
// value or a plain value. Registering a name again replaces the member.
class Module {
  public:
    using Member = std::variant<Class, Json>;

    Module(std::string name, std::string path);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The name under which the module table holds this module, and the file it came from.
    const std::string& name() const noexcept { return name_; }
    const std::string& path() const noexcept { return path_; }

    void add(const std::string& member_name, Class value);
    void add(const std::string& member_name, Json value);

    // Defines C (buildable as each of Bases) and registers it under its own name.
    template <class C, class... Bases>
    void add_class(const std::string& name) {
        add(name, Class::define<C, Bases...>(name));
    }

    std::optional<Member> get(const std::string& member_name) const;
    // All member names in ascending order of their bytes (capitals, then "_", then small letters).
    std::vector<std::string> member_names() const;

  private:
    std::string name_;
    std::string path_;
    mutable std::mutex mutex_;
    std::map<std::string, Member> members_;
};

// The module table: every custom file the factory loaded, by module name. Entries are never removed (a loaded
// shared object is never unloaded, since instances made from it may still be alive); a later load under the
// same name replaces the entry. Answers null for a name never entered.
std::shared_ptr<const Module> find_module(const std::string& module_name);

// "custom_impl_" + the file's stem + "_" + a signed 64-bit hash of the whole path (stable within the
// process).
std::string module_name_for(const std::string& impl_path);

// Empties the class cache of every factory in the process. The module table keeps its entries.
void clear_cache();

namespace detail {

void check_config(const Json& config);
void check_options(const Json& options);
std::optional<Class> load_custom_implementation(const Class& base_class,
                                                const std::string& default_class_name,
                                                const std::string& impl_path);
std::optional<Class> find_custom_class(const Class& base_class, const std::string& default_class_name,
                                       const Module& module, const std::string& impl_path);
void log_custom_used(const std::string& impl_path, const std::string& class_name);
void log_fallback(const std::string& impl_path);

}  // namespace detail

// The factory over the base class T. It holds nothing but its two fields; the process-wide class cache is
// shared by every factory whatever its base, so a fresh factory per use loses nothing.
template <NamedClass T>
class Wystrel {
  public:
    explicit Wystrel(std::string default_class_name = "CustomImplementation")
        : base_class_(class_of<T>()), default_class_name_(std::move(default_class_name)) {}

    const Class& base_class() const noexcept { return base_class_; }
    const std::string& default_class_name() const noexcept { return default_class_name_; }

    // An instance of T, or of the class chosen in the custom file at `custom_impl_path`. `config` (a
    // dictionary or null) and `options` (extra named arguments, a Json object) go unchanged to the chosen
    // constructor, whose failure reaches the caller. A missing or unusable custom file falls back to T.
    std::unique_ptr<T> create_instance(const Json& config = nullptr,
                                       const std::optional<std::string>& custom_impl_path = std::nullopt,
                                       const Json& options = Json::object()) const {
        detail::check_config(config);
        detail::check_options(options);
        if (!custom_impl_path || custom_impl_path->empty()) return _create_default_instance(config, options);
        std::optional<Class> custom_class = _load_custom_implementation(*custom_impl_path);
        if (custom_class) {
            detail::log_custom_used(*custom_impl_path, custom_class->name());
            return _create_custom_instance(*custom_class, config, options);
        }
        detail::log_fallback(*custom_impl_path);
        return _create_default_instance(config, options);
    }

    std::unique_ptr<T> _create_default_instance(const Json& config = nullptr,
                                                const Json& options = Json::object()) const {
        detail::check_config(config);
        detail::check_options(options);
        return base_class_.create<T>(config, options);
    }

    std::unique_ptr<T> _create_custom_instance(const Class& custom_class, const Json& config = nullptr,
                                               const Json& options = Json::object()) const {
        detail::check_config(config);
        detail::check_options(options);
        return custom_class.create<T>(config, options);
    }

    // The class found for this path and base class: from the cache, or by loading the file. Never throws for
    // a missing or broken file; it logs and answers nothing.
    std::optional<Class> _load_custom_implementation(const std::string& impl_path) const {
        return detail::load_custom_implementation(base_class_, default_class_name_, impl_path);
    }

    std::optional<Class> _find_custom_class(const Module& module, const std::string& impl_path) const {
        return detail::find_custom_class(base_class_, default_class_name_, module, impl_path);
    }

    static void clear_cache() { wystrel::clear_cache(); }

  private:
    Class base_class_;
    std::string default_class_name_;
};

// A new factory over T on every call.
template <NamedClass T>
Wystrel<T> create_factory(std::string default_class_name = "CustomImplementation") {
    return Wystrel<T>(std::move(default_class_name));
}

}  // namespace zendra_vantel::factory::wystrel
