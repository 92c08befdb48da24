// SPDX-License-Identifier: Apache-2.0
// Any bytes as a request to the simulator: never a crash or an exception; the answer is
// always a JSON object with a status, a request that is not even JSON is malformed, and
// the log fields hold no byte that could break a log line.
#include "relay_answer.hpp"

#include <cstdint>
#include <cstdlib>
#include <json/json.h>
#include <string>

namespace {

bool printable(const std::string& field) {
    for (const char c : field) {
        if (c <= 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const DeviceTable table = default_device_table();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const RelayReply reply = answer_request(table, text);
    Json::Value answer;
    Json::Reader reader;
    if (!reader.parse(reply.text, answer) || !answer.isObject() ||
        answer["status"].asInt() != reply.status) {
        std::abort();
    }
    if (text.find('{') == std::string::npos && reply.status != 1) {
        std::abort();
    }
    if (!printable(escape_log_field(reply.serialNumber)) ||
        !printable(escape_log_field(reply.command))) {
        std::abort();
    }
    return 0;
}
