#pragma once

// The host cache: JSON values kept under a namespace, a name and a key value, in process memory by default
// and in Redis when the setting REDIS_URL is set, so that several server processes share the entries.
//
// Keys. Every entry lives under the text  namespace + ":" + name + ":" + key value  (make_key). Clearing a
// namespace drops every key that begins with namespace + ":", so namespaces nest like folders: clearing
// "zendra" also clears "zendra:common".
//
// Values are stored as JSON text with an optional time-to-live; an entry without one stays until it is
// dropped.
//
// The wrappers. `cache(options)` and `clear_cache(options)` take the three settings `namespace`
// (namespace_ here, the word being reserved), `cacheName` and `keyExpression`, and give a decorator:
//
//   - keyExpression names the argument whose value selects the entry; a dotted path ("user.id") reaches into
//     an object argument. The entry's key value is the argument's text form (zendra::text_form): a text as it
//     is, null as "None", 1 as "1". A missing argument counts as null. An empty expression gives the
//     operation one entry for all calls.
//   - cache: a call whose key value has an entry returns the kept value without running the operation; a
//     miss runs it and keeps its result (also a null result). A failing operation keeps nothing.
//   - clear_cache: the operation runs on every call; once it has returned normally, the entry of the call's
//     key value (under the decorator's namespace and name) is dropped. When the operation throws, the entry
//     stays and the error reaches the caller unchanged.
//
// Two forms of decorated operation:
//
//   1. Named arguments as one JSON object, results as JSON:
//        auto get = zendra_cache::cache({.namespace_ = "app", .cacheName = "user", .keyExpression = "id"})(
//            [](const Json& args) { return load_user(args["id"].get<int>()); });
//        Json user = get({{"id", 7}});
//   2. A typed callable with its parameter names; arguments and results keep their C++ types (the result
//      must convert to and from zendra::Json, e.g. a std::tuple of texts):
//        using Triple = std::tuple<std::string, std::string, std::string>;
//        const CacheOptions options{.namespace_ = "zendra:common", .cacheName = "rsa:private",
//                                   .keyExpression = "flag"};
//        const auto get_private_key = zendra_cache::cache(options).wrap<Triple(std::optional<std::string>)>(
//            [](std::optional<std::string>) { return read_triple(); }, {"flag"});
//        const auto clean = zendra_cache::clear_cache(options).wrap<void(std::optional<std::string>)>(
//            [](std::optional<std::string>) { renew_salt(); }, {"flag"});
//      C++ default arguments do not travel through std::function: give defaults in the function that calls
//      the wrapped one.
//   Both decorators also offer call(arguments, body) for a body that is not worth wrapping.
//
// Failures. The cache is a shortcut, not a store of record: when the backend fails while `cache` reads or
// writes (Redis gone, time-out), the failure is logged as a warning and the operation runs as if it were a
// miss. `clear_cache` cannot pretend: when the drop fails after the operation completed, CacheError reaches
// the caller, who then knows that a stale entry may remain. Direct calls on Cache throw CacheError.
//
// Concurrency. Every part is safe to use from many threads. Two concurrent misses of one key value may both
// run the operation (the last result stays). A read that started before a clear may store its older result
// after the clear; callers that need a strict order serialise those two themselves.
//
// The process-wide cache (default_cache) is built on first use from REDIS_URL; decorators built without an
// explicit store look it up at every call, so set_default_cache reaches them too.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zendra/common/errors.hpp"
#include "zendra/common/json.hpp"

namespace zendra::common::core::zendra_cache {

using Clock = std::chrono::steady_clock;
// A time-to-live; none keeps the entry until it is dropped.
using Ttl = std::optional<std::chrono::milliseconds>;

// The backend could not do what was asked (connection refused, time-out, an error answer).
class CacheError : public RuntimeError {
  public:
    using RuntimeError::RuntimeError;
};

// Where entries are kept: whole keys to JSON texts.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual std::optional<std::string> get(const std::string& key) = 0;
    // A ttl of zero or less stores nothing and drops an existing entry: it would be gone at once.
    virtual void set(const std::string& key, const std::string& value, Ttl ttl) = 0;
    // True when a live entry was removed; one of several concurrent callers wins.
    virtual bool erase(const std::string& key) = 0;
    // Removes every entry whose key begins with `prefix`; returns how many.
    virtual std::size_t erase_prefix(const std::string& prefix) = 0;
};

