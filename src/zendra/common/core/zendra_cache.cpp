/*
 * Stores JSON values as text under "ns:name:key" strings, either in process memory or in Redis,
 * and lets decorators reach them through one shared cache. A call goes from a decorator to the
 * store in its options or the default cache, which builds the key, converts the JSON and hands
 * text to its backend. The default cache is made on first use from the settings: an empty
 * REDIS_URL selects memory, any other value a pool of Redis connections. Redis failures surface as
 * CacheError; decorator reads and writes turn them into a logged miss, while removals let them
 * through.
 */
#include "zendra/common/core/zendra_cache.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>

#include "zendra/common/core/config.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/common/pyform.hpp"
#include "zendra/common/sigpipe.hpp"

namespace zendra::common::core::zendra_cache {
namespace {

std::shared_ptr<spdlog::logger> log() {
    return zendra::logging::get("common.core.zendra_cache");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Process memory

struct MemoryBackend::Impl {
    // An entry and its node in `order` are made and removed together; whatever removes one must
    // remove the other, or `order` would point at a freed key.
    struct Entry {
        std::string value;
        std::optional<Clock::time_point> expires;
        std::list<const std::string*>::iterator age;  // its place in `order`
    };

    Now now;
    std::size_t max_entries = kDefaultMaxEntries;
    // Guards the map, the order list and the sweep counter. The helpers below do not lock, so
    // their callers must hold it.
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    // Keys from the one written longest ago to the latest; they point at the map's own keys, which stay put
    // while their entry lives.
    std::list<const std::string*> order;
    std::size_t sets_since_sweep = 0;

    // The expiry instant itself counts as expired: an entry set at 0 ms with a 5 ms lifetime is
    // live at 4 and gone at 5. No expiry means it stays until erased or evicted.
    static bool live(const Entry& e, Clock::time_point t) { return !e.expires || t < *e.expires; }

    // The list node goes first because its iterator is stored inside the map entry; after the
    // second erase `it` is invalid.
    void drop(std::unordered_map<std::string, Entry>::iterator it) {
        order.erase(it->second.age);
        entries.erase(it);
    }

    // Walks the whole map, so its cost grows with the number of entries. The predicate runs with
    // the mutex held and must not call back into the backend.
    template <class Predicate>
    std::size_t drop_if(Predicate predicate) {
        std::size_t dropped = 0;
        for (auto it = entries.begin(); it != entries.end();) {
            if (predicate(*it)) {
                order.erase(it->second.age);
                // Erasing invalidates this iterator, so the walk goes on from the one erase
                // returns.
                it = entries.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        return dropped;
    }

    // Keeps the map from growing with entries nobody reads again; amortised over many sets.
    void maybe_sweep(Clock::time_point t) {
        // The 1024th counted set pays for a full walk and the count starts again. Sets that return
        // early for a lifetime of zero or less are not counted.
        if (++sets_since_sweep < 1024) return;
        sets_since_sweep = 0;
        drop_if([t](const auto& kv) { return !live(kv.second, t); });
    }

    // Makes room for one new key with bounded work, however full the map: an expired entry among the oldest
    // few goes first, else the oldest of all.
    void make_room(Clock::time_point t) {
        // The comparison includes equality so that the new key still fits: with a bound of 3 and 3
        // entries, one is dropped and the insert brings the count back to 3.
        while (entries.size() >= max_entries && !order.empty()) {
            auto victim = order.begin();
            auto candidate = order.begin();
            // Looks at 16 entries at most. If the third oldest is the first expired one, it is
            // evicted and the two older live ones stay; if none is expired, `victim` is still the
            // front.
            for (int looked = 0; looked < 16 && candidate != order.end(); ++looked, ++candidate) {
                if (!live(entries.find(**candidate)->second, t)) {
                    victim = candidate;
                    break;
                }
            }
            drop(entries.find(**victim));
        }
    }
};

MemoryBackend::MemoryBackend(Now now, std::size_t max_entries) : impl_(std::make_unique<Impl>()) {
    impl_->now = std::move(now);
    // A bound of zero is raised to one, so the entry being written fits within the bound.
    impl_->max_entries = std::max<std::size_t>(max_entries, 1);
}
MemoryBackend::~MemoryBackend() = default;

std::optional<std::string> MemoryBackend::get(const std::string& key) {
    // The clock function is called before locking, here and in the other methods, so it never runs
    // while the mutex is held.
    const Clock::time_point t = impl_->now();
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(key);
    if (it == impl_->entries.end()) return std::nullopt;
    // An expired entry met by a read is removed at once and reported as a miss, without waiting
    // for a sweep.
    if (!Impl::live(it->second, t)) {
        impl_->drop(it);
        return std::nullopt;
    }
    // Returned as a copy, since the entry may be changed or dropped once the lock is released.
    // Reading does not move the key in `order`: eviction goes by the time of writing, not of use.
    return it->second.value;
}

void MemoryBackend::set(const std::string& key, const std::string& value, Ttl ttl) {
    const Clock::time_point t = impl_->now();
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(key);
    // A lifetime of zero or less means the value is already expired, so the key is removed and
    // nothing is stored.
    if (ttl && ttl->count() <= 0) {
        if (it != impl_->entries.end()) impl_->drop(it);
        return;
    }
    const std::optional<Clock::time_point> expires =
        ttl ? std::optional<Clock::time_point>(t + *ttl) : std::nullopt;
    if (it != impl_->entries.end()) {
        // Written again: now the latest.
        it->second.value = value;
        it->second.expires = expires;
        // Splicing moves the existing node to the end without invalidating iterators, so the
        // entry's `age` remains correct.
        impl_->order.splice(impl_->order.end(), impl_->order, it->second.age);
    } else {
        // Room is made before the insert, so the new key cannot be picked as its own victim.
        impl_->make_room(t);
        // The entry starts with an empty `age` because the list needs the address of the key
        // inside the map, which exists only after the insert.
        it = impl_->entries.emplace(key, Impl::Entry{value, expires, {}}).first;
        it->second.age = impl_->order.insert(impl_->order.end(), &it->first);
    }
    impl_->maybe_sweep(t);
}

bool MemoryBackend::erase(const std::string& key) {
    const Clock::time_point t = impl_->now();
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(key);
    if (it == impl_->entries.end()) return false;
    // Liveness is noted before the entry is destroyed. An expired entry is removed too, but
    // reported as if it had not been there.
    const bool was_live = Impl::live(it->second, t);
    impl_->drop(it);
    return was_live;
}

std::size_t MemoryBackend::erase_prefix(const std::string& prefix) {
    const Clock::time_point t = impl_->now();
    std::lock_guard lock(impl_->mutex);
    std::size_t removed = 0;
    // Expired matches are dropped without being counted, so the result may be smaller than the
    // number drop_if returns.
    impl_->drop_if([&](const auto& kv) {
        if (!kv.first.starts_with(prefix)) return false;
        if (Impl::live(kv.second, t)) ++removed;
        return true;
    });
    return removed;
}

// Counts live entries by walking the whole map under the lock; expired ones not yet swept still
// occupy the map but are left out.
std::size_t MemoryBackend::size() const {
    const Clock::time_point t = impl_->now();
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->entries.begin(), impl_->entries.end(),
                                                  [t](const auto& kv) { return Impl::live(kv.second, t); }));
}

// ---------------------------------------------------------------------------------------------------------
// Redis address

namespace {

// Must never return: callers carry on as if their check had passed, and percent_decode
// dereferences its result right after it.
[[noreturn]] void bad_url(const std::string& why) {
    // The address itself is not repeated: it may hold the password.
    throw ValueError("REDIS_URL is not a valid redis:// address: " + why);
}

std::string percent_decode(std::string_view text) {
    auto decoded = zendra::percent_decode(text);
    if (!decoded) bad_url("a broken %-escape");
    return *decoded;
}

int parse_int(std::string_view text, int low, int high, const char* what) {
    int value = 0;
    // The parse must use up the whole text, so "6379x" is refused, as are an empty text, a number
    // too large for int and one outside the range.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        bad_url(std::string("the ") + what + " is not a number from " + std::to_string(low) + " to " +
                std::to_string(high));
    }
    return value;
}

}  // namespace

RedisOptions RedisOptions::from_url(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) bad_url("no scheme");
    std::string scheme = url.substr(0, sep);
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char may hold.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "rediss") bad_url("TLS (rediss://) is not supported; reach Redis over a trusted network");
    if (scheme != "redis") bad_url("the scheme must be redis");

    RedisOptions options;
    std::string_view rest(url);
    rest.remove_prefix(sep + 3);
    // The last "@" ends the user part, so a password holding "/" or "?" still parses.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        // Splits at the first colon and decodes afterwards: a password may hold further colons,
        // while a colon in the user name has to be written as %3A.
        const auto colon = userinfo.find(':');
        options.username = percent_decode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) options.password = percent_decode(userinfo.substr(colon + 1));
    }
    // A query or fragment is cut off and ignored. What is left, such as "cache:6380/2", becomes
    // host "cache", port 6380 and database 2.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    std::string_view hostport = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

    std::string_view port_text;
    // Brackets enclose an IPv6 host, whose own colons would otherwise be taken for the start of
    // the port.
    if (hostport.starts_with('[')) {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) bad_url("an unclosed [ in the host");
        options.host = std::string(hostport.substr(1, close - 1));
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') bad_url("text after the host");
            port_text = after.substr(1);
            if (port_text.empty()) bad_url("an empty port");
        }
    } else {
        // An IPv6 host without brackets is refused: the first colon ends the host, leaving it
        // empty or leaving a port text with another colon in it.
        const auto colon = hostport.find(':');
        options.host = std::string(hostport.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = hostport.substr(colon + 1);
            if (port_text.empty()) bad_url("an empty port");
        }
    }
    if (options.host.empty()) bad_url("no host");
    // Without a port or a database number the defaults of RedisOptions stay in place.
    if (!port_text.empty()) options.port = parse_int(port_text, 1, 65535, "port");
    if (!path.empty()) options.db = parse_int(path, 0, 1 << 20, "database number");
    return options;
}

