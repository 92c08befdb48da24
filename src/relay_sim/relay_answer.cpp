// SPDX-License-Identifier: Apache-2.0
// Answers to check requests.
#include "relay_answer.hpp"

#include "strict_json.hpp"

#include <json/json.h>

namespace {

// The empty indentation keeps the writer from adding line breaks or blanks between members, so
// each answer is one compact line of JSON.
std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// `out` is left alone unless the member is a string. A missing member reads as null through the
// const reference, so it fails the same way as one of the wrong type.
bool read_request_string(const Json::Value& request, const char* key, std::string& out) {
    const Json::Value& value = request[key];
    if (!value.isString()) {
        return false;
    }
    out = value.asString();
    return true;
}

// An answer without a run on the device: not connected (status 3, no output) or refused
// (any other status, with a reason).
RelayReply failed(RelayReply reply, int status, const std::string& reason) {
    // `reply` is a copy that keeps its serial number and command. Code 3 stays in the reply: the
    // JSON built here has no "return".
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
    // The dashes remain for whatever a malformed request did not yield.
    reply.serialNumber = "-";
    reply.command = "-";

    Json::Value request;
    std::string errors;
    std::string options;
    const bool parsed = parse_strict(requestText, request, errors);
    // The checks run in order and stop at the first failure. Five members in all, with five
    // different names found, leave no room for an unknown one.
    const bool wellFormed = parsed && request.isObject() && request.size() == 5 &&
                            read_request_string(request, "vorn_sn", reply.serialNumber) &&
                            read_request_string(request, "command", reply.command) &&
                            read_request_string(request, "options", options) &&
                            request["timeout"].isInt() && request["priority"].isInt();
    if (!wellFormed) {
        return failed(reply, 1, "relay: malformed check request");
    }

    const auto device = table.find(reply.serialNumber);
    // An unknown serial number and a disconnected device get the same answer.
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
    // With a delay of 3000 ms, a timeout of 3 is still answered and 2 is not. The product is
    // widened first because a large timeout times 1000 would overflow an int.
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
                  whose == BusyFor::Client
                      ? "relay: busy, too many answers pending for this connection"
                      : "relay: busy, too many answers pending");
}
