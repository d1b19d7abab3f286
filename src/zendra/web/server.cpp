#include "zendra/web/server.hpp"

#include <sched.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
// GCC 12 sees boost::optional in Beast's parser as maybe uninitialized when it inlines it (a known false
// positive of that warning); the rest of this file keeps it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "zendra/common/core/config.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/web/blocking.hpp"
#include "zendra/web/log_text.hpp"
#include "zendra/web/multipart.hpp"

namespace zendra::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr std::size_t kHeaderReadSize = 4096;
constexpr std::size_t kBodyReadSize = 64 * 1024;
// A streamed answer is produced in a handler slot in batches of about this size, each written before the
// next.
constexpr std::size_t kStreamBatchBytes = 64 * 1024;
// How often the server looks for connections past their time limit.
constexpr auto kSweepInterval = std::chrono::milliseconds(200);
// After an answer that ends a connection, what the client still sends is read and dropped for a while, so
// that closing with unread bytes does not reset the connection before the client has read the answer.
constexpr auto kLingerIdle = std::chrono::seconds(2);
constexpr auto kLingerTotal = std::chrono::seconds(10);
// Descriptors kept beside client connections (listening socket, database, logs, files of handlers).
constexpr int kSpareDescriptors = 256;

// Handed out by reference: a copy per request would bump one shared count from every I/O thread.
const std::shared_ptr<spdlog::logger>& access_log() {
    static const auto logger = zendra::logging::get("zendra.access");
    return logger;
}

const std::shared_ptr<spdlog::logger>& server_log() {
    static const auto logger = zendra::logging::get("zendra.server");
    return logger;
}

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The bytes of request bodies buffered at once, across every connection, are bounded.
class BodyBudget {
  public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    bool take(std::size_t n) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ || used > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// One body's share of the budget, taken as the body grows (or at once when its length is declared) and given
// back when the reservation goes.
class BodyReservation {
  public:
    explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
    ~BodyReservation() { budget_.give(held_); }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    // Makes sure `total` bytes are covered; false when the budget cannot give them.
    bool cover(std::size_t total) {
        if (total <= held_) return true;
        // A chunked body takes its share in steps, not on every piece.
        std::size_t more = std::max(total - held_, std::min<std::size_t>(held_, kBodyReadSize * 4));
        if (!budget_.take(more)) {
            more = total - held_;
            if (!budget_.take(more)) return false;
        }
        held_ += more;
        return true;
    }

  private:
    BodyBudget& budget_;
    std::size_t held_ = 0;
};

// Reads one request: the request line and headers (counted against the limits), then, once told to go on,
// the body (plain or chunked) into `body` up to the size limit.
class RequestParser final : public http::basic_parser<true> {
  public:
    RequestParser(const ServerOptions& options, std::string& body, BodyReservation& reservation)
        : body_(body), reservation_(reservation), body_limit_(options.max_body_bytes), limits_(options) {
        header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
        body_limit(static_cast<std::uint64_t>(options.max_body_bytes));
    }

    // A route's own, lower, limit once it is known.
    void limit_body(std::size_t bytes) {
        body_limit_ = bytes;
        body_limit(static_cast<std::uint64_t>(bytes));
    }

    std::string method;
    std::string target;
    int version = 11;
    Headers headers;
    int transfer_encodings = 0;  // Transfer-Encoding header lines
    std::string transfer_encoding;
    int hosts = 0;  // Host header lines
    bool expect_continue = false;
    bool budget_exhausted = false;  // the body stopped because the server's body budget was spent