// ---------------------------------------------------------------------------------------------------------
// Redis connections

namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
    // At least one millisecond, because a socket time-out of zero means waiting without limit. For
    // example, 1500 ms becomes 1 second and 500000 microseconds.
    const auto count = std::max<std::chrono::milliseconds::rep>(ms.count(), 1);
    return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>((count % 1000) * 1000)};
}

struct ContextFree {
    void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
    void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// One command as binary-safe arguments.
redisReply* run_argv(redisContext* c, std::initializer_list<std::string_view> args) {
    // Pointers and lengths are passed separately, so arguments may hold spaces or zero bytes and
    // need no terminator. The result is null when the connection failed; otherwise the caller owns
    // the reply.
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (std::string_view a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
}

std::string reply_text(const redisReply* r) {
    // Uses the stated length, so zero bytes inside a value survive. Only for replies that carry
    // text, such as strings and errors.
    return std::string(r->str, r->len);
}

}  // namespace

// A pool of connections. A thread takes one out with acquire, uses it alone without the lock, and
// gives it back with release; the mutex covers only `idle` and `open`, so network traffic does not
// hold up other threads.
struct RedisBackend::Impl {
    RedisOptions options;
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<Context> idle;
    std::size_t open = 0;  // connections that exist: idle plus lent out

