// SPDX-License-Identifier: Apache-2.0
// Any bytes as a device table file: a table or a DeviceTableError naming the file, never
// another exception or a crash; a table read from UTF-8 text (as JSON text is) lists and
// reads back the same.
#include "device_table.hpp"
#include "table_list.hpp"
#include "utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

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
