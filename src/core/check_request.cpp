// SPDX-License-Identifier: Apache-2.0
// The check request: the settings checked for UTF-8 and written as the relay's JSON text.
#include "check_request.hpp"

#include <cstddef>
#include <json/json.h>

bool is_valid_utf8(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The length of the sequence and the range of its second byte, which rules out the
        // overlong forms, the surrogates and what lies above U+10FFFF; the others are
        // 0x80..0xBF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

const char* setting_not_utf8(const CheckSettings& settings) {
    if (!is_valid_utf8(settings.serialNumber)) {
        return "-G";
    }
    if (!is_valid_utf8(settings.command)) {
        return "-C";
    }
    if (!is_valid_utf8(settings.arguments)) {
        return "-A";
    }
    return nullptr;
}

std::string build_styled_request(const CheckSettings& settings) {
    Json::Value request;
    request["vorn_sn"] = settings.serialNumber;
    request["command"] = settings.command;
    request["options"] = settings.arguments;
    request["timeout"] = settings.timeoutSeconds;
    request["priority"] = settings.priority;
    return request.toStyledString();
}

std::string build_request(const CheckSettings& settings) {
    const auto hasNul = [](const std::string& text) {
        return text.find('\0') != std::string::npos;
    };
    if (hasNul(settings.serialNumber) || hasNul(settings.command) || hasNul(settings.arguments)) {
        return build_styled_request(settings); // JsonCpp's quoting stops at a NUL
    }
    // toStyledString's layout for an object of five scalars, members in name order, with
    // JsonCpp's own quoting: the same bytes for a sixth of the work (no settings object,
    // no stream, no tree).
    std::string text = "{\n\t\"command\" : ";
    text += Json::valueToQuotedString(settings.command.c_str());
    text += ",\n\t\"options\" : ";
    text += Json::valueToQuotedString(settings.arguments.c_str());
    text += ",\n\t\"priority\" : ";
    text += std::to_string(settings.priority);
    text += ",\n\t\"timeout\" : ";
    text += std::to_string(settings.timeoutSeconds);
    text += ",\n\t\"vorn_sn\" : ";
    text += Json::valueToQuotedString(settings.serialNumber.c_str());
    text += "\n}\n";
    return text;
}
