// SPDX-License-Identifier: Apache-2.0
// --list: the table as JSON text, never held whole, neither as text nor as a JSON value.
#include "table_list.hpp"

#include <json/json.h>
#include <ostream>
#include <sstream>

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

// The layout of JsonCpp's styled writer (StreamWriterBuilder's defaults), byte for byte as
// its text of one Json::Value of the whole table, but written a command at a time: members
// in byte order, "commands" before "connected"; each name and each command's value is the
// writer's own text. The writer cannot take the whole table: that value is a second copy of
// the table in JsonCpp's far larger form. Listing 99998 tiny devices (the value limit)
// through one Json::Value peaked at 69 MiB, past the 64 MiB the README states for a table
// at the limits; written this way, at 38 MiB, what reading the table costs. For the other
// tables at the limits (33332 commands, a serial number or an output of 8 MiB) either way
// peaked at 36 to 53 MiB (/usr/bin/time -v, the default build).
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
