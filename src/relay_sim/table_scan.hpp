// SPDX-License-Identifier: Apache-2.0
// The scan of a device table's text before its JSON is read: one walk of the JSON scan
// (src/json) in JSON's strict grammar, so that a text past the value limit, with a member no
// table has, or not JSON at all is refused at the cost of its text alone.
#pragma once

#include <cstddef>
#include <string>

// What the scan finds before the place where the text stops being JSON, if it does: for a
// text that is not JSON the count and the member are those of the text up to that place,
// and the table is refused all the same (for its values, its member, or as not JSON).
struct TableTextScan {
    // The values, counted as kMaxDeviceTableValues counts them: the top level, every
    // member's value and every array item, one each.
    std::size_t values = 0;
    // The place of the first member that no table has where it stands, or empty.
    std::string unknownMember;
    // Where and why the text stops being JSON ("Line 2, Column 8: unexpected ','"), or empty
    // for a JSON text.
    std::string notJson;
};

TableTextScan scan_table_text(const std::string& text);

// Whether JSON text holds at most `most` values, each counted as kMaxDeviceTableValues counts
// them; the text is only scanned, never read into values.
bool json_values_within(const std::string& text, std::size_t most);

// The place of the first member, in the text's order, that no table has where it stands
// ("top level[\"x\"]", "devices[\"S\"][\"comands\"]"), or an empty text. Names written with
// escapes, and members under an array, are left to the check of the values read.
std::string first_unknown_member(const std::string& text);
