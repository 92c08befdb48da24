// Any words as a command line: never a crash; when the settings are complete, the request
// built from them parses back to exactly the five members with the settings' values.
#include "check_core.hpp"

#include <cstdint>
#include <cstdlib>
#include <json/json.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The JSON writer
// replaces what is not, so only such texts can come back unchanged.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (t & 0x3F);
        }
        const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

} // namespace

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