    std::string where() const { return options.host + ":" + std::to_string(options.port); }

    // A new, authenticated connection with the database selected.
    Context connect() const {
        Context c(
            redisConnectWithTimeout(options.host.c_str(), options.port, to_timeval(options.connect_timeout)));
        // hiredis reports a failed connect inside a context and returns null only when it could
        // not allocate one, hence the two checks.
        if (!c) throw CacheError("cannot connect to Redis at " + where() + ": out of memory");
        if (c->err != 0) throw CacheError("cannot connect to Redis at " + where() + ": " + c->errstr);
        // Set before AUTH and SELECT, so that a server which accepts the connection but does not
        // answer cannot block the setup either.
        if (redisSetTimeout(c.get(), to_timeval(options.command_timeout)) != REDIS_OK) {
            throw CacheError("cannot set the Redis time-out: " + std::string(c->errstr));
        }
        auto setup = [&](std::initializer_list<std::string_view> args, const char* what) {
            Reply r(run_argv(c.get(), args));
            if (!r)
                throw CacheError(std::string("Redis ") + what + " failed at " + where() + ": " + c->errstr);
            if (r->type == REDIS_REPLY_ERROR) {
                throw CacheError(std::string("Redis ") + what + " refused at " + where() + ": " +
                                 reply_text(r.get()));
            }
        };
        if (!options.password.empty()) {
            // Without a user name the one-argument form of AUTH is sent, which Redis applies to
            // its default user.
            if (options.username.empty()) {
                setup({"AUTH", options.password}, "AUTH");
            } else {
                setup({"AUTH", options.username, options.password}, "AUTH");
            }
        }
        // A new connection starts in database 0, so SELECT is needed only for another one.
        if (options.db != 0) setup({"SELECT", std::to_string(options.db)}, "SELECT");
        return c;
    }

