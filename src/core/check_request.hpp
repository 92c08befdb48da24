// SPDX-License-Identifier: Apache-2.0
// The check request: the settings checked for UTF-8 and written as the relay's JSON text.
#pragma once

#include "command_line.hpp"

#include <string>
#include <string_view>

// Whether the text is UTF-8 as RFC 3629 has it: no overlong form, no surrogate, nothing
// above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The option ("-G", "-C" or "-A") of the first text setting that is not valid UTF-8, or
// nullptr. The request goes as a WebSocket text message, which must be UTF-8, and JsonCpp's
// quoting would turn other bytes into characters nobody wrote: such a setting is refused.
const char* setting_not_utf8(const CheckSettings& settings);

// The styled JSON text of the check request: vorn_sn, command, options, timeout, priority.
std::string build_request(const CheckSettings& settings);
// The same text made the long way, through a Json::Value and toStyledString: the reference
// that build_request must match byte for byte, and the way for a setting that holds a NUL.
std::string build_styled_request(const CheckSettings& settings);
