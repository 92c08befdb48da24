// SPDX-License-Identifier: Apache-2.0
#include "device_table.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <json/json.h>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string quoted(const std::string& key) {
    return "\"" + key + "\"";
}

// Strict JSON (no comments, no trailing text, no duplicate keys), for the table files and
// the requests the simulator receives.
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

bool read_request_string(const Json::Value& request, const char* key, std::string& out) {
    const Json::Value& value = request[key];
    if (!value.isString()) {
        return false;
    }
    out = value.asString();
    return true;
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
    if (!json_values_within(text, kMaxDeviceTableValues)) {
        throw DeviceTableError(origin + ": more than " + std::to_string(kMaxDeviceTableValues) +
                               " JSON values: a table holds at most " +
                               std::to_string(kMaxDeviceTableValues) +
                               " (each device, command and member value counts one)");
    }
    const std::string unknown = first_unknown_member(text);
    if (!unknown.empty()) {
        throw DeviceTableError(origin + ": " + unknown + ": unknown member");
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
        for (char& c : where) {
            if (c == '\n') {
                c = ' ';
            }
        }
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

namespace {

// The writer's text of `value`, each line after the first indented by `indent`: a line break
// in the writer's output is always its own (a string's are escaped).
void write_indented(std::ostream& out, const Json::StreamWriterBuilder& builder,
                    const Json::Value& value, const std::string& indent) {
    const std::string text = Json::writeString(builder, value);
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        out.write(text.data() + from, static_cast<std::streamsize>(at + 1 - from));
        out << indent;
        from = at + 1;
    }
    out.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
}

} // namespace

// The layout of JsonCpp's styled writer, as a JSON value of the whole table would have it,
// but written a command at a time: members in byte order, "commands" before "connected".
void write_device_table(std::ostream& out, const DeviceTable& table) {
    Json::StreamWriterBuilder builder;
    const std::string tab = builder["indentation"].asString();
    const std::string device = tab + tab;
    const std::string member = device + tab;
    const std::string command = member + tab;
    const auto key = [&](const std::string& name) { return Json::writeString(builder, name); };
    out << "{\n" << tab << "\"devices\" : ";
    if (table.empty()) {
        out << "{}\n}\n";
        return;
    }
    out << "\n" << tab << "{\n";
    const char* nextDevice = "";
    for (const auto& [serial, entry] : table) {
        out << nextDevice << device << key(serial) << " : \n" << device << "{\n";
        out << member << "\"commands\" : ";
        if (entry.commands.empty()) {
            out << "{},\n";
        } else {
            out << "\n" << member << "{\n";
            const char* nextCommand = "";
            for (const auto& [name, run] : entry.commands) {
                Json::Value value(Json::objectValue);
                value["return"] = run.code;
                value["output"] = run.output;
                if (run.delayMs != 0) {
                    value["delay_ms"] = run.delayMs;
                }
                out << nextCommand << command << key(name) << " : \n" << command;
                write_indented(out, builder, value, command);
                nextCommand = ",\n";
            }
            out << "\n" << member << "},\n";
        }
        out << member << "\"connected\" : " << (entry.connected ? "true" : "false") << "\n"
            << device << "}";
        nextDevice = ",\n";
    }
    out << "\n" << tab << "}\n}\n";
}

std::string format_device_table(const DeviceTable& table) {
    std::ostringstream out;
    write_device_table(out, table);
    return out.str();
}

namespace {

// An answer without a run on the device: not connected (status 3, no output) or refused
// (any other status, with a reason).
RelayReply failed(RelayReply reply, int status, const std::string& reason) {
    reply.status = status;
    reply.code = 3;
    reply.delayMs = 0;
    Json::Value answer(Json::objectValue);
    answer["status"] = status;
    if (!reason.empty()) {
        answer["output"] = reason;
    }
    reply.text = compact(answer);
    return reply;
}

} // namespace

RelayReply answer_request(const DeviceTable& table, const std::string& requestText) {
    RelayReply reply;
    reply.serialNumber = "-";
    reply.command = "-";

    Json::Value request;
    std::string errors;
    std::string options;
    const bool parsed = parse_strict(requestText, request, errors);
    const bool wellFormed = parsed && request.isObject() && request.size() == 5 &&
                            read_request_string(request, "vorn_sn", reply.serialNumber) &&
                            read_request_string(request, "command", reply.command) &&
                            read_request_string(request, "options", options) &&
                            request["timeout"].isInt() && request["priority"].isInt();
    if (!wellFormed) {
        return failed(reply, 1, "relay: malformed check request");
    }

    const auto device = table.find(reply.serialNumber);
    if (device == table.end() || !device->second.connected) {
        return failed(reply, 3, "");
    }
    const auto command = device->second.commands.find(reply.command);
    if (command == device->second.commands.end()) {
        return failed(reply, 1, "relay: unknown command " + reply.command);
    }
    const DeviceCommand& run = command->second;
    reply.status = 0;
    reply.code = run.code;
    reply.delayMs = run.delayMs;
    // A device that takes longer than the request allows is cut off: no answer comes.
    const long long allowedMs = static_cast<long long>(request["timeout"].asInt()) * 1000;
    reply.answer = run.delayMs <= allowedMs;
    Json::Value answer(Json::objectValue);
    answer["status"] = 0;
    answer["return"] = run.code;
    answer["output"] = run.output;
    reply.text = compact(answer);
    return reply;
}

RelayReply busy_reply(const RelayReply& request, BusyFor whose) {
    return failed(request, 1,
                  whose == BusyFor::client
                      ? "relay: busy, too many answers pending for this connection"
                      : "relay: busy, too many answers pending");
}

// Counted without building any value: the top level, each member's value (one per colon)
// and each array item (one for the opening bracket of an array that is not empty, one per
// comma in an array). For text that is not JSON, which the JSON reader refuses afterwards,
// a count all the same.
bool json_values_within(const std::string& text, std::size_t most) {
    std::size_t values = 1;
    std::vector<bool> inArray; // per open bracket or brace: true for an array
    bool inString = false;
    for (std::size_t i = 0; i < text.size() && values <= most; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '{':
            inArray.push_back(false);
            break;
        case '[': {
            inArray.push_back(true);
            const std::size_t next = text.find_first_not_of(" \t\n\r", i + 1);
            if (next == std::string::npos || text[next] != ']') {
                ++values;
            }
            break;
        }
        case '}':
        case ']':
            if (!inArray.empty()) {
                inArray.pop_back();
            }
            break;
        case ':':
            ++values;
            break;
        case ',':
            if (!inArray.empty() && inArray.back()) {
                ++values;
            }
            break;
        default:
            break;
        }
    }
    return values <= most;
}