  private:
    void on_request_impl(http::verb, beast::string_view method_text, beast::string_view target_text,
                         int http_version, error_code&) override {
        method.assign(method_text.data(), method_text.size());
        target.assign(target_text.data(), target_text.size());
        version = http_version;
    }
    void on_response_impl(int, beast::string_view, int, error_code& ec) override {
        ec = http::error::bad_method;
    }
    void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                       error_code& ec) override {
        if (++fields_ > limits_.max_header_count) {
            ec = http::error::header_limit;
            return;
        }
        if (field == http::field::transfer_encoding) {
            ++transfer_encodings;
            transfer_encoding.assign(value.data(), value.size());
        }
        if (field == http::field::host) ++hosts;
        if (field == http::field::expect && iequals(view(value), "100-continue")) expect_continue = true;
        headers.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        // Only a little room before the request is admitted; the whole declared length once it is.
        if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyReadSize)));
    }
    std::size_t on_body_impl(beast::string_view data, error_code& ec) override {
        if (body_.size() + data.size() > body_limit_) {
            ec = http::error::body_limit;
            return 0;
        }
        if (!reservation_.cover(body_.size() + data.size())) {
            budget_exhausted = true;
            ec = http::error::body_limit;
            return 0;
        }
        body_.append(data.data(), data.size());
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
        return on_body_impl(data, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::string& body_;
    BodyReservation& reservation_;
    std::size_t body_limit_;
    const ServerOptions& limits_;
    std::size_t fields_ = 0;
};

// "Date: <IMF-fixdate>\r\n", made at most once a second per thread.
const std::string& date_line() {
    thread_local std::time_t second = 0;
    thread_local std::string line;
    std::time_t now = std::time(nullptr);
    if (now != second || line.empty()) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char text[64];
        std::size_t n = std::strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
        line.assign(text, n);
        second = now;
    }
    return line;
}

std::string_view reason_phrase(int status) {
    auto known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) return "Unknown";
    return view(http::obsolete_reason(known));
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7F || c == ':') return false;
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// The answer when the server has no room for a request now (its body budget is spent).
Response busy_answer() {
    auto r = Response::json({{"detail", "Service Unavailable"}}, 503);
    r.with_header("Retry-After", "1");
    return r;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A chunk of a chunked answer: size in hex, the bytes, CRLF.
void append_chunk(std::string& out, std::string_view data) {
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.append(size, static_cast<std::size_t>(n));
    out.append(data);
    out += "\r\n";
}

std::size_t available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Raises the open-file limit as far as allowed and gives the number of connections it leaves room for.
int connection_room() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return INT32_MAX;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT32_MAX)) return INT32_MAX;
    return std::max(1, static_cast<int>(limit.rlim_cur) - kSpareDescriptors);
}

std::int64_t ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}

class Connection;

// One I/O thread's event loop and the connections it owns. Everything about a connection (reading, quick
// handlers, writing, its time limits) happens on this thread; only handlers that may block leave it.
struct Loop {
    // Before the io_context: handlers it still holds when it goes close their connections, which leave this.
    std::unordered_set<Connection*> connections;  // touched on this loop's thread only
    asio::io_context io{1};
    asio::steady_timer sweeper{io};
};

// What every connection of one server shares.
struct Core {
    Core(std::shared_ptr<Application> application, ServerOptions opts)
        : app(std::move(application)),
          options(std::move(opts)),
          budget(options.body_buffer_bytes),
          handlers(static_cast<std::size_t>(options.workers)) {
        for (int i = 0; i < options.io_threads; ++i)
            loops.push_back(std::make_unique<Loop>());
    }

    std::shared_ptr<Application> app;
    ServerOptions options;
    BodyBudget budget;
    std::atomic<bool> stopping{false};
    std::atomic<std::int64_t> grace_end{ticks(Clock::time_point::max())};
    std::function<void()> connection_closed;
    // Connections use what is above, so the loops go before it, and the handler pool (its jobs hold work on
    // the loops) goes first, its threads joined.
    std::vector<std::unique_ptr<Loop>> loops;
    HandlerPool handlers;

    void schedule_sweep(Loop& loop);
    void begin_stop();
};