    // A connection for one command: an idle one unless `fresh`, else a new one within the pool's bound.
    Context acquire(bool fresh) {
        std::unique_lock lock(mutex);
        // One deadline for the whole wait: being woken and losing the place to another thread does
        // not start the time again.
        const auto deadline = Clock::now() + options.command_timeout;
        while (true) {
            if (!idle.empty()) {
                Context c = std::move(idle.back());
                idle.pop_back();
                if (!fresh) return c;
                --open;  // replaced below: an idle connection may be as dead as the one that just failed
                // The old connection is closed outside the lock. Another thread may take the freed
                // place meanwhile, so the bound is checked again below.
                lock.unlock();
                c.reset();
                lock.lock();
            }
            if (open < options.pool_size) {
                // The place is claimed before unlocking; otherwise several threads could see the
                // same free place and together exceed the pool size.
                ++open;
                lock.unlock();
                try {
                    return connect();
                } catch (...) {
                    // Gives the claimed place back and wakes a waiter. The lock is not held at
                    // this point, which release needs to take it itself.
                    release(nullptr);
                    throw;
                }
            }
            // A time-out counts as failure only if there is still nothing to take; a connection
            // freed at the last moment is used on the next round.
            if (freed.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() &&
                open >= options.pool_size) {
                throw CacheError("no Redis connection became free within the command time-out");
            }
        }
    }

    // Gives a connection back; a null one (broken or never made) frees its place.
    void release(Context c) {
        {
            std::lock_guard lock(mutex);
            if (c) {
                idle.push_back(std::move(c));
            } else {
                --open;
            }
        }
        // Each release frees a single place, so waking one waiter is enough.
        freed.notify_one();
    }

    Reply command(std::initializer_list<std::string_view> args) {
        // Covers both attempts and the setup of a new connection, since writing to a socket the
        // server has closed can raise SIGPIPE.
        zendra::SigpipeGuard guard;
        std::string failure;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The retry asks for a fresh connection, as idle ones may have died in the same server
            // restart. A CacheError from acquire is not retried.
            Context c = acquire(attempt > 0);
            Reply r(run_argv(c.get(), args));
            if (!r) {
                // The connection is unusable after an I/O error or a time-out: drop it and retry once.
                failure = c->errstr;
                // A lost reply does not tell whether Redis ran the command, so commands sent
                // through here must tolerate being run twice.
                release(nullptr);
                continue;
            }
            // Given back before the reply is examined: an error answer concerns the command and
            // leaves the connection usable, and the reply has memory of its own.
            release(std::move(c));
            if (r->type == REDIS_REPLY_ERROR)
                throw CacheError("Redis answered an error: " + reply_text(r.get()));
            return r;
        }
        throw CacheError("Redis command failed at " + where() + ": " + failure);
    }
};

RedisBackend::RedisBackend(RedisOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // With a pool size of zero, acquire could never open a connection and would wait until its
    // deadline.
    impl_->options.pool_size = std::max<std::size_t>(impl_->options.pool_size, 1);
}

RedisBackend::~RedisBackend() = default;

