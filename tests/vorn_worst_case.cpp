// SPDX-License-Identifier: Apache-2.0
// vorn_worst_case T...: the check's bounds and worst case for each -t given, as one JSON line
// each, from the same function the check's bounds come from. The tests take their time bounds
// from it, hold the README's and the man page's worst-case tables to it, and the scheduler
// configurations' time-outs above it.
#include "check_bounds.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double seconds(std::chrono::milliseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vorn_worst_case SECONDS...\n");
        return 2;
    }
    using namespace check_bounds;
    for (int i = 1; i < argc; ++i) {
        const int t = std::atoi(argv[i]);
        std::printf("{\"t\": %d, \"attempts\": %d, \"request_pause\": %.3f, \"close_limit\": %.3f, "
                    "\"answer_wait\": %.3f, \"without_close\": %.3f, \"worst_case\": %.3f}\n",
                    t, kAttempts, seconds(kRequestPause), seconds(kCloseLimit),
                    seconds(answer_wait(t)), seconds(worst_case(t, false)),
                    seconds(worst_case(t, true)));
    }
    return 0;
}