// One client connection: reads requests one after another, answers each (quick routes on its own thread,
// others in the handler pool), writes the answers. It lives on its loop's thread.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Core& core, Loop& loop, tcp::socket socket)
        : core_(core), loop_(loop), options_(core.options), socket_(std::move(socket)) {}
    ~Connection() { close(); }

    void start();
    // Closes the connection when its current time limit has passed.
    void expire_if_due();
    std::int64_t deadline() const { return deadline_; }
    void on_server_stop();

  private:
    enum class Phase { idle, header, body, handling, writing, lingering, closed };

    // What belongs to one request.
    struct Exchange {
        explicit Exchange(BodyBudget& budget) : reservation(budget) {}
        Request request;
        BodyReservation reservation;  // before the body: given back once the body is freed
        std::string body;
        Clock::time_point start = Clock::now();
        RoutePtr route;
        bool head = false;
        bool chunked =
            true;        // a streamed answer is chunked; HTTP/1.0 clients get it until the connection ends
        int status = 0;  // set once an answer is being written
        ChunkGenerator stream;
        bool unread_body = false;  // answered before its body was read: the connection must end
    };

    // A batch of a streamed answer.
    struct Batch {
        std::string bytes;
        bool done = false;
        bool failed = false;
    };

    void set_deadline(Clock::time_point when) {
        auto t = ticks(when);
        if (core_.stopping) t = std::min(t, core_.grace_end.load());
        deadline_ = t;
    }
    void next_request();
    void read_more(std::size_t size);
    void on_read(const error_code& ec, std::size_t n);
    void parse();
    void on_parse_error(const error_code& ec);
    void on_header();
    void refuse(int status, const char* detail);
    void on_admitted(std::variant<RoutePtr, Response>& verdict);
    void on_body();
    void answer(Response response);
    void produce_stream();
    void write();
    void on_write(const error_code& ec, std::size_t n);
    void on_answer_written();
    void log_access();
    void linger();
    void read_and_drop();
    void close();

    // Runs `work(exchange)` in the handler pool, then `then(connection, result)` back on this thread, unless
    // the connection was cut meanwhile (the result is dropped then).
    template <class Work, class Then>
    void in_pool(Work work, Then then);

    // A completion handler that ends the connection on an error and otherwise goes on with `next`.
    template <class Next>
    auto then(Next next) {
        return [self = shared_from_this(), next](const error_code& ec, std::size_t) {
            if (self->phase_ == Phase::closed) return;
            if (ec) {
                self->close();
                return;
            }
            next(*self);
        };
    }

    Core& core_;
    Loop& loop_;
    const ServerOptions& options_;
    tcp::socket socket_;
    std::string remote_addr_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::shared_ptr<Exchange> exchange_;
    Phase phase_ = Phase::idle;
    std::atomic<bool> cut_{false};  // read by pool jobs: a closed connection's waiting job does nothing
    std::int64_t deadline_ = ticks(Clock::time_point::max());
    Clock::time_point linger_end_{};
    bool first_request_ = true;
    bool keep_alive_ = true;
    bool registered_ = false;

    // The answer being written: head and body, then (streamed) further batches.
    std::string out_head_;
    std::string out_body_;
    std::size_t out_written_ = 0;
    bool streaming_ = false;
    bool stream_done_ = false;
};

void Core::schedule_sweep(Loop& loop) {
    loop.sweeper.expires_after(kSweepInterval);
    loop.sweeper.async_wait([this, &loop](const error_code& ec) {
        if (ec) return;
        const auto now = ticks(Clock::now());
        std::vector<std::shared_ptr<Connection>> due;
        for (auto* c : loop.connections) {
            if (c->deadline() <= now) {
                if (auto alive = c->weak_from_this().lock()) due.push_back(std::move(alive));
            }
        }
        for (auto& c : due)
            c->expire_if_due();
        if (!(stopping && loop.connections.empty())) schedule_sweep(loop);
    });
}

void Core::begin_stop() {
    for (auto& loop : loops) {
        asio::post(loop->io, [l = loop.get()] {
            std::vector<std::shared_ptr<Connection>> all;
            for (auto* c : l->connections) {
                if (auto alive = c->weak_from_this().lock()) all.push_back(std::move(alive));
            }
            for (auto& c : all)
                c->on_server_stop();
            if (l->connections.empty()) l->sweeper.cancel();
        });
    }
}

void Connection::start() {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) remote_addr_ = remote.address().to_string();
    loop_.connections.insert(this);
    registered_ = true;
    set_deadline(Clock::now() + options_.header_timeout);
    if (core_.stopping) {
        close();
        return;
    }
    next_request();
}

void Connection::expire_if_due() {
    if (phase_ == Phase::closed || ticks(Clock::now()) < deadline()) return;
    switch (phase_) {
        case Phase::header:
            server_log()->debug("{}: request head not complete in time, closing", remote_addr_);
            break;
        case Phase::body:
            server_log()->debug("{}: request body stalled, closing", remote_addr_);
            break;
        case Phase::writing:
            server_log()->debug("{}: answer not read in time, closing", remote_addr_);
            break;
        default:
            break;
    }
    // A reset rather than an orderly end: what is still queued for a client that stopped reading would
    // otherwise be kept and sent by the system long after the connection was given up.
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    close();
}

void Connection::on_server_stop() {
    if (phase_ == Phase::idle) {
        close();
        return;
    }
    keep_alive_ = false;
    set_deadline(Clock::time_point(Clock::duration(deadline())));
}

