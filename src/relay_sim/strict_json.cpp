// SPDX-License-Identifier: Apache-2.0
// JsonCpp's strict reading, its exception for deep nesting turned into an error text.
#include "strict_json.hpp"

#include <exception>
#include <memory>

bool parse_strict(const std::string& text, Json::Value& value, std::string& errors) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const std::exception& e) {
        // JsonCpp throws for nesting past its stack limit ("Exceeded stackLimit ...").
        errors = e.what();
        return false;
    }
}
