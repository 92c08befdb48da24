// SPDX-License-Identifier: Apache-2.0
// Any words as a command line: never a crash; when the settings are complete, the request
// built from them is JsonCpp's styled text byte for byte, and parses back to exactly the
// five members with the settings' values.
#include "check_request.hpp"
#include "command_line.hpp"
#include "utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <json/json.h>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Words separated by NUL bytes, after the program's name.
    std::vector<std::string> words{"check_vorn"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) {
        words.push_back(word);
    }
    std::vector<const char*> argv;
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
    }
    argv.push_back(nullptr);
    const ParsedCommandLine parsed =
        parse_command_line(static_cast<int>(words.size()), argv.data());
    if (parsed.outcome != ParseOutcome::Run) {
        return 0;
    }
    const CheckSettings& s = parsed.settings;
    const std::string text = build_request(s);
    if (text != build_styled_request(s)) {
        std::abort(); // the short way must give JsonCpp's styled bytes
    }

    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value request;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &request, &errors) ||
        !request.isObject() || request.size() != 5 || !request["vorn_sn"].isString() ||
        !request["command"].isString() || !request["options"].isString() ||
        !request["timeout"].isInt() || !request["priority"].isInt() ||
        request["timeout"].asInt() != s.timeoutSeconds ||
        request["priority"].asInt() != s.priority) {
        std::abort();
    }
    if (valid_utf8(s.serialNumber) && request["vorn_sn"].asString() != s.serialNumber) {
        std::abort();
    }
    if (valid_utf8(s.command) && request["command"].asString() != s.command) {
        std::abort();
    }
    if (valid_utf8(s.arguments) && request["options"].asString() != s.arguments) {
        std::abort();
    }
    return 0;
}