void Connection::next_request() {
    exchange_ = std::make_shared<Exchange>(core_.budget);
    parser_.emplace(options_, exchange_->body, exchange_->reservation);
    if (buffer_.size() > 0) {
        // The next request (or part of it) came with the previous one.
        phase_ = Phase::header;
        set_deadline(Clock::now() + options_.header_timeout);
        parse();
        return;
    }
    if (core_.stopping && !first_request_) {
        close();
        return;
    }
    phase_ = Phase::idle;
    if (!first_request_) set_deadline(Clock::now() + options_.keep_alive_timeout);
    // Between requests an idle connection keeps no more than a small buffer.
    if (buffer_.capacity() > 4 * kHeaderReadSize) buffer_.shrink_to_fit();
    read_more(kHeaderReadSize);
}

void Connection::read_more(std::size_t size) {
    socket_.async_read_some(
        buffer_.prepare(size),
        [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_read(ec, n); });
}

void Connection::on_read(const error_code& ec, std::size_t n) {
    if (phase_ == Phase::closed) return;
    if (ec) {
        close();  // the client went away (or the connection was cut)
        return;
    }
    buffer_.commit(n);
    if (phase_ == Phase::idle) {
        phase_ = Phase::header;
        exchange_->start = Clock::now();
        if (!first_request_) set_deadline(Clock::now() + options_.header_timeout);
    } else if (phase_ == Phase::body) {
        set_deadline(Clock::now() + options_.body_idle_timeout);
    }
    parse();
}

void Connection::parse() {
    auto& parser = *parser_;
    error_code ec;
    while (buffer_.size() > 0 && !parser.is_done()) {
        if (phase_ == Phase::header && parser.is_header_done()) break;
        std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        if (ec) break;
        if (used == 0) break;
    }
    if (ec) {
        on_parse_error(ec);
        return;
    }
    if (phase_ == Phase::header && parser.is_header_done()) {
        on_header();
        return;
    }
    if (phase_ == Phase::body && parser.is_done()) {
        on_body();
        return;
    }
    read_more(phase_ == Phase::body ? kBodyReadSize : kHeaderReadSize);
}

void Connection::on_parse_error(const error_code& ec) {
    auto& ex = *exchange_;
    if (phase_ == Phase::header) {
        ex.request.method = parser_->method.empty() ? std::string("-") : parser_->method;
        std::string_view target(parser_->target);
        ex.request.path =
            target.empty() ? std::string("-") : percent_decode_lenient(target.substr(0, target.find('?')));
    }
    ex.unread_body = true;
    keep_alive_ = false;
    if (ec == http::error::header_limit) {
        answer(Response::json({{"detail", "Request Header Fields Too Large"}}, 431));
    } else if (parser_->budget_exhausted) {
        answer(busy_answer());
    } else if (ec == http::error::body_limit) {
        answer(Response::json({{"detail", "Request Entity Too Large"}}, 413));
    } else {
        server_log()->debug("{}: unreadable request: {}", remote_addr_, ec.message());
        answer(Response::json({{"detail", "Bad Request"}}, 400));
    }
}

void Connection::on_header() {
    auto& parser = *parser_;
    auto& ex = *exchange_;
    auto& req = ex.request;
    ex.start = Clock::now();
    req.method = std::move(parser.method);
    std::string_view target(parser.target);
    auto q = target.find('?');
    req.path = percent_decode_lenient(target.substr(0, q));
    if (q != std::string_view::npos) req.query = parse_urlencoded(target.substr(q + 1));
    req.headers = std::move(parser.headers);
    req.remote_addr = remote_addr_;
    ex.head = req.method == "HEAD";
    ex.chunked = parser.version >= 11;
    keep_alive_ = keep_alive_ && parser.keep_alive() && !core_.stopping;

    // A transfer coding other than chunked alone leaves the body's end or its meaning unknown; reading on
    // would take the body for the next request, or hand the handler bytes that are not the body.
    if (parser.transfer_encodings > 0 &&
        (parser.transfer_encodings > 1 || !iequals(trim(parser.transfer_encoding), "chunked"))) {
        refuse(400, "Bad Request");
        return;
    }
    // An HTTP/1.1 request names exactly one host.
    if (parser.version >= 11 && parser.hosts != 1) {
        refuse(400, "Bad Request");
        return;
    }
    const bool bodyless = parser.is_done();
    if (bodyless) req.body = std::string_view(ex.body);
    // No route, or a quick one: decided and (without a body) answered here, on this connection's thread.
    if (auto verdict = core_.app->admit_quick(req)) {
        if (!bodyless) {
            on_admitted(*verdict);
        } else if (auto* refusal = std::get_if<Response>(&*verdict)) {
            answer(std::move(*refusal));
        } else {
            answer(core_.app->serve(req, **std::get_if<RoutePtr>(&*verdict)));
        }
        return;
    }
    if (bodyless) {
        in_pool([app = core_.app](Exchange& e) { return app->handle(e.request); },
                [](Connection& c, Response r) { c.answer(std::move(r)); });
        return;
    }
    // A body follows: the route and its guards decide first, so a refused request never has its body read.
    in_pool([app = core_.app](Exchange& e) { return app->admit(e.request); },
            [](Connection& c, std::variant<RoutePtr, Response> verdict) { c.on_admitted(verdict); });
}

