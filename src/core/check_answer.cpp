// SPDX-License-Identifier: Apache-2.0
#include "check_answer.hpp"
#include "check_texts.hpp"
#include "json_scan.hpp"

#include <exception>
#include <json/json.h>
#include <optional>

namespace {

// JsonCpp 1.9.5 (Debian 12) refuses a number beyond double's range; from 1.9.6 (Debian 13) on,
// it reads one as an infinity, which no conversion to int takes.
constexpr bool kJsonCppRefusesHugeNumbers = JSONCPP_VERSION_HEXA < 0x01090600;

// What JsonCpp's reader takes beyond RFC 8259, and the values it refuses.
json_scan::Grammar answer_grammar() {
    json_scan::Grammar grammar;
    grammar.comments = true;
    grammar.rawControls = true;
    grammar.refuseHugeNumbers = kJsonCppRefusesHugeNumbers;
    // JsonCpp takes the escape after a high surrogate as its second half, whatever it holds.
    grammar.refuseLoneHighSurrogates = true;
    return grammar;
}

// The last occurrence of a member.
struct Found {
    bool seen = false;
    json_scan::Member member;
};

// JsonCpp's value of a member whose value ended, read from the value's own text. Nothing for
// an array or an object, which no conversion of the answer's takes, and for a number beyond
// kMaxNumberBytes.
std::optional<Json::Value> value_of(std::string_view text, const json_scan::Member& member) {
    if (member.kind == json_scan::Kind::Array || member.kind == json_scan::Kind::Object ||
        member.valueEnd == json_scan::kNone) {
        return std::nullopt;
    }
    const std::size_t length = member.valueEnd - member.valueBegin;
    if (member.kind == json_scan::Kind::Number && length > kMaxNumberBytes) {
        return std::nullopt;
    }
    Json::Value value;
    Json::Reader reader;
    const char* begin = text.data() + member.valueBegin;
    if (!reader.parse(begin, begin + length, value, false)) {
        return std::nullopt;
    }
    return value;
}

CheckAnswer read_status_zero(std::string_view text, bool complete, const Found& code,
                             const Found& output) {
    CheckAnswer bad{3, check_texts::kBadStatus};
    CheckAnswer answer;
    answer.code = 0;
    if (code.seen) {
        const std::optional<Json::Value> value =
            code.member.counts ? value_of(text, code.member) : std::nullopt;
        // A code that the text may have cut short, or that JsonCpp had to make up ("-" as 0),
        // is no code: an answer with a break place needs one read whole.
        if (!value || (!complete && !value->isInt())) {
            return bad;
        }
        answer.code = value->asInt();
    } else if (!complete) {
        return bad;
    }
    answer.output = check_texts::kEmptyStdout;
    const bool stringEnded =
        output.member.kind == json_scan::Kind::String && output.member.valueEnd != json_scan::kNone;
    if (output.seen && (output.member.counts || stringEnded)) {
        const std::optional<Json::Value> value = value_of(text, output.member);
        if (!value) {
            return bad;
        }
        answer.output = value->asString();
    }
    return answer;
}

} // namespace

CheckAnswer read_answer(std::string_view text) {
    CheckAnswer bad{3, check_texts::kBadStatus};
    Found status;
    Found code;
    Found output;
    const json_scan::Scan scan =
        json_scan::scan(text, answer_grammar(), [&](const json_scan::Member& member) {
            const std::string_view name =
                text.substr(member.nameBegin, member.nameEnd - member.nameBegin);
            if (json_scan::string_is(name, "status")) {
                status = Found{true, member};
            } else if (json_scan::string_is(name, "return")) {
                code = Found{true, member};
            } else if (json_scan::string_is(name, "output")) {
                output = Found{true, member};
            }
        });
    if (!status.seen || !status.member.counts) {
        return bad;
    }
    try {
        const std::optional<Json::Value> value = value_of(text, status.member);
        if (!value) {
            return bad;
        }
        const int statusCode = value->asInt();
        if (statusCode == 3) {
            return CheckAnswer{3, check_texts::kNotConnected};
        }
        if (statusCode != 0) {
            return bad;
        }
        return read_status_zero(text, scan.breakPlace == json_scan::kNone, code, output);
    } catch (const std::exception&) {
        // JsonCpp's conversions throw for what they cannot convert (a string as an int, a
        // number beyond int's range).
        return bad;
    }
}