// Entries in this process, behind one mutex; expired entries are never returned and are swept as sets go by.
// At most `max_entries` are kept: a new key beyond that drops the entry written longest ago (expired entries
// first, when a sweep finds any), so callers that write on behalf of anonymous requests cannot grow the
// process without limit. Several servers share entries only through Redis.
class MemoryBackend final : public Backend {
  public:
    using Now = std::function<Clock::time_point()>;
    static constexpr std::size_t kDefaultMaxEntries = 100'000;
    // `now` is the clock that expiry reads; tests give their own.
    explicit MemoryBackend(Now now = &Clock::now, std::size_t max_entries = kDefaultMaxEntries);
    ~MemoryBackend() override;

    std::optional<std::string> get(const std::string& key) override;
    void set(const std::string& key, const std::string& value, Ttl ttl) override;
    bool erase(const std::string& key) override;
    std::size_t erase_prefix(const std::string& prefix) override;

    // Live entries.
    std::size_t size() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Where a Redis server is and how long to wait for it.
struct RedisOptions {
    std::string host = "127.0.0.1";
    int port = 6379;
    int db = 0;
    std::string username;  // empty: AUTH with the password alone
    std::string password;  // empty: no AUTH
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds command_timeout{2000};
    std::size_t pool_size = 8;  // most connections open at once

    // redis://[[user]:password@]host[:port][/db]; user and password may be percent-encoded; a query is
    // ignored. Anything else throws ValueError (whose text never holds the password).
    static RedisOptions from_url(const std::string& url);
};

// Redis through a small pool of connections opened on demand. A command that fails on a connection (the
// server closed it, a time-out) is retried once on a fresh connection; a second failure throws CacheError.
// Keys and values travel as binary-safe arguments, never as part of a command text.
class RedisBackend final : public Backend {
  public:
    explicit RedisBackend(RedisOptions options);
    ~RedisBackend() override;

    std::optional<std::string> get(const std::string& key) override;
    void set(const std::string& key, const std::string& value, Ttl ttl) override;
    bool erase(const std::string& key) override;
    std::size_t erase_prefix(const std::string& prefix) override;

    // Throws CacheError when the server cannot be reached or refuses the credentials.
    void ping();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// namespace + ":" + name + ":" + key value.
std::string make_key(std::string_view ns, std::string_view name, std::string_view key_value);

// JSON values over a backend.
class Cache {
  public:
    explicit Cache(std::shared_ptr<Backend> backend);

    // The kept value; none when there is no live entry (or its text is not JSON).
    std::optional<Json> get(std::string_view ns, std::string_view name, std::string_view key_value) const;
    void set(std::string_view ns, std::string_view name, std::string_view key_value, const Json& value,
             Ttl ttl = std::nullopt) const;
    bool erase(std::string_view ns, std::string_view name, std::string_view key_value) const;
    // Drops every entry of the namespace (and of the namespaces nested in it).
    std::size_t clear_namespace(std::string_view ns) const;

    Backend& backend() const { return *backend_; }

