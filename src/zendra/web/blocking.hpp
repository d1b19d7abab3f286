#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace zendra::web {

// A fixed set of threads for blocking work (building or reading workbooks, hashing passwords, ...), so that
// such work never occupies more than its share of the machine. With a queue limit, work that finds the queue
// full is refused at once instead of waiting.
class BlockingPool {
  public:
    explicit BlockingPool(std::size_t threads, std::size_t max_queued = SIZE_MAX);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    template <class F>
    auto submit(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        auto future = try_submit(std::forward<F>(work));
        if (!future) throw std::runtime_error("the pool's queue is full");
        return std::move(*future);
    }

    // The work's future, or nullopt when the queue already holds max_queued jobs.
    template <class F>
    auto try_submit(F&& work) -> std::optional<std::future<std::invoke_result_t<std::decay_t<F>>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto future = task->get_future();
        if (!enqueue([task] { (*task)(); })) return std::nullopt;
        return future;
    }

    std::size_t size() const noexcept { return threads_.size(); }

  private:
    bool enqueue(std::function<void()> job);
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t max_queued_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The threads that run the server's handlers: at most `limit` jobs run at once, in the order they came. A job
// that waits on another pool (a password check) parks meanwhile: its slot goes to the next job, on another
// thread when no idle one is left, and it takes a slot again before it goes on. The threads beyond `limit`
// are therefore never more than the jobs parked at once, which the other pools bound.
class HandlerPool {
  public:
    explicit HandlerPool(std::size_t limit);
    // Runs every job already handed over, then joins the threads.
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    void post(std::function<void()> job);

    // While alive on one of a pool's threads, that thread's slot serves other jobs; elsewhere it does
    // nothing.
    class Parked {
      public:
        Parked();
        ~Parked();
        Parked(const Parked&) = delete;
        Parked& operator=(const Parked&) = delete;

      private:
        HandlerPool* pool_;
    };

  private:
    void run();
    void spawn();  // with mutex_ held
    void park();
    void unpark();

    std::mutex mutex_;
    std::condition_variable ready_;      // idle threads wait here for a job
    std::condition_variable resumable_;  // parked threads wait here for a slot
    std::deque<std::function<void()>> jobs_;
    std::size_t limit_;
    std::size_t active_ = 0;    // threads running a job, not parked
    std::size_t idle_ = 0;      // threads waiting for a job
    std::size_t resuming_ = 0;  // parked threads waiting for a slot: they go before new jobs
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The process-wide pool, sized by the BLOCKING_WORKERS setting on first use.
BlockingPool& blocking_pool();

// Hands `work` to the blocking pool and waits for its result; its exception reaches the caller.
template <class F>
auto run_blocking(F&& work) {
    return blocking_pool().submit(std::forward<F>(work)).get();
}

// The process-wide pool for password hashing, sized by HASHING_WORKERS with a queue of HASHING_QUEUE.
BlockingPool& hashing_pool();

// Throws the 503 answer for work that found the hashing queue full.
[[noreturn]] void refuse_busy_hashing();

// Runs a password hash or check in the hashing pool and waits for its result; while it waits, the calling
// handler's slot serves other requests. A full queue is answered 503 at once.
template <class F>
auto run_hashing(F&& work) {
    auto future = hashing_pool().try_submit(std::forward<F>(work));
    if (!future) refuse_busy_hashing();
    HandlerPool::Parked parked;
    return future->get();
}

}  // namespace zendra::web