std::string first_unknown_member(const std::string& text) {
    // The table's objects that have fixed members stand at depths 1 (the top level), 3 (a
    // device) and 5 (a command); deeper objects are no table's, and the JSON reader or the
    // check of the values refuses them. Only the names that opened the first levels are kept.
    constexpr std::size_t kLevels = 5;
    struct Level {
        bool array = false;
        bool plainName = false; // the member name that opened it has no escape
        std::string_view name;  // that name, as written
    };
    Level levels[kLevels];
    std::size_t depth = 0;
    bool plainPath = true; // every level is an object opened by a plain name
    std::string_view pending;
    bool pendingPlain = false;
    const std::string_view all(text);
    const auto openedBy = [&](std::size_t level, const char* name) {
        return levels[level].plainName && levels[level].name == name;
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        const char c = all[i];
        if (c == '"') {
            std::size_t end = i + 1;
            bool plain = true;
            while (end < all.size() && all[end] != '"') {
                if (all[end] == '\\') {
                    plain = false;
                    ++end;
                }
                ++end;
            }
            const std::string_view name = all.substr(i + 1, std::min(end, all.size()) - i - 1);
            i = end;
            const std::size_t next = all.find_first_not_of(" \t\n\r", end + 1);
            if (next == std::string_view::npos || all[next] != ':' || depth == 0 ||
                depth > kLevels || levels[depth - 1].array) {
                continue;
            }
            pending = name;
            pendingPlain = plain;
            if (!plain || !plainPath) {
                continue;
            }
            const std::string member = "[\"" + std::string(name) + "\"]";
            if (depth == 1 && name != "devices") {
                return "top level" + member;
            }
            if (depth == 3 && openedBy(1, "devices") && name != "connected" && name != "commands") {
                return "devices[\"" + std::string(levels[2].name) + "\"]" + member;
            }
            if (depth == 5 && openedBy(1, "devices") && openedBy(3, "commands") &&
                name != "return" && name != "output" && name != "delay_ms") {
                return "devices[\"" + std::string(levels[2].name) + "\"].commands[\"" +
                       std::string(levels[4].name) + "\"]" + member;
            }
        } else if (c == '{' || c == '[') {
            if (depth < kLevels) {
                levels[depth] = Level{c == '[', pendingPlain, pending};
            }
            ++depth;
            pending = {};
            pendingPlain = false;
        } else if (c == '}' || c == ']') {
            if (depth > 0) {
                --depth;
            }
        } else if (c == ',') {
            pending = {};
            pendingPlain = false;
        } else {
            continue;
        }
        plainPath = true;
        for (std::size_t level = 0; level < std::min(depth, kLevels); ++level) {
            // The top level is opened by no name.
            plainPath =
                plainPath && !levels[level].array && (level == 0 || levels[level].plainName);
        }
    }
    return {};
}

std::string escape_log_field(const std::string& text, bool lastField) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if ((byte > 0x20 && byte < 0x7f) || (lastField && byte == 0x20)) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}