void Connection::refuse(int status, const char* detail) {
    exchange_->unread_body = true;
    keep_alive_ = false;
    answer(Response::json({{"detail", detail}}, status));
}

void Connection::on_admitted(std::variant<RoutePtr, Response>& verdict) {
    if (auto* refusal = std::get_if<Response>(&verdict)) {
        exchange_->unread_body = true;
        keep_alive_ = false;
        answer(std::move(*refusal));
        return;
    }
    auto& ex = *exchange_;
    ex.route = *std::get_if<RoutePtr>(&verdict);
    // A route anyone may call buffers little: an anonymous client cannot make the server hold much.
    std::size_t limit = options_.max_body_bytes;
    if (ex.route->options().is_public) limit = std::min(limit, options_.public_max_body_bytes);
    auto length = parser_->content_length();
    if (length && *length > limit) {
        refuse(413, "Request Entity Too Large");
        return;
    }
    parser_->limit_body(limit);
    if (length) {
        if (!ex.reservation.cover(static_cast<std::size_t>(*length))) {
            ex.unread_body = true;
            keep_alive_ = false;
            answer(busy_answer());
            return;
        }
        ex.body.reserve(static_cast<std::size_t>(*length));
    }
    phase_ = Phase::body;
    set_deadline(Clock::now() + options_.body_idle_timeout);
    parser_->eager(true);
    if (parser_->expect_continue && buffer_.size() == 0) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(socket_, asio::buffer(kContinue), then([](Connection& c) { c.parse(); }));
        return;
    }
    parse();
}

void Connection::on_body() {
    in_pool(
        [app = core_.app](Exchange& e) {
            auto& req = e.request;
            req.body = std::string_view(e.body);
            std::string content_type = req.header("Content-Type").value_or("");
            if (starts_with_ci(content_type, "application/x-www-form-urlencoded")) {
                for (auto& [k, v] : parse_urlencoded(req.body))
                    req.form.emplace(k, v);
            } else if (auto boundary = multipart_boundary(content_type)) {
                auto parts = parse_multipart(*boundary, req.body);
                if (!parts) return Response::json({{"detail", "Bad Request"}}, 400);
                for (auto& part : *parts) {
                    if (part.filename.empty()) {
                        req.form.emplace(part.name, std::string(part.content));
                    } else {
                        req.files.push_back(UploadFile{std::move(part.name), std::move(part.filename),
                                                       std::move(part.content_type), part.content});
                    }
                }
            }
            return app->serve(req, *e.route);
        },
        [](Connection& c, Response r) { c.answer(std::move(r)); });
}

template <class Work, class Then>
void Connection::in_pool(Work work, Then then) {
    using Result = std::invoke_result_t<Work&, Exchange&>;
    phase_ = Phase::handling;
    set_deadline(Clock::time_point::max());
    core_.handlers.post([self = shared_from_this(), ex = exchange_, work = std::move(work), then,
                         keep = asio::make_work_guard(loop_.io)]() mutable {
        if (self->cut_.load(std::memory_order_acquire)) return;  // cut while it waited (stop's grace ended)
        std::optional<Result> result;
        try {
            result.emplace(work(*ex));
        } catch (const std::exception& e) {
            // The application answers its own failures; this is the server's (out of memory, ...).
            server_log()->error("request failed: {}", e.what());
        }
        asio::post(self->loop_.io, [self, ex, result = std::move(result), then]() mutable {
            if (self->phase_ == Phase::closed || self->exchange_ != ex) return;
            if (!result) {
                self->close();
                return;
            }
            then(*self, std::move(*result));
        });
    });
}

