// SPDX-License-Identifier: Apache-2.0
// How many pings one connection answers: a relay that pings without reading cannot fill the
// check's memory with queued pongs.
#pragma once

// Decides on the event-loop thread whether a ping gets the library's pong. The library queues
// a pong for every ping, and a relay that pings without reading makes the queue grow without
// limit. The library counts only payload bytes as unsent (an empty ping's pong counts
// nothing), so it is the number of pongs that is held.
class PongBudget {
  public:
    // Pongs one connection sends at most: a relay that pings once a second is answered for
    // over an hour, and a relay that never reads holds at most about 4096 x 400 bytes of
    // queued pongs (a pong's frame, its payload of up to 125 bytes and the library's message).
    static constexpr unsigned kMaxPongs = 4096;

    bool take() noexcept {
        if (left_ == 0) {
            return false;
        }
        --left_;
        return true;
    }

  private:
    unsigned left_ = kMaxPongs;
};