std::optional<std::string> RedisBackend::get(const std::string& key) {
    Reply r = impl_->command({"GET", key});
    // Nil is how Redis reports a missing or expired key; an empty string is a stored value and is
    // returned as such.
    if (r->type == REDIS_REPLY_NIL) return std::nullopt;
    if (r->type != REDIS_REPLY_STRING) throw CacheError("Redis GET gave an unexpected answer");
    return reply_text(r.get());
}

void RedisBackend::set(const std::string& key, const std::string& value, Ttl ttl) {
    if (!ttl) {
        // A plain SET also clears any expiry the key had before, matching the memory backend.
        impl_->command({"SET", key, value});
    } else if (ttl->count() <= 0) {
        // Redis refuses a PX of zero or less, so the key is deleted instead, with the same outcome
        // as in memory.
        impl_->command({"DEL", key});
    } else {
        impl_->command({"SET", key, value, "PX", std::to_string(ttl->count())});
    }
}

bool RedisBackend::erase(const std::string& key) {
    Reply r = impl_->command({"DEL", key});
    return r->type == REDIS_REPLY_INTEGER && r->integer > 0;
}

std::size_t RedisBackend::erase_prefix(const std::string& prefix) {
    // The prefix is matched literally: glob characters in it are escaped.
    std::string pattern;
    // The prefix "a*b:" becomes the pattern "a\*b:*", where only the last star is a wildcard.
    for (char c : prefix) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern.push_back('\\');
        pattern.push_back(c);
    }
    pattern.push_back('*');

    std::size_t removed = 0;
    std::string cursor = "0";
    do {
        // COUNT is a hint for the work per step, not a limit on the whole scan. The cursor is not
        // tied to a connection, so each step may use a different one from the pool.
        Reply r = impl_->command({"SCAN", cursor, "MATCH", pattern, "COUNT", "500"});
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
            r->element[1]->type != REDIS_REPLY_ARRAY) {
            throw CacheError("Redis SCAN gave an unexpected answer");
        }
        cursor = reply_text(r->element[0]);
        const redisReply* keys = r->element[1];
        for (std::size_t i = 0; i < keys->elements; ++i) {
            // SCAN may return a key more than once; the second DEL finds nothing, so the key is
            // counted once. Keys added during the scan may be missed.
            if (erase(reply_text(keys->element[i]))) ++removed;
        }
    } while (cursor != "0");
    return removed;
}

void RedisBackend::ping() {
    impl_->command({"PING"});
}

// ---------------------------------------------------------------------------------------------------------
// Cache

std::string make_key(std::string_view ns, std::string_view name, std::string_view key_value) {
    std::string key;
    key.reserve(ns.size() + name.size() + key_value.size() + 2);
    key.append(ns).append(":").append(name).append(":").append(key_value);
    return key;
}

