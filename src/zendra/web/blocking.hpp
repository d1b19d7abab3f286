#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace zendra::web {

// A fixed set of threads for blocking work (building or reading workbooks, ...), so that such work never
// occupies more than its share of the request threads' time.
class BlockingPool {
  public:
    explicit BlockingPool(std::size_t threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    template <class F>
    auto submit(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto future = task->get_future();
        enqueue([task] { (*task)(); });
        return future;
    }

    std::size_t size() const noexcept { return threads_.size(); }

  private:
    void enqueue(std::function<void()> job);
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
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

}  // namespace zendra::web
