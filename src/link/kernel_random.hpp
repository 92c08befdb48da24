// SPDX-License-Identifier: Apache-2.0
// Random numbers for the WebSocket client: the opening's key and the mask of every frame,
// straight from the kernel's generator.
#pragma once

#include <cerrno>
#include <cstddef>
#include <random>
#include <sys/random.h>
#include <sys/types.h>

// A generator for WebSocket++'s rng_type, as strong as the library's own (std::random_device)
// and far cheaper here: libstdc++'s random_device asks the processor with CPUID whether it
// has RDSEED and RDRAND and then uses them for every number, and both instructions trap to
// the hypervisor on a virtual machine. One getrandom call fills a batch that covers a whole
// check (four numbers for the key, one per frame sent).
template <typename IntType, typename Concurrency> class KernelRandom {
  public:
    using scoped_lock_type = typename Concurrency::scoped_lock_type;
    using mutex_type = typename Concurrency::mutex_type;

    IntType operator()() {
        scoped_lock_type guard(lock_);
        if (next_ == kBatch) {
            refill();
        }
        return values_[next_++];
    }

  private:
    static constexpr std::size_t kBatch = 16;

    void refill() {
        auto* bytes = reinterpret_cast<unsigned char*>(values_);
        std::size_t got = 0;
        while (got < sizeof values_) {
            const ssize_t n = getrandom(bytes + got, sizeof values_ - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (errno != EINTR) {
                // No getrandom (a filter refusing the call, say): the library's own source.
                std::random_device device;
                std::uniform_int_distribution<IntType> full;
                for (IntType& value : values_) {
                    value = full(device);
                }
                break;
            }
        }
        next_ = 0;
    }

    IntType values_[kBatch] = {};
    std::size_t next_ = kBatch;
    mutex_type lock_;
};