  private:
    std::shared_ptr<Backend> backend_;
};

// The backend the settings ask for: Redis when REDIS_URL is set, else process memory.
std::shared_ptr<Backend> backend_from_settings();
// The process-wide cache, built on first use with backend_from_settings.
std::shared_ptr<Cache> default_cache();
// Replaces the process-wide cache; a null pointer makes the next use build it again from the settings.
void set_default_cache(std::shared_ptr<Cache> cache);

// The settings of both wrappers.
struct CacheOptions {
    std::string namespace_;
    std::string cacheName;
    std::string keyExpression;
    Ttl ttl;                       // none: kept until cleared
    std::shared_ptr<Cache> store;  // none: default_cache() at each call
};

// The key value that `key_expression` selects from named arguments (see the top of this file).
std::string key_value(const Json& arguments, std::string_view key_expression);

using JsonOperation = std::function<Json(const Json& arguments)>;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// An argument of a typed operation as JSON, for key selection; a type JSON cannot hold counts as null.
template <class T>
Json argument_json(const T& value) {
    if constexpr (is_optional<T>::value) {
        return value ? argument_json(*value) : Json(nullptr);
    } else if constexpr (std::is_constructible_v<Json, const T&>) {
        return Json(value);
    } else {
        return Json(nullptr);
    }
}

template <class Signature>
struct TypedOperation;
template <class R, class... Args>
struct TypedOperation<R(Args...)> {
    using Result = R;
    static constexpr std::size_t arity = sizeof...(Args);

    // Calls `decorator.call(arguments, body)` with the arguments named by `names`.
    template <class Decorator, class F>
    static std::function<R(Args...)> wrap(Decorator decorator, F fn, std::vector<std::string> names) {
        if (names.size() != arity) {
            throw std::invalid_argument("zendra_cache: wrap needs one name per parameter");
        }
        return [decorator = std::move(decorator), fn = std::move(fn),
                names = std::move(names)](Args... args) -> R {
            Json arguments = Json::object();
            std::size_t i = 0;
            ((arguments[names[i++]] = argument_json(args)), ...);
            return decorator.template call<R>(arguments,
                                              [&]() -> R { return fn(std::forward<Args>(args)...); });
        };
    }
};

// What both decorators share: their options and the two ways of wrapping an operation around Derived::call.
template <class Derived>
class Decorator {
  public:
    explicit Decorator(CacheOptions options) : options_(std::move(options)) {}

    // Decorates an operation that takes its named arguments as one JSON object.
    JsonOperation operator()(JsonOperation operation) const {
        return [self = static_cast<const Derived&>(*this),
                operation = std::move(operation)](const Json& arguments) -> Json {
            return self.template call<Json>(arguments, [&] { return operation(arguments); });
        };
    }

    // Decorates a typed callable; `names` names its parameters in order (std::invalid_argument otherwise).
    template <class Signature, class F>
    std::function<Signature> wrap(F fn, std::vector<std::string> names) const {
        return TypedOperation<Signature>::wrap(static_cast<const Derived&>(*this), std::move(fn),
                                               std::move(names));
    }

    const CacheOptions& options() const { return options_; }

  protected:
    CacheOptions options_;
};

}  // namespace detail

// What cache(...) gives.
class CacheDecorator : public detail::Decorator<CacheDecorator> {
  public:
    using Decorator::Decorator;

    // The kept value for these arguments converted to R, else body() (kept, then returned).
    template <class R, class F>
    R call(const Json& arguments, F&& body) const {
        const std::string key = key_value(arguments, options_.keyExpression);
        if (std::optional<Json> hit = lookup(key)) {
            try {
                return hit->template get<R>();
            } catch (const Json::exception& e) {
                stale(e.what());  // written by an older build or another shape: run and overwrite
            }
        }
        R result = std::forward<F>(body)();
        keep(key, Json(result));
        return result;
    }

  private:
    std::optional<Json> lookup(const std::string& key) const;
    void keep(const std::string& key, const Json& value) const;
    void stale(const char* why) const;
};

// What clear_cache(...) gives.
class ClearCacheDecorator : public detail::Decorator<ClearCacheDecorator> {
  public:
    using Decorator::Decorator;

    // Runs body(), then drops the entry of these arguments; a throwing body drops nothing.
    template <class R, class F>
    R call(const Json& arguments, F&& body) const {
        const std::string key = key_value(arguments, options_.keyExpression);
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(body)();
            drop(key);
        } else {
            R result = std::forward<F>(body)();
            drop(key);
            return result;
        }
    }

  private:
    void drop(const std::string& key) const;
};

CacheDecorator cache(CacheOptions options);
ClearCacheDecorator clear_cache(CacheOptions options);

}  // namespace zendra::common::core::zendra_cache
