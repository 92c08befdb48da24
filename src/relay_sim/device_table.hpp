// SPDX-License-Identifier: Apache-2.0
// The relay simulator's device table and the way it answers a check request. No network
// here: vorn-relay-sim feeds it the requests it receives.
#pragma once

#include <cstddef>
#include <iosfwd>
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

// Reads a table from JSON text; `origin` names the source in error messages.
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

// Whether JSON text holds at most `most` values, each counted as kMaxDeviceTableValues counts
// them; the text is only scanned, never read into values.
bool json_values_within(const std::string& text, std::size_t most);

// The place of the first member, in the text's order, that no table has where it stands
// ("top level[\"x\"]", "devices[\"S\"][\"comands\"]"), or an empty text. Found by a scan of
// the text, so that a table with an unknown member is refused before the JSON reader builds
// anything of it. Names written with escapes, and members under an array, are left to the
// check of the values read.
std::string first_unknown_member(const std::string& text);

// Reads a regular file of at most kMaxDeviceTableBytes and kMaxDeviceTableValues; anything
// else (a FIFO, a device, a folder, a larger file) is refused at once with the reason.
DeviceTable load_device_table(const std::string& path);

// The table as JSON text in the file format, for --list: written a command at a time, so
// that neither the text of the whole table nor a JSON value of it is ever held.
void write_device_table(std::ostream& out, const DeviceTable& table);
std::string format_device_table(const DeviceTable& table);

struct RelayReply {
    bool answer = true;       // false: the device does not finish within the request's timeout
    int delayMs = 0;          // when to answer, counted from the request
    std::string text;         // the check answer (compact JSON)
    int status = 0;           // for the log line
    int code = 0;             // for the log line
    std::string serialNumber; // from the request, for the log line ("-" when unreadable)
    std::string command;      // likewise
};

// What a relay answers to one check request text.
RelayReply answer_request(const DeviceTable& table, const std::string& requestText);

// Whose slots for delayed answers are all taken: every client's, or the requesting
// client's own share.
enum class BusyFor { everyone, client };

// The answer, at once, to a request whose delayed answer cannot be taken on: status 1.
RelayReply busy_reply(const RelayReply& request, BusyFor whose = BusyFor::everyone);

// A value from a client as it goes into a log line: printable ASCII stays as it is, but for
// backslash, line ends and tab (\\, \n, \r, \t); every other byte becomes \xHH, space too
// unless the value ends the line (`lastField`), where a space cannot pass for a field break.
// A client cannot break the line, forge another one or send escape sequences to a terminal.
std::string escape_log_field(const std::string& text, bool lastField = false);