void Connection::answer(Response response) {
    auto& ex = *exchange_;
    ex.status = response.status;
    if (core_.stopping) keep_alive_ = false;

    std::string& head = out_head_;
    head.clear();
    head += "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += reason_phrase(response.status);
    head += "\r\n";
    head += date_line();
    bool has_content_type = false;
    for (const auto& [name, value] : response.headers) {
        if (!valid_header_name(name) || !valid_header_value(value)) {
            server_log()->warn("{} {}: answer header {} dropped: not a valid header",
                               log_text(ex.request.method), log_text(ex.request.path), log_text(name));
            continue;
        }
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
        if (iequals(name, "Connection")) {
            if (value.find("close") != std::string::npos) keep_alive_ = false;
            continue;
        }
        if (iequals(name, "Content-Type")) has_content_type = true;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (!has_content_type && !response.media_type.empty()) {
        head += "Content-Type: ";
        head += response.media_type;
        head += "\r\n";
    }
    const bool no_body = response.status < 200 || response.status == 204 || response.status == 304;
    streaming_ = false;
    stream_done_ = false;
    out_body_.clear();
    if (no_body) {
        // nothing more
    } else if (response.stream) {
        if (ex.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            keep_alive_ = false;  // the end of the connection marks the end of the answer
        }
        if (!ex.head) {
            streaming_ = true;
            ex.stream = std::move(response.stream);
        }
    } else {
        head += "Content-Length: ";
        head += std::to_string(response.body.size());
        head += "\r\n";
        if (!ex.head) out_body_ = std::move(response.body);
    }
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    out_written_ = 0;
    if (streaming_) {
        produce_stream();
    } else {
        write();
    }
}

void Connection::produce_stream() {
    // The generator may block (it reads files, workbooks, ...): it runs in the handler pool like a handler.
    in_pool(
        [](Exchange& ex) {
            Batch batch;
            try {
                while (batch.bytes.size() < kStreamBatchBytes) {
                    auto chunk = ex.stream();
                    if (!chunk) {
                        batch.done = true;
                        break;
                    }
                    if (chunk->empty()) continue;
                    if (ex.chunked) {
                        append_chunk(batch.bytes, *chunk);
                    } else {
                        batch.bytes += *chunk;
                    }
                }
            } catch (const std::exception& e) {
                server_log()->error("streamed answer failed: {}", e.what());
                batch.failed = true;
                return batch;
            }
            if (batch.done) {
                if (ex.chunked) batch.bytes += "0\r\n\r\n";
                ex.stream = nullptr;
            }
            return batch;
        },
        [](Connection& c, Batch batch) {
            if (batch.failed) {
                // An error cannot become an answer any more (the head may be out): the connection is cut.
                c.log_access();
                c.close();
                return;
            }
            c.out_body_ = std::move(batch.bytes);
            c.stream_done_ = batch.done;
            c.write();
        });
}

void Connection::write() {
    phase_ = Phase::writing;
    set_deadline(Clock::now() + options_.send_timeout);
    std::array<asio::const_buffer, 2> buffers;
    if (out_written_ < out_head_.size()) {
        buffers[0] = asio::buffer(out_head_.data() + out_written_, out_head_.size() - out_written_);
        buffers[1] = asio::buffer(out_body_);
    } else {
        std::size_t at = out_written_ - out_head_.size();
        buffers[0] = asio::buffer(out_body_.data() + at, out_body_.size() - at);
    }
    socket_.async_write_some(
        buffers, [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_write(ec, n); });
}

void Connection::on_write(const error_code& ec, std::size_t n) {
    if (phase_ == Phase::closed) return;
    if (ec) {
        log_access();
        close();
        return;
    }
    out_written_ += n;
    if (out_written_ < out_head_.size() + out_body_.size()) {
        write();
        return;
    }
    if (streaming_ && !stream_done_) {
        // The head is out; from now on only batches.
        out_written_ = out_head_.size();
        out_body_.clear();
        produce_stream();
        return;
    }
    on_answer_written();
}

void Connection::on_answer_written() {
    log_access();
    out_body_.clear();
    if (out_body_.capacity() > kBodyReadSize) out_body_.shrink_to_fit();
    bool unread = exchange_->unread_body;
    exchange_.reset();
    parser_.reset();
    if (!keep_alive_ || unread) {
        linger();
        return;
    }
    first_request_ = false;
    next_request();
}

void Connection::log_access() {
    if (!exchange_ || exchange_->status == 0) return;
    auto& ex = *exchange_;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - ex.start).count();
    access_log()->info("{} {} {} {:.1f}ms", log_text(ex.request.method), log_text(ex.request.path), ex.status,
                       ms);
}

