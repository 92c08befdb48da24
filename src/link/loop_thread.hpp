// SPDX-License-Identifier: Apache-2.0
// The event-loop thread of one endpoint: the client's loop on a thread of its own, work handed
// to it from the main thread, and its end by a deadline.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

template <typename ClientType> class LoopThread {
  public:
    explicit LoopThread(ClientType& client) noexcept : client_(client) {}

    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Starts the thread, which runs the client's loop until its work is done. A handler that
    // throws (out of memory inside the library, say) ends that handler, not the loop, and not
    // the process: `onThrow` gets the exception (nullptr for one that is no std::exception) and
    // must not throw, and the loop runs on, so that the close and the join go as always.
    template <typename OnThrow> void start(OnThrow onThrow) {
        ended_ = end_.get_future();
        thread_ = std::make_shared<std::thread>([this, onThrow] { run(onThrow); });
    }

    // Runs `work` on the event-loop thread and returns its result (or rethrows its exception).
    // The library reads a connection's state on its own thread without a lock, so every call
    // that touches the connection is made there rather than from the main thread. The loop
    // must be free: the caller holds no lock that a handler takes. The work goes over as a
    // task the posted handler owns, so the loop never reaches into this thread's stack.
    template <typename Work> auto call(Work work) -> decltype(work()) {
        using Result = decltype(work());
        if (!thread_ || ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            return work(); // no loop thread, or no more: this thread is the only one
        }
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        std::future<Result> result = task->get_future();
        client_.get_io_service().post([task] { (*task)(); });
        return result.get();
    }

    // Lets the loop end once its work is done and joins the thread; a loop still running at
    // `deadline` is stopped. Never throws.
    void end_by(std::chrono::steady_clock::time_point deadline) noexcept {
        try {
            client_.stop_perpetual();
        } catch (...) {
            deadline = std::chrono::steady_clock::now(); // the loop would run on: stop it
        }
        if (!thread_) {
            return;
        }
        if (ended_.wait_until(deadline) != std::future_status::ready) {
            client_.stop();
        }
        thread_->join();
    }

  private:
    template <typename OnThrow> void run(OnThrow onThrow) noexcept {
        for (;;) {
            try {
                client_.run();
                break;
            } catch (const std::exception& e) {
                onThrow(&e);
            } catch (...) {
                onThrow(nullptr);
            }
        }
        end_.set_value();
    }

    ClientType& client_;
    std::shared_ptr<std::thread> thread_;
    std::promise<void> end_; // set by the event-loop thread when its loop has ended
    std::future<void> ended_;
};
