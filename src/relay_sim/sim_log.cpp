// SPDX-License-Identifier: Apache-2.0
#include "sim_log.hpp"

#include <ctime>
#include <iostream>

namespace relay_sim {

namespace {

// Formats the UTC time, 20 characters for a four-digit year and so within the 32-byte buffer, and
// prefixes it to each note unless logging is quiet.
std::string now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

} // namespace

void Log::note(const std::string& text) const {
    if (!quiet_) {
        std::cerr << now_text() << " " << text << std::endl;
    }
}

} // namespace relay_sim
