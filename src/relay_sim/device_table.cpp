// SPDX-License-Identifier: Apache-2.0
// Reading a device table from JSON text or a file, and the built-in one.
#include "device_table.hpp"

#include "log_field.hpp"
#include "strict_json.hpp"
#include "table_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <json/json.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A serial number, command or member name as an error names its place: an excerpt, escaped
// (a name of megabytes, or one with a line end or an escape sequence, stays one short line).
std::string quoted(const std::string& key) {
    return "\"" + log_excerpt(key, true) + "\"";
}

// JsonCpp's error text with its line breaks as blanks and the names it quotes ("Duplicate key:
// 'NAME'") as excerpts, everything escaped: the name is the table's, of any length and bytes.
std::string reader_errors(const std::string& errors) {
    static const std::string kDuplicate = "Duplicate key: '";
    const auto plain = [](std::string text) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        return escape_log_field(text, true);
    };
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = errors.find(kDuplicate); at != std::string::npos;
         at = errors.find(kDuplicate, from)) {
        const std::size_t name = at + kDuplicate.size();
        // The name ends where the next error starts, or at the last quote of the text.
        std::size_t end = errors.find("'\n* Line ", name);
        if (end == std::string::npos) {
            end = errors.rfind('\'');
        }
        if (end == std::string::npos || end < name) {
            break;
        }
        out += plain(errors.substr(from, name - from)) +
               log_excerpt(errors.substr(name, end - name), true);
        from = end;
    }
    return out + plain(errors.substr(from));
}

[[noreturn]] void fail(const std::string& origin, const std::string& place,
                       const std::string& what) {
    throw DeviceTableError(origin + ": " + place + ": " + what);
}

void reject_unknown_members(const Json::Value& object, const std::set<std::string>& known,
                            const std::string& origin, const std::string& place) {
    for (const std::string& name : object.getMemberNames()) {
        if (known.count(name) == 0) {
            fail(origin, place + "[" + quoted(name) + "]", "unknown member");
        }
    }
}

DeviceCommand read_command(const Json::Value& value, const std::string& origin,
                           const std::string& place) {
    if (!value.isObject()) {
        fail(origin, place, "expected an object with \"return\" and \"output\"");
    }
    reject_unknown_members(value, {"return", "output", "delay_ms"}, origin, place);
    DeviceCommand command;
    const Json::Value& code = value["return"];
    if (!code.isInt()) {
        fail(origin, place + ".return", "expected an integer state code");
    }
    command.code = code.asInt();
    const Json::Value& output = value["output"];
    if (!output.isString()) {
        fail(origin, place + ".output", "expected a string");
    }
    command.output = output.asString();
    if (value.isMember("delay_ms")) {
        const Json::Value& delay = value["delay_ms"];
        if (!delay.isInt() || delay.asInt() < 0) {
            fail(origin, place + ".delay_ms", "expected a whole number of milliseconds >= 0");
        }
        command.delayMs = delay.asInt();
    }
    return command;
}

Device read_device(const Json::Value& value, const std::string& origin, const std::string& place) {
    if (!value.isObject()) {
        fail(origin, place, "expected an object");
    }
    reject_unknown_members(value, {"connected", "commands"}, origin, place);
    Device device;
    if (value.isMember("connected")) {
        if (!value["connected"].isBool()) {
            fail(origin, place + ".connected", "expected true or false");
        }
        device.connected = value["connected"].asBool();
    }
    if (value.isMember("commands")) {
        const Json::Value& commands = value["commands"];
        if (!commands.isObject()) {
            fail(origin, place + ".commands", "expected an object of commands");
        }
        for (const std::string& name : commands.getMemberNames()) {
            device.commands[name] =
                read_command(commands[name], origin, place + ".commands[" + quoted(name) + "]");
        }
    }
    return device;
}

} // namespace

