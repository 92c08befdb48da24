// SPDX-License-Identifier: Apache-2.0
// Any bytes as a relay's answer: never a crash or an exception; without a status, always
// the bad-status answer; the same result every time.
#include "check_answer.hpp"
#include "check_texts.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CheckAnswer answer = read_answer(text);
    // Only a text naming "status", written out or with escapes, can be anything but a
    // bad-status answer.
    if (text.find("status") == std::string::npos && text.find("\\u") == std::string::npos &&
        (answer.code != 3 || answer.output != check_texts::kBadStatus)) {
        std::abort();
    }
    const CheckAnswer again = read_answer(text);
    if (again.code != answer.code || again.output != answer.output) {
        std::abort();
    }
    return 0;
}
