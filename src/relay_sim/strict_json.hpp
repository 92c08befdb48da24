// SPDX-License-Identifier: Apache-2.0
// The JSON reader as the simulator uses it, for table files and requests alike: JsonCpp in
// its strict mode (no comments, no trailing text, no duplicate keys, an object or array at
// the top), with its own error text.
#pragma once

#include <json/json.h>
#include <string>

// False, with JsonCpp's message in `errors`, for a text it refuses, nesting past its limit
// included (which JsonCpp throws for).
bool parse_strict(const std::string& text, Json::Value& value, std::string& errors);