void Connection::linger() {
    phase_ = Phase::lingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    linger_end_ = Clock::now() + kLingerTotal;
    buffer_.consume(buffer_.size());
    read_and_drop();
}

void Connection::read_and_drop() {
    set_deadline(std::min(Clock::now() + kLingerIdle, linger_end_));
    socket_.async_read_some(buffer_.prepare(kBodyReadSize), then([](Connection& c) { c.read_and_drop(); }));
}

void Connection::close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    cut_.store(true, std::memory_order_release);
    error_code ignored;
    socket_.close(ignored);
    parser_.reset();
    exchange_.reset();
    if (registered_) {
        registered_ = false;
        loop_.connections.erase(this);
        if (core_.stopping && loop_.connections.empty()) loop_.sweeper.cancel();
        core_.connection_closed();
    }
}

}  // namespace

ServerOptions server_options(const common::core::config::Settings& s) {
    using std::chrono::seconds;
    ServerOptions o;
    o.host = s.HOST;
    o.port = s.PORT;
    o.workers = s.WORKERS;
    o.max_body_bytes = s.MAX_BODY_BYTES;
    o.io_threads = s.IO_THREADS;
    o.header_timeout = seconds(s.HEADER_TIMEOUT_SECONDS);
    o.body_idle_timeout = seconds(s.BODY_IDLE_TIMEOUT_SECONDS);
    o.keep_alive_timeout = seconds(s.KEEPALIVE_TIMEOUT_SECONDS);
    o.send_timeout = seconds(s.SEND_TIMEOUT_SECONDS);
    o.max_header_count = static_cast<std::size_t>(s.MAX_HEADER_COUNT);
    o.max_header_bytes = static_cast<std::size_t>(s.MAX_HEADER_BYTES);
    o.max_connections = s.MAX_CONNECTIONS;
    o.stop_grace = seconds(s.STOP_GRACE_SECONDS);
    o.public_max_body_bytes = s.PUBLIC_MAX_BODY_BYTES;
    o.body_buffer_bytes = s.BODY_BUFFER_BYTES;
    return o;
}

struct Server::Impl {
    std::unique_ptr<Core> core;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // On the first loop, like the timer that retries accepting; accepted connections go to the loops in turn.
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> accept_retry;
    std::size_t next_loop = 0;
    int max_connections = 1;
    std::atomic<int> open{0};
    std::atomic<bool> accept_paused{false};

    std::mutex mutex;
    std::condition_variable changed;
    bool bound = false;
    bool running = false;
    bool stop_requested = false;
    int port = 0;
    std::thread thread;  // start()'s serving thread

    asio::io_context& first_io() { return core->loops.front()->io; }
    void accept_next();
    void on_connection_closed();
};

void Server::Impl::accept_next() {
    if (core->stopping || !acceptor || !acceptor->is_open()) return;
    if (open.load() >= max_connections) {
        accept_paused = true;
        // A connection may have closed between the check and the flag; then nobody else resumes.
        if (open.load() >= max_connections || !accept_paused.exchange(false)) return;
    }
    Loop& loop = *core->loops[next_loop];
    next_loop = (next_loop + 1) % core->loops.size();
    acceptor->async_accept(loop.io, [this, &loop](const error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || core->stopping) return;
        if (ec) {
            // Out of descriptors or a similar passing trouble: wait a little instead of spinning.
            server_log()->warn("accept failed: {}", ec.message());
            accept_retry->expires_after(std::chrono::milliseconds(100));
            accept_retry->async_wait([this](const error_code& e) {
                if (!e) accept_next();
            });
            return;
        }
        error_code ignored;
        // Answers go out as single writes; without this, Nagle's algorithm and delayed ACKs hold each
        // keep-alive answer back by tens of milliseconds.
        socket.set_option(tcp::no_delay(true), ignored);
        ++open;
        auto connection = std::make_shared<Connection>(*core, loop, std::move(socket));
        asio::dispatch(loop.io, [connection] { connection->start(); });
        accept_next();
    });
}

void Server::Impl::on_connection_closed() {
    int now_open = --open;
    if (now_open < max_connections && accept_paused.exchange(false)) {
        asio::post(first_io(), [this] { accept_next(); });
    }
}