DeviceTable default_device_table() {
    DeviceTable table;
    Device& demo = table["VRN-DEMO-0001"];
    demo.commands["check_ok"] = {0, "OK - all services running\n", 0};
    demo.commands["check_disk"] = {1, "WARNING - /data is 91% full|data=91%;85;95;0;100\n", 0};
    demo.commands["check_temp"] = {2, "CRITICAL - board temperature 84 C|temp=84;70;80\n", 0};
    demo.commands["check_battery"] = {3, "UNKNOWN - battery gauge does not answer\n", 0};
    demo.commands["check_load"] = {0,
                                   "OK - load average 0.42, 0.37, 0.30|load1=0.42;4;8;0 "
                                   "load5=0.37;4;8;0 load15=0.30;4;8;0\n"
                                   "cpu0: 12%\n"
                                   "cpu1: 9%\n",
                                   0};
    demo.commands["check_slow"] = {0, "OK - slow probe finished\n", 3000};
    Device& offline = table["VRN-OFFLINE-0002"];
    offline.connected = false;
    offline.commands["check_ok"] = {0, "OK - all services running\n", 0};
    return table;
}

DeviceTable parse_device_table(const std::string& text, const std::string& origin) {
    // One scan of the text before the JSON reader builds anything of it: what it refuses
    // costs no more than the text. The JSON reader reads only JSON texts within the value
    // limit; it still refuses what the grammar allows (a number or string at the top level,
    // a name twice in an object, a lone \ud800, nesting past its limit), in its own words.
    const TableTextScan scanned = scan_table_text(text);
    if (scanned.values > kMaxDeviceTableValues) {
        throw DeviceTableError(origin + ": more than " + std::to_string(kMaxDeviceTableValues) +
                               " JSON values: a table holds at most " +
                               std::to_string(kMaxDeviceTableValues) +
                               " (each device, command and member value counts one)");
    }
    if (!scanned.unknownMember.empty()) {
        throw DeviceTableError(origin + ": " + scanned.unknownMember + ": unknown member");
    }
    if (!scanned.notJson.empty()) {
        throw DeviceTableError(origin + ": not valid JSON: " + scanned.notJson);
    }
    Json::Value root;
    std::string errors;
    if (!parse_strict(text, root, errors)) {
        // JsonCpp's own text: "* Line L, Column C\n  what\n"
        std::string where = errors;
        if (where.rfind("* ", 0) == 0) {
            where.erase(0, 2);
        }
        while (!where.empty() && (where.back() == '\n' || where.back() == ' ')) {
            where.pop_back();
        }
        where = reader_errors(where);
        throw DeviceTableError(origin + ": not valid JSON: " + where);
    }
    if (!root.isObject()) {
        fail(origin, "top level", "expected an object with \"devices\"");
    }
    reject_unknown_members(root, {"devices"}, origin, "top level");
    const Json::Value& devices = root["devices"];
    if (!devices.isObject()) {
        fail(origin, "devices", "expected an object of devices by serial number");
    }
    DeviceTable table;
    for (const std::string& serial : devices.getMemberNames()) {
        if (serial.empty()) {
            fail(origin, "devices", "empty serial number");
        }
        table[serial] = read_device(devices[serial], origin, "devices[" + quoted(serial) + "]");
    }
    return table;
}

DeviceTable load_device_table(const std::string& path) {
    // O_NONBLOCK: a FIFO must not hold the start up; only a regular file is read at all.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw DeviceTableError(path + ": cannot be read: " + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info = {};
    if (fstat(fd, &info) != 0) {
        throw DeviceTableError(path + ": cannot be read: " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw DeviceTableError(path + ": cannot be read: not a regular file");
    }
    const std::string tooLarge = path + ": cannot be read: larger than " +
                                 std::to_string(kMaxDeviceTableBytes / (std::size_t{1024} * 1024)) +
                                 " MiB";
    if (info.st_size > static_cast<off_t>(kMaxDeviceTableBytes)) {
        throw DeviceTableError(tooLarge);
    }
    // Room for the size fstat saw and one byte more, which shows a file that grew since; it
    // may grow while it is read, so the room grows with it, but never past the limit.
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used > kMaxDeviceTableBytes) {
                break;
            }
            text.resize(std::min(2 * used, kMaxDeviceTableBytes + 1));
        }
        const ssize_t n = read(fd, &text[used], text.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw DeviceTableError(path + ": cannot be read: " + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    if (used > kMaxDeviceTableBytes) {
        throw DeviceTableError(tooLarge);
    }
    text.resize(used);
    return parse_device_table(text, path);
}