Cache::Cache(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {
    if (!backend_) throw std::invalid_argument("zendra_cache: a cache needs a backend");
}

std::optional<Json> Cache::get(std::string_view ns, std::string_view name, std::string_view key_value) const {
    std::optional<std::string> text = backend_->get(make_key(ns, name, key_value));
    if (!text) return std::nullopt;
    try {
        // Text that does not parse is treated as absent, so a foreign or damaged value does not
        // make the read fail.
        return read_json(*text);
    } catch (const JsonReadError&) {
        return std::nullopt;  // not a value this cache wrote: a miss
    }
}

void Cache::set(std::string_view ns, std::string_view name, std::string_view key_value, const Json& value,
                Ttl ttl) const {
    backend_->set(make_key(ns, name, key_value), value.dump(), ttl);
}

bool Cache::erase(std::string_view ns, std::string_view name, std::string_view key_value) const {
    return backend_->erase(make_key(ns, name, key_value));
}

std::size_t Cache::clear_namespace(std::string_view ns) const {
    std::string prefix(ns);
    // The colon keeps the match to whole names: clearing "user" leaves the keys of "users" alone.
    prefix.push_back(':');
    return backend_->erase_prefix(prefix);
}

namespace {

struct DefaultCache {
    std::mutex mutex;
    std::shared_ptr<Cache> cache;
};

DefaultCache& default_state() {
    // Built on the first call, which C++ makes thread-safe, so it is ready even for use during
    // static initialisation elsewhere.
    static DefaultCache state;
    return state;
}

}  // namespace

std::shared_ptr<Backend> backend_from_settings() {
    const std::string& url = config::settings().REDIS_URL;
    if (url.empty())
        return std::make_shared<MemoryBackend>(&Clock::now, config::settings().CACHE_MAX_ENTRIES);
    // A malformed address throws ValueError here, but an unreachable server goes unnoticed until
    // the first command, as no connection is opened yet.
    RedisOptions options = RedisOptions::from_url(url);
    log()->info("cache entries are kept in Redis at {}:{}/{}", options.host, options.port, options.db);
    return std::make_shared<RedisBackend>(std::move(options));
}

std::shared_ptr<Cache> default_cache() {
    DefaultCache& state = default_state();
    std::lock_guard lock(state.mutex);
    // Created under the lock, so simultaneous first callers share one cache. If creation throws,
    // the pointer stays null and the next call tries again.
    if (!state.cache) state.cache = std::make_shared<Cache>(backend_from_settings());
    return state.cache;
}

void set_default_cache(std::shared_ptr<Cache> cache) {
    DefaultCache& state = default_state();
    std::lock_guard lock(state.mutex);
    // Callers that already hold the former cache keep it alive. Passing null makes the next
    // default_cache call build one from the settings.
    state.cache = std::move(cache);
}

std::string key_value(const Json& arguments, std::string_view key_expression) {
    // With no expression, all calls get the same empty key and so share one entry per cache name.
    if (key_expression.empty()) return "";
    // Follows the dotted path by pointer, without copying. For {"user": {"id": 7}} and "user.id"
    // it steps into the inner object, then to 7, whose text form is the key.
    const Json* current = &arguments;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = key_expression.find('.', start);
        // For the last part `dot` is npos; the difference is then far beyond the remaining text
        // and substr stops at its end.
        const std::string part(key_expression.substr(start, dot - start));
        // A path that leads nowhere gives the text form of null, the same key as an argument that
        // is null.
        if (!current->is_object()) return text_form(Json(nullptr));
        auto it = current->find(part);
        if (it == current->end()) return text_form(Json(nullptr));
        current = &*it;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return text_form(*current);
}

// ---------------------------------------------------------------------------------------------------------
// The wrappers

namespace {

std::shared_ptr<Cache> store_of(const CacheOptions& options) {
    // Looked up at every use, so a decorator without its own store follows a later
    // set_default_cache.
    return options.store ? options.store : default_cache();
}

}  // namespace

std::optional<Json> CacheDecorator::lookup(const std::string& key) const {
    try {
        // Only CacheError becomes a miss; other exceptions, such as the ValueError for a malformed
        // REDIS_URL, are not turned into one here.
        return store_of(options_)->get(options_.namespace_, options_.cacheName, key);
    } catch (const CacheError& e) {
        log()->warn("cache {}:{} could not be read, running the operation: {}", options_.namespace_,
                    options_.cacheName, zendra::logging::loggable(e.what()));
        return std::nullopt;
    }
}

void CacheDecorator::keep(const std::string& key, const Json& value) const {
    try {
        // A failed write is only logged: the caller still has its value, and the next lookup may
        // simply miss.
        store_of(options_)->set(options_.namespace_, options_.cacheName, key, value, options_.ttl);
    } catch (const CacheError& e) {
        log()->warn("cache {}:{} could not keep a result: {}", options_.namespace_, options_.cacheName,
                    zendra::logging::loggable(e.what()));
    }
}

void CacheDecorator::stale(const char* why) const {
    log()->warn("cache {}:{} held an entry of another shape, replacing it: {}", options_.namespace_,
                options_.cacheName, zendra::logging::loggable(why));
}

void ClearCacheDecorator::drop(const std::string& key) const {
    // CacheError is let through here, unlike in lookup and keep: hiding a failed removal would
    // leave the outdated entry to be served unnoticed.
    store_of(options_)->erase(options_.namespace_, options_.cacheName, key);
}

CacheDecorator cache(CacheOptions options) {
    return CacheDecorator(std::move(options));
}
ClearCacheDecorator clear_cache(CacheOptions options) {
    return ClearCacheDecorator(std::move(options));
}

}  // namespace zendra::common::core::zendra_cache
