// SPDX-License-Identifier: Apache-2.0
// The account of what the simulator holds for one client: messages queued and not yet
// written, delayed answers waiting for their time, and requests waiting for their turn. The server
// asks it before it queues or delays anything for the client, and closes the client when the answer
// is no.
#pragma once

#include "sim_limits.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>

namespace relay_sim {

class ClientBudget {
  public:
    // Whether `cost` more bytes fit within the client's kMaxQueuedBytes. A client with nothing
    // held gets its answer however large: a device table may hold outputs above 1 MiB, and a
    // client that reads must be able to receive them.
    bool fits(std::size_t cost) {
        const std::size_t before = held();
        return before + cost <= kMaxQueuedBytes || before == kCloseFrameCost;
    }

    // A message handed to the library for the client. The library writes a client's messages
    // in the order they were queued and lets go of each once written: `message` expires then,
    // and its cost is given back.
    void queued(std::weak_ptr<const void> message, std::size_t cost) {
        queued_.push_back({std::move(message), cost});
        queuedCost_ += cost;
        mostHeld_ = std::max(mostHeld_, held());
    }

    // Whether the client may have one more delayed answer waiting: its fair share of the
    // simulator's slots, kMaxPendingPerClient.
    bool may_delay() const { return pending_ < kMaxPendingPerClient; }

    // A delayed answer of `cost` bytes taken on, and given back when its time comes.
    void delayed(std::size_t cost) {
        ++pending_;
        pendingCost_ += cost;
        mostHeld_ = std::max(mostHeld_, held());
    }
    void delay_over(std::size_t cost) {
        --pending_;
        pendingCost_ -= cost;
    }

    std::size_t pending() const { return pending_; }

    // A request of `cost` bytes read from the client and waiting for its turn to be
    // answered, and given back when it is taken.
    void waiting(std::size_t cost) {
        waitingCost_ += cost;
        mostHeld_ = std::max(mostHeld_, held());
    }
    void waiting_over(std::size_t cost) { waitingCost_ -= cost; }

    // The newest message not yet written, or none: a client that has taken in everything has
    // nothing here.
    std::weak_ptr<const void> newest_unwritten() {
        held();
        return queued_.empty() ? std::weak_ptr<const void>() : queued_.back().message;
    }

    // The most held at once over the client's life.
    std::size_t most_held() const { return mostHeld_; }

  private:
    struct Queued {
        std::weak_ptr<const void> message;
        std::size_t cost;
    };

    // Everything held for the client now, its close included; the written messages are
    // at the front of the queue and are let go first.
    std::size_t held() {
        while (!queued_.empty() && queued_.front().message.expired()) {
            queuedCost_ -= queued_.front().cost;
            queued_.pop_front();
        }
        return queuedCost_ + pendingCost_ + waitingCost_ + kCloseFrameCost;
    }

    std::deque<Queued> queued_;
    std::size_t queuedCost_ = 0;
    std::size_t pending_ = 0;
    std::size_t pendingCost_ = 0;
    std::size_t waitingCost_ = 0;
    std::size_t mostHeld_ = 0;
};

} // namespace relay_sim
