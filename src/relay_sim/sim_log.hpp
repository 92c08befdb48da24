// SPDX-License-Identifier: Apache-2.0
// The simulator's log: one line per event on standard error, each starting with the time in
// UTC, so that a client's values, escaped, can never pass for a line of their own.
#pragma once

#include <string>

namespace relay_sim {

class Log {
  public:
    explicit Log(bool quiet) : quiet_(quiet) {}

    // Writes "TIME text" unless the simulator runs --quiet.
    void note(const std::string& text) const;

  private:
    bool quiet_;
};

} // namespace relay_sim
