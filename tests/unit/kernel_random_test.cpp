// SPDX-License-Identifier: Apache-2.0
#include "kernel_random.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <set>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct TestConcurrency {
    using mutex_type = std::mutex;
    using scoped_lock_type = std::lock_guard<std::mutex>;
};

using Generator = KernelRandom<std::uint32_t, TestConcurrency>;

// Enough numbers to run through several batches: a refill that loses bytes or repeats the
// last batch shows as bits that never change or as repeated values.
bool looks_random(Generator& random) {
    std::set<std::uint32_t> seen;
    std::uint32_t any = 0;
    std::uint32_t all = ~0u;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t value = random();
        seen.insert(value);
        any |= value;
        all &= value;
    }
    return seen.size() == 64 && any == ~0u && all == 0;
}

TEST(KernelRandom, EveryBatchIsFreshAndFull) {
    Generator first;
    Generator second;
    EXPECT_TRUE(looks_random(first));
    EXPECT_NE(first(), second()); // two endpoints, two streams
}

// Runs in a child: refuses getrandom with ENOSYS as some sandboxes do, then draws.
[[noreturn]] void draw_without_getrandom() {
    sock_filter refuse[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof refuse / sizeof refuse[0], refuse};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::_Exit(2);
    }
    char probe;
    if (syscall(SYS_getrandom, &probe, 1, 0) != -1) {
        std::_Exit(3); // the filter is not in place: nothing would be tested
    }
    Generator random;
    std::_Exit(looks_random(random) ? 0 : 1);
}

// Where a sandbox refuses getrandom, the numbers come from the library's own source.
TEST(KernelRandom, WithoutGetrandomFallsBackToRandomDevice) {
    EXPECT_EXIT(draw_without_getrandom(), ::testing::ExitedWithCode(0), "");
}

} // namespace
