// SPDX-License-Identifier: Apache-2.0
// Any bytes as what the relay sends after the opening: WebSocket++'s client-side frame
// reader (the one the check's connection uses) takes them apart, and every complete data
// message goes to the answer reader, as on the connection. Never a crash.
#include "check_answer.hpp"

#include <websocketpp/config/core_client.hpp>
#include <websocketpp/processors/hybi13.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace {
using Config = websocketpp::config::core_client;
using Processor = websocketpp::processor::hybi13<Config>;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    auto manager = std::make_shared<Config::con_msg_manager_type>();
    Config::rng_type rng;
    Processor processor(false, false, manager, rng);
    processor.set_max_message_size(32000000);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        websocketpp::lib::error_code ec;
        const std::size_t used =
            processor.consume(bytes.data() + offset, bytes.size() - offset, ec);
        offset += used;
        if (ec) {
            break;
        }
        if (processor.ready()) {
            const Config::message_type::ptr message = processor.get_message();
            if (message && !websocketpp::frame::opcode::is_control(message->get_opcode())) {
                const CheckAnswer answer = read_answer(message->get_payload());
                (void)answer;
            }
        }
        if (used == 0) {
            break;
        }
    }
    return 0;
}