Server::Server(std::shared_ptr<Application> app, ServerOptions options) : impl_(std::make_unique<Impl>()) {
    if (!app) throw std::invalid_argument("Server needs an application");
    if (options.workers <= 0) options.workers = 8;
    if (options.io_threads <= 0) {
        options.io_threads = static_cast<int>(std::clamp<std::size_t>(available_cores(), 1, 16));
    }
    if (options.max_connections <= 0) options.max_connections = 1;
    options.body_buffer_bytes = std::max(options.body_buffer_bytes, options.max_body_bytes);
    impl_->core = std::make_unique<Core>(std::move(app), std::move(options));
    impl_->core->connection_closed = [impl = impl_.get()] { impl->on_connection_closed(); };
}

Server::~Server() {
    stop();
}

int Server::bind() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->bound) return impl_->port;
    auto& core = *impl_->core;
    const auto& o = core.options;
    error_code ec;
    tcp::resolver resolver(impl_->first_io());
    auto endpoints = resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::passive, ec);
    if (ec || endpoints.empty()) throw std::runtime_error("cannot resolve " + o.host + ": " + ec.message());
    tcp::endpoint endpoint = endpoints.begin()->endpoint();
    auto& acceptor = impl_->acceptor.emplace(impl_->first_io());
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        impl_->acceptor.reset();
        throw std::runtime_error("cannot bind to " + o.host + ":" + std::to_string(o.port) + ": " +
                                 ec.message());
    }
    impl_->accept_retry.emplace(impl_->first_io());
    impl_->port = acceptor.local_endpoint().port();
    int room = connection_room();
    impl_->max_connections = std::min(o.max_connections, room);
    if (impl_->max_connections < o.max_connections) {
        server_log()->warn("the open-file limit allows {} connections, not the {} configured",
                           impl_->max_connections, o.max_connections);
    }
    impl_->bound = true;
    return impl_->port;
}

bool Server::run() {
    bind();
    auto& core = *impl_->core;
    {
        std::lock_guard lock(impl_->mutex);
        // A stop that came before serving began ends it at once.
        if (impl_->stop_requested || impl_->running) return true;
        impl_->running = true;
        for (auto& loop : core.loops)
            impl_->work.push_back(asio::make_work_guard(loop->io));
    }
    impl_->changed.notify_all();
    server_log()->info("listening on http://{}:{} ({} I/O threads, at most {} handlers at once)",
                       core.options.host, impl_->port, core.options.io_threads, core.options.workers);
    asio::post(impl_->first_io(), [impl = impl_.get()] { impl->accept_next(); });
    for (auto& loop : core.loops)
        asio::post(loop->io, [&core, l = loop.get()] { core.schedule_sweep(*l); });
    auto run_loop = [](Loop& loop) {
        for (;;) {
            try {
                loop.io.run();
                return;
            } catch (const std::exception& e) {
                // Steps catch their own errors; anything else is logged and the loop goes on.
                server_log()->error("I/O loop: {}", e.what());
            }
        }
    };
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < core.loops.size(); ++i)
        others.emplace_back([&run_loop, l = core.loops[i].get()] { run_loop(*l); });
    run_loop(*core.loops.front());
    for (auto& t : others)
        t.join();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->running = false;
    }
    impl_->changed.notify_all();
    return true;
}

void Server::start() {
    bind();
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->thread.joinable() || impl_->stop_requested) return;
        impl_->thread = std::thread([this] { run(); });
    }
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->running || impl_->stop_requested; });
}

void Server::stop() {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->stop_requested) {
        impl_->stop_requested = true;
        auto& core = *impl_->core;
        core.grace_end = ticks(Clock::now() + core.options.stop_grace);
        core.stopping = true;
        if (impl_->running) {
            auto* impl = impl_.get();
            asio::post(impl->first_io(), [impl] {
                error_code ignored;
                impl->acceptor->close(ignored);
                impl->accept_retry->cancel();
            });
            core.begin_stop();
            impl->work.clear();
        }
    }
    impl_->changed.wait(lock, [&] { return !impl_->running; });
    std::thread thread = std::move(impl_->thread);
    lock.unlock();
    if (thread.joinable()) thread.join();
}

int Server::port() const noexcept {
    return impl_->port;
}

const std::string& Server::host() const noexcept {
    return impl_->core->options.host;
}

}  // namespace zendra::web
