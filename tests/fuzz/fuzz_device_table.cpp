// Any bytes as a device table file: a table or a DeviceTableError naming the file, never
// another exception or a crash; a table read from UTF-8 text (as JSON text is) lists and
// reads back the same.
#include "device_table.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Well-formed UTF-8, shortest forms, no surrogates.
bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t n = 0; // bytes in this sequence; 0: not a lead byte
        if (lead < 0x80) {
            n = 1;
        } else if ((lead >> 5) == 6) {
            n = 2;
        } else if ((lead >> 4) == 14) {
            n = 3;
        } else if ((lead >> 3) == 30) {
            n = 4;
        }
        if (n == 0 || i + n > text.size()) {
            return false;
        }
        unsigned long cp = n == 1 ? lead : lead & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3f);
        }
        static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    DeviceTable table;
    try {
        table = parse_device_table(text, "fuzz.json");
    } catch (const DeviceTableError& e) {
        if (std::string(e.what()).rfind("fuzz.json: ", 0) != 0) {
            std::abort();
        }
        return 0;
    }
    if (!valid_utf8(text)) {
        return 0;
    }
    const std::string listed = format_device_table(table);
    if (format_device_table(parse_device_table(listed, "listed")) != listed) {
        std::abort();
    }
    return 0;
}
