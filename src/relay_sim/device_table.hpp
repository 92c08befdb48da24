// SPDX-License-Identifier: Apache-2.0
// The relay simulator's device table: the built-in one, and one read from a file. No network
// here, nor in the rest of the table's room (its answers, its listing, the scan of its text).
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

struct DeviceCommand {
    int code = 0;       // the check's state code, sent as "return"
    std::string output; // sent as "output"; may hold perfdata after '|' and several lines
    int delayMs = 0;    // time the device takes to run the command
};

struct Device {
    bool connected = true;
    std::map<std::string, DeviceCommand> commands;
};

using DeviceTable = std::map<std::string, Device>;

// A device table file that cannot be used; what() names the file and the place.
class DeviceTableError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The built-in table: a connected demo device with a command per state, perfdata, a
// multi-line output and a slow command, and a known device that is not connected.
DeviceTable default_device_table();

// Reads a table from JSON text; `origin` names the source in error messages. The text is
// held to JSON's own grammar (RFC 8259), stricter than the JSON reader's strict mode: a text
// that breaks it is refused as not valid JSON, with the line and column of the first byte
// where it stops being JSON. Among such texts are a string that holds a raw control byte (a
// tab, a line end, or 0x01, which JSON writes as \t, \n and \u0001) and numbers in forms
// JSON has not ("01", "-", "1."), all of which JsonCpp's strict mode would take.
DeviceTable parse_device_table(const std::string& text, const std::string& origin);

// The largest device table file read; a table of thousands of devices is well under it.
constexpr std::size_t kMaxDeviceTableBytes = std::size_t{8} * 1024 * 1024;

// The most JSON values a table may hold: the top level, every member's value and every
// array item count one each. What the JSON reader and the table cost in memory follows the
// number of values far more than the bytes: 8 MiB of tiny devices ("ab":{}) are 900000
// values, which cost the JSON reader over 300 MB. 100000 values are about 20000 commands,
// or 5000 devices of a few commands each, and keep a table at both limits within the 64 MiB
// that the README states. Counted by a scan of the text before the JSON reader builds
// anything, so that a file past it costs no more than its text.
constexpr std::size_t kMaxDeviceTableValues = 100000;

// Reads a regular file of at most kMaxDeviceTableBytes and kMaxDeviceTableValues; anything
// else (a FIFO, a device, a folder, a larger file) is refused at once with the reason.
DeviceTable load_device_table(const std::string& path);
