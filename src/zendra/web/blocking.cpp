/*
 * Runs jobs on pool threads, in two kinds of pool that each guard their state with one mutex.
 * BlockingPool has a fixed number of threads and a bounded queue that turns work away when full.
 * HandlerPool limits how many jobs are active at once, but a job about to wait can give up its
 * slot through Parked, and another thread then takes over the slot. The counts active_, idle_ and
 * resuming_ decide who gets a free slot, with returning jobs ahead of new ones.
 */
#include "zendra/web/blocking.hpp"

#include <sched.h>

#include <algorithm>

#include "zendra/common/core/config.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/web/errors.hpp"

namespace zendra::web {

BlockingPool::BlockingPool(std::size_t threads, std::size_t max_queued) : max_queued_(max_queued) {
    // With no thread at all, queued jobs would never run.
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { run(); });
}

BlockingPool::~BlockingPool() {
    {
        // Set under the mutex, so that a worker between its check and its wait cannot miss the
        // notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
        t.join();
}

bool BlockingPool::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Counts waiting jobs, not running ones. On false the job has not been queued, and the
        // caller must deal with that.
        if (jobs_.size() >= max_queued_) return false;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void BlockingPool::run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Work already handed over is finished before the pool stops: its callers are waiting for it.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

namespace {
// Set by HandlerPool::run() for its own threads; on other threads it stays null and Parked does
// nothing.
thread_local HandlerPool* current_handler_pool = nullptr;
}

HandlerPool::HandlerPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < limit_; ++i)
        spawn();
}

HandlerPool::~HandlerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    // A job that parks may still add a thread; join until none is left.
    for (;;) {
        std::vector<std::thread> threads;
        {
            // Taken out under the lock but joined without it, since the threads need the mutex to
            // finish.
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) return;
        for (auto& t : threads)
            t.join();
    }
}

// Needs mutex_ held. The thread counts as idle before it has started, so the next post() does not
// start another one for the same slot.
void HandlerPool::spawn() {
    ++idle_;
    threads_.emplace_back([this] { run(); });
}

void HandlerPool::post(std::function<void()> job) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ > 0) {
            wake = true;
        } else if (active_ < limit_ && resuming_ == 0) {
            spawn();  // every thread is busy or parked, yet a slot is free
        }
    }
    // Woken after the lock is given back, so the thread does not wake only to wait for it.
    if (wake) ready_.notify_one();
}

void HandlerPool::run() {
    current_handler_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        // A job is taken only while a slot is free and no parked job wants to return.
        ready_.wait(lock, [this] {
            return (stopping_ && jobs_.empty()) || (!jobs_.empty() && active_ < limit_ && resuming_ == 0);
        });
        if (jobs_.empty()) {
            --idle_;
            return;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
        ++active_;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            zendra::logging::get("zendra.server")->error("handler job failed: {}", e.what());
        }
        // Destroys what the job captured before the mutex is taken again, so those destructors do
        // not run under it.
        job = nullptr;
        lock.lock();
        --active_;
        ++idle_;
        if (resuming_ > 0) resumable_.notify_one();
    }
}

// The slot is given up but the thread is not counted as idle, as it is still inside its job. With
// a limit of 2, two running jobs and a third queued, one parking leaves active_ at 1 and idle_ at
// 0, so a third thread is started.
void HandlerPool::park() {
    std::lock_guard lock(mutex_);
    --active_;
    if (resuming_ > 0) {
        resumable_.notify_one();
    } else if (!jobs_.empty()) {
        if (idle_ > 0) {
            ready_.notify_one();
        } else {
            spawn();
        }
    }
}

void HandlerPool::unpark() {
    std::unique_lock lock(mutex_);
    // Raised before the wait, which holds new jobs back until this one has its slot again.
    ++resuming_;
    resumable_.wait(lock, [this] { return active_ < limit_; });
    --resuming_;
    ++active_;
    // Passes on any slot still free, first to another returning job and otherwise to a queued one,
    // which was held back meanwhile.
    if (resuming_ > 0 && active_ < limit_) {
        resumable_.notify_one();
    } else if (resuming_ == 0 && active_ < limit_ && !jobs_.empty()) {
        ready_.notify_one();
    }
}

HandlerPool::Parked::Parked() : pool_(current_handler_pool) {
    if (pool_ != nullptr) pool_->park();
}

HandlerPool::Parked::~Parked() {
    // May block until a slot is free, so leaving the scope of a Parked can take time.
    if (pool_ != nullptr) pool_->unpark();
}

BlockingPool& blocking_pool() {
    // Built at the first call, so the setting is read once and later changes to it have no effect.
    static BlockingPool pool(static_cast<std::size_t>(common::core::config::settings().BLOCKING_WORKERS));
    return pool;
}

BlockingPool& hashing_pool() {
    static BlockingPool pool(static_cast<std::size_t>(common::core::config::settings().HASHING_WORKERS),
                             static_cast<std::size_t>(common::core::config::settings().HASHING_QUEUE));
    return pool;
}

// Does not return: the exception becomes a 503 answer asking the client to try again after one
// second.
void refuse_busy_hashing() {
    throw HTTPException(503, "Service Unavailable", {{"Retry-After", "1"}});
}

}  // namespace zendra::web
