// SPDX-License-Identifier: Apache-2.0
// The answer's reading against a model of its rules written here: a small reader of the JSON
// the generator below writes, which knows what a reader that fails part-way leaves behind,
// and the rules for status, code and output on top of it. Generated answers of every shape,
// each read whole and cut off at every position, must read as the model says.
#include "check_core.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Outputs are compared byte for byte, so these three strings must stay identical to what
// read_answer gives. The test also sorts its counts by comparing outputs with kBad and
// kNotConnected.
const std::string kBad = "CHECK_VORN: Bad status returning by ivraxServer";
const std::string kNotConnected = "The VORN is not connected to the WebSocket server";
const std::string kEmptyStdout = "Empty stdout";

// ---- The model's reader ----

struct MValue {
    // Number covers integers and reals alike. Which of the two a value is gets decided from its
    // token by integral_token, not from the kind.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    std::string text; // a number's token, or a string's decoded bytes
    bool infinite = false;
    // An integer token leaves this at 0, so a conversion must test the token before it uses this
    // field.
    double real = 0; // a number that is no integer, or the sign of an infinite one
    // Object members by name, with what the last occurrence of each left.
    struct Member {
        // Held by pointer because MValue is still incomplete here. Copying an MValue therefore
        // shares its members' values instead of duplicating them.
        std::shared_ptr<MValue> value;
        bool lastWhole = false;       // its last value was read to its end
        bool lastNumberWhole = false; // ... and was a JSON number that the text went on after
    };
    // One slot per decoded name: a duplicate writes into the slot of the earlier member, and the
    // flags then describe the later one.
    std::map<std::string, Member> members;
};

// The search for a minus starts at position 1, so a leading sign is allowed: "-12" is an integer,
// while "2.0", "2E+0" and "20e-1" are not.
bool integral_token(const std::string& token) {
    return token.find_first_of(".eE+") == std::string::npos &&
           token.find('-', 1) == std::string::npos;
}

// The full JSON grammar for a number, stricter than ModelReader::number, which also takes "-",
// "01" and "1.". The object reader uses it to decide whether a number in a text that broke off may
// still count.
bool json_number(std::string_view t) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            ++i;
        }
        return i - from;
    };
    if (i < t.size() && t[i] == '-') {
        ++i;
    }
    const std::size_t first = i;
    const std::size_t n = digits();
    // At least one digit, and a leading zero only when it stands alone: "0" passes, "01" does not.
    if (n == 0 || (n > 1 && t[first] == '0')) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    // The token must be used up entirely, so anything left over after a valid number makes it
    // invalid.
    return i == t.size();
}

// The integer a number holds, when it is one within int's range.
std::optional<int> int_value(const MValue& v) {
    // An infinite number has to be turned away first, as no int can stand for it.
    if (v.kind != MValue::Number || v.infinite) {
        return std::nullopt;
    }
    if (integral_token(v.text)) {
        errno = 0;
        const long long n = std::strtoll(v.text.c_str(), nullptr, 10);
        // Two limits are tested: 9223372036854775808 overflows long long and sets ERANGE, while
        // 2147483648 fits there but lies above INT_MAX. Both give no value.
        if (errno == ERANGE || n < INT_MIN || n > INT_MAX) {
            return std::nullopt;
        }
        return static_cast<int>(n);
    }
    // A real counts only when it has no fraction: "2.0" and "20e-1" give 2, "2.5" gives nothing.
    // The range is tested first, since converting a double outside int's range is undefined.
    if (v.real < INT_MIN || v.real > INT_MAX || std::trunc(v.real) != v.real) {
        return std::nullopt;
    }
    return static_cast<int>(v.real);
}

// The conversion to int: null and false 0, true 1, a number within int's range truncated
// toward zero; anything else cannot be converted.
std::optional<int> as_int(const MValue& v) {
    switch (v.kind) {
    case MValue::Null:
        return 0;
    case MValue::Bool:
        return v.boolean ? 1 : 0;
    case MValue::Number:
        if (v.infinite) {
            return std::nullopt;
        }
        if (integral_token(v.text)) {
            return int_value(v);
        }
        // The range test sees the value before truncation, so 2147483647.5 is refused although
        // cutting its fraction would fit, while 3.9 gives 3 and -2.5 gives -2.
        if (v.real < INT_MIN || v.real > INT_MAX) {
            return std::nullopt;
        }
        return static_cast<int>(v.real);
    default:
        return std::nullopt;
    }
}

std::string real_text(double d) {
    if (std::isinf(d)) {
        // An infinite number is written as an exponent beyond double's range, since printf would
        // give "inf".
        return d < 0 ? "-1e+9999" : "1e+9999";
    }
    char buffer[64];
    // 17 significant digits let a double be read back exactly, at the price of visible rounding:
    // 0.1 becomes 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.17g", d);
    std::string s = buffer;
    // "2.0" and "1.5e2" print as "2" and "150", so they get ".0" and become "2.0" and "150.0".
    // 1e308 prints as "1e+308" and is left alone because of its exponent.
    if (s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    return s;
}

// The conversion to text: null "", booleans and numbers as written (an integer of up to 64
// bits in decimal, any other number with 17 significant digits and a ".0" when it would look
// like an integer); arrays and objects cannot be converted.
std::optional<std::string> as_string(const MValue& v) {
    switch (v.kind) {
    case MValue::Null:
        return std::string();
    case MValue::Bool:
        return std::string(v.boolean ? "true" : "false");
    case MValue::String:
        return v.text;
    case MValue::Number: {
        if (v.infinite) {
            return real_text(v.real);
        }
        if (integral_token(v.text)) {
            errno = 0;
            // Signed 64 bits are tried first, then unsigned, then double. The token is printed
            // from its value, so "-0" becomes "0".
            const long long n = std::strtoll(v.text.c_str(), nullptr, 10);
            if (errno != ERANGE) {
                return std::to_string(n);
            }
            errno = 0;
            const unsigned long long u = std::strtoull(v.text.c_str(), nullptr, 10);
            // strtoull accepts a minus and wraps the result, so -9223372036854775809 would come
            // out as a large positive number without this test on the sign.
            if (v.text[0] != '-' && errno != ERANGE) {
                return std::to_string(u);
            }
            // Beyond 64 bits an integer is written as a double: 18446744073709551616 gives
            // 1.8446744073709552e+19.
            return real_text(std::strtod(v.text.c_str(), nullptr));
        }
        return real_text(v.real);
    }
    default:
        return std::nullopt;
    }
}

// Appends the one to four bytes of a code point. 0x20AC falls in the three-byte range and gives E2
// 82 AC; code point 0 adds a real NUL byte, which std::string keeps.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads the generator's JSON as a reader that fills the tree as it goes: an array or object
// value is there from its opening bracket, a member from its colon (null, or the value of an
// earlier member of that name), a scalar only once it was read to its end. A value that
// cannot be read leaves its slot as it was and ends the reading.
class ModelReader {
  public:
    // The text is only viewed, so it must outlive the reader. The flag chooses what a number
    // beyond double's range does: become infinite, or end the reading there.
    ModelReader(std::string_view text, bool overflowIsInfinite)
        : t_(text), overflowIsInfinite_(overflowIsInfinite) {}

    // Whether the whole text was read; root holds what was read either way.
    bool read(MValue& root) { return value(root) ? (skip(), true) : false; }

  private:
    void skip() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
            ++i_;
        }
    }

    bool hex4(unsigned& cp) {
        // The position never passes the end of the text, so this unsigned subtraction cannot wrap.
        if (t_.size() - i_ < 4) {
            return false;
        }
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            cp = cp * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return true;
    }

    // Expects the position on the opening quote and leaves it after the closing one. When the text
    // ends first it returns false and out holds only a part, so callers must drop it.
    bool string(std::string& out) {
        ++i_; // the opening quote
        out.clear();
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') {
                return true;
            }
            // Other bytes are copied as they are, which carries raw UTF-8 through without decoding
            // it.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) {
                return false;
            }
            const char e = t_[i_++];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp)) {
                    return false;
                }
                if (cp >= 0xD800 && cp < 0xDC00) {
                    unsigned low = 0;
                    if (t_.size() - i_ < 2 || t_[i_] != '\\' || t_[i_ + 1] != 'u') {
                        return false;
                    }
                    i_ += 2;
                    if (!hex4(low)) {
                        return false;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: // '"', '\\', '/'
                out += e;
            }
        }
        return false;
    }

    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a word cut short, such as "tru", compares
        // unequal and the position stays where it was.
        if (t_.substr(i_, word.size()) != word) {
            return false;
        }
        i_ += word.size();
        return true;
    }

    // Called on a minus or a digit, which is taken unchecked. The scan is looser than JSON on
    // purpose of the model: what counts as a whole number is settled later by json_number.
    bool number(MValue& slot) {
        const std::size_t start = i_++;
        const auto digits = [this] {
            while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
                ++i_;
            }
        };
        digits();
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            digits();
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) {
                ++i_;
            }
            digits();
        }
        const std::string token(t_.substr(start, i_ - start));
        MValue v;
        v.kind = MValue::Number;
        v.text = token == "-" ? "0" : token; // a lone minus reads as 0
        if (!integral_token(token)) {
            char* end = nullptr;
            errno = 0;
            v.real = std::strtod(token.c_str(), &end);
            // strtod must use the whole token. For a text cut after "2e" it stops at the e, so the
            // number is unreadable, while "2." is accepted as 2.
            if (*end != '\0') {
                return false;
            }
            // Only overflow is special: 1e-999 underflows to 0 and is read as an ordinary number.
            if (std::isinf(v.real)) {
                if (!overflowIsInfinite_) {
                    return false;
                }
                v.infinite = true;
            }
        }
        // The slot changes only here, after each way to fail, so an unreadable number leaves an
        // earlier duplicate's value in place.
        slot = v;
        // Keeps the token as it stood in the text. For -Infinity that is "-", which json_number
        // refuses, even though the value's text was set to "0".
        numberToken_ = t_.substr(start, i_ - start);
        return true;
    }

    bool value(MValue& slot) {
        skip();
        if (i_ >= t_.size()) {
            return false;
        }
        const char c = t_[i_];
        if (c == '{') {
            return object(slot);
        }
        if (c == '[') {
            ++i_;
            // The slot becomes an array at the bracket, so a cut inside it still replaces what an
            // earlier duplicate left.
            slot = MValue{};
            slot.kind = MValue::Array;
            skip();
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
                return true;
            }
            for (;;) {
                // Elements are read only to move on and to notice failure. They are not kept, as
                // no rule looks inside an array.
                MValue element;
                if (!value(element)) {
                    return false;
                }
                skip();
                if (i_ >= t_.size()) {
                    return false;
                }
                if (t_[i_++] == ']') {
                    return true;
                }
            }
        }
        if (c == '"') {
            // Decoded into a local string first, so a string cut short leaves the slot untouched.
            std::string s;
            if (!string(s)) {
                return false;
            }
            slot = MValue{};
            slot.kind = MValue::String;
            slot.text = s;
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            return number(slot);
        }
        for (const auto& [word, kind, b] :
             {std::tuple{"true", MValue::Bool, true}, std::tuple{"false", MValue::Bool, false},
              std::tuple{"null", MValue::Null, false}}) {
            if (literal(word)) {
                slot = MValue{};
                slot.kind = kind;
                slot.boolean = b;
                return true;
            }
        }
        return false; // NaN, Infinity, a literal cut short
    }

    bool object(MValue& slot) {
        ++i_;
        // Clears the slot at the opening brace, so members of an object that stood here before do
        // not mix with the new ones.
        slot = MValue{};
        slot.kind = MValue::Object;
        skip();
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            skip();
            std::string name;
            // A name cut short ends the reading before a member exists for it.
            if (i_ >= t_.size() || t_[i_] != '"' || !string(name)) {
                return false;
            }
            skip();
            if (i_ >= t_.size() || t_[i_] != ':') {
                return false;
            }
            ++i_;
            // The member comes into being once its colon is read. A text ending in "output":
            // therefore has an output that is null, which the rules treat differently from no
            // output at all.
            MValue::Member& m = slot.members[name];
            if (!m.value) {
                m.value = std::make_shared<MValue>();
            }
            // Both flags are set before the failure is acted on. In {"status":0,"status": the slot
            // still holds 0, but the flags say the last value was not read, so the 0 does not
            // count as a state.
            m.lastWhole = value(*m.value);
            // A scalar was read last, so the last number read is this value's.
            m.lastNumberWhole = m.lastWhole && m.value->kind == MValue::Number && i_ < t_.size() &&
                                json_number(numberToken_);
            if (!m.lastWhole) {
                return false;
            }
            skip();
            if (i_ >= t_.size()) {
                return false;
            }
            // In "status":-Infinity the value has been read as 0 and the next byte is I, so the
            // reading fails here, with lastNumberWhole already false.
            const char next = t_[i_++];
            if (next == '}') {
                return true;
            }
            if (next != ',') {
                return false;
            }
        }
    }

    std::string_view t_;
    bool overflowIsInfinite_;
    std::size_t i_ = 0;
    // A view into t_, overwritten by each number read, nested ones included. It is meaningful only
    // right after a scalar number.
    std::string_view numberToken_;
};

// ---- The model's rules ----

CheckAnswer expected_answer(std::string_view text, bool overflowIsInfinite) {
    const CheckAnswer bad{3, kBad};
    MValue root;
    const bool complete = ModelReader(text, overflowIsInfinite).read(root);
    // An empty text leaves the root null and is bad, while a lone "{" is already an object and
    // goes on to the rules below.
    if (root.kind != MValue::Object) {
        return bad;
    }
    const auto find = [&root](const char* name) -> const MValue::Member* {
        const auto it = root.members.find(name);
        return it == root.members.end() ? nullptr : &it->second;
    };
    // A text the reader could not read whole gives a state only from integers read whole.
    const auto whole_int = [complete](const MValue::Member& m) -> std::optional<int> {
        // A complete text gets the loose conversion, so false or 0.5 as status both count as 0. A
        // broken one needs a valid number with more text behind it, because "1" at the cut could
        // have been the start of "12".
        if (complete) {
            return as_int(*m.value);
        }
        if (!m.lastNumberWhole) {
            return std::nullopt;
        }
        return int_value(*m.value);
    };
    const MValue::Member* status = find("status");
    // A missing status starts as -1, which is neither 3 nor 0 and so ends as the bad status.
    std::optional<int> statusValue = -1;
    if (status != nullptr) {
        statusValue = whole_int(*status);
    }
    if (!statusValue) {
        return bad;
    }
    // Decided before return and output are looked at, so unusable values there do not matter when
    // the status is 3.
    if (*statusValue == 3) {
        return CheckAnswer{3, kNotConnected};
    }
    if (*statusValue != 0) {
        return bad;
    }
    const MValue::Member* code = find("return");
    std::optional<int> codeValue = 0;
    if (code != nullptr) {
        codeValue = whole_int(*code);
    } else if (!complete) {
        // A missing return means 0 only in a complete text. In one that broke off it might still
        // have followed, so there is no code to give.
        codeValue = std::nullopt;
    }
    if (!codeValue) {
        return bad;
    }
    const MValue::Member* output = find("output");
    // Unlike the two integers, the output need not have been read whole.
    // {"status":0,"return":2,"output":"a gives code 2 with empty text, since the slot is still
    // null; cut before that colon, it gives code 2 with "Empty stdout".
    const std::optional<std::string> outputText =
        output != nullptr ? as_string(*output->value) : kEmptyStdout;
    if (!outputText) {
        return bad;
    }
    return CheckAnswer{*codeValue, *outputText};
}

// ---- The generator ----

class Generator {
  public:
    // The same seed repeats the same answers only with the same standard library, as the standard
    // does not fix the algorithms of uniform_int_distribution and shuffle.
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::string answer() {
        std::vector<std::pair<std::string, std::string>> members;
        // The three known members are each left out at times, so the rules for missing ones are
        // reached in complete texts too.
        if (chance(85)) {
            members.emplace_back(quoted("status"), status());
        }
        if (chance(80)) {
            members.emplace_back(quoted("return"), any());
        }
        if (chance(80)) {
            members.emplace_back(quoted("output"), any());
        }
        for (int k = pick(0, 3); k > 0; --k) {
            members.emplace_back(name(), any());
        }
        // Duplicates: a later member of the same name, any value.
        for (int k = pick(0, 2); k > 0 && !members.empty(); --k) {
            auto copy =
                members[static_cast<std::size_t>(pick(0, static_cast<int>(members.size()) - 1))];
            copy.second = any();
            members.push_back(copy);
        }
        // The order decides which duplicate wins, so the original may end up after its changed
        // copy. It also varies which members a cut removes.
        std::shuffle(members.begin(), members.end(), rng_);
        std::string text = space() + "{";
        for (std::size_t k = 0; k < members.size(); ++k) {
            // White space may stand around each name, colon and value, so cuts also fall between
            // tokens.
            text += space() + members[k].first + space() + ":" + space() + members[k].second +
                    space() + (k + 1 < members.size() ? "," : "");
        }
        return text + "}" + space();
    }

  private:
    // Both ends are included, so an index into a table of seven entries is drawn from 0 to 6.
    // Adding an entry to a table with a written bound means raising that bound as well.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    std::string space() {
        static const char* const spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
        return spaces[pick(0, 6)];
    }

    // Adds the quotes and escapes nothing, so the caller must pass text that is already valid
    // inside a JSON string.
    std::string quoted(const std::string& s) { return "\"" + s + "\""; }

    // Text with escapes of every kind and characters beyond ASCII, as a JSON string.
    std::string string_literal() {
        // A doubled backslash puts a JSON escape into the text, while the \x pieces put raw UTF-8
        // bytes there. The last piece decodes to quotes around a word, which must neither end the
        // string nor be taken for a member.
        static const char* const pieces[] = {"a",
                                             "OK - all fine",
                                             "CRITICAL",
                                             "|p=1;2;3",
                                             "\\n",
                                             "\\\"",
                                             "\\\\",
                                             "\\/",
                                             "\\t",
                                             "\\b\\f\\r",
                                             "\\u0000",
                                             "\\u00e9",
                                             "\\u20AC",
                                             "\\ud83d\\ude00",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             " ",
                                             "status",
                                             "\\u0022return\\u0022:1"};
        std::string s;
        for (int k = pick(0, 5); k > 0; --k) {
            s += pieces[pick(0, 18)];
        }
        if (chance(5)) {
            s += std::string(static_cast<std::size_t>(pick(100, 400)), 'x');
        }
        return quoted(s);
    }

    std::string name() {
        static const char* const names[] = {"x",   "Status",       "status ",    "RETURN",
                                            "out", "\\u0073tatus", "st\\\"atus", ""};
        if (chance(15)) {
            return quoted(std::string(static_cast<std::size_t>(pick(100, 300)), 'n'));
        }
        return quoted(names[pick(0, 7)]);
    }

    std::string status() {
        // Repeated entries act as weights: 0 is drawn four times in ten and 3 twice, so many
        // answers get past the status to the rules for code and output.
        static const char* const usual[] = {"0", "0", "0", "0", "3", "3", "1", "2", "-1", "42"};
        return chance(70) ? usual[pick(0, 9)] : any();
    }

    // Numbers at and beyond the edges of int, 64 bits and double; special floats.
    static const std::vector<std::string>& number_values() {
        static const std::vector<std::string> values = {"0",
                                                        "1",
                                                        "2",
                                                        "3",
                                                        "7",
                                                        "12",
                                                        "-0",
                                                        "-1",
                                                        "255",
                                                        "256",
                                                        "2147483647",
                                                        "2147483648",
                                                        "-2147483648",
                                                        "-2147483649",
                                                        "4294967296",
                                                        "9223372036854775807",
                                                        "9223372036854775808",
                                                        "-9223372036854775808",
                                                        "-9223372036854775809",
                                                        "18446744073709551615",
                                                        "18446744073709551616",
                                                        "123456789012345678901234567890",
                                                        "2.0",
                                                        "2.5",
                                                        "-2.5",
                                                        "0.0",
                                                        "-0.0",
                                                        "1e0",
                                                        "2E+0",
                                                        "20e-1",
                                                        "3.9",
                                                        "1.5e2",
                                                        "2147483647.0",
                                                        "2147483647.5",
                                                        "2147483648.0",
                                                        "-2147483648.9",
                                                        "-2147483649.0",
                                                        "1e-999",
                                                        "0.1",
                                                        "1e308",
                                                        "1.7976931348623157e308",
                                                        "1e999",
                                                        "-1e999",
                                                        "NaN",
                                                        "Infinity",
                                                        "-Infinity"};
        return values;
    }

    std::string any() {
        // Half of the draws, 5 to 9, give a number. Nesting ends by itself: a value has on average
        // 0.1 x 0.5 x 2 + 0.1 x 0.7 x 2 = 0.24 values inside it, well below one.
        const std::vector<std::string>& numbers = number_values();
        switch (pick(0, 9)) {
        case 0:
            return "null";
        case 1:
            return chance(50) ? "true" : "false";
        case 2:
            return string_literal();
        case 3:
            return chance(50) ? "[]" : "[" + any() + "," + any() + "]";
        case 4:
            return chance(30)
                       ? "{}"
                       : "{" + quoted("status") + ":" + any() + "," + name() + ":" + any() + "}";
        default:
            return numbers[static_cast<std::size_t>(pick(0, static_cast<int>(numbers.size()) - 1))];
        }
    }

    // Each draw advances this one engine, so adding or removing a draw changes the answers that
    // follow.
    std::mt19937_64 rng_;
};

// Fewer answers under the sanitizers, which slow each reading tenfold: known when compiling,
// since the discovered tests do not all receive the sanitizer build's environment.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kAnswers = 300;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kAnswers = 300;
#else
constexpr int kAnswers = 3000;
#endif
#else
constexpr int kAnswers = 3000;
#endif

// Code and output must both agree, since the bad status and the lost connection share code 3 and
// differ only in text.
bool same(const CheckAnswer& a, const CheckAnswer& b) {
    return a.code == b.code && a.output == b.output;
}

// Each text is read once by read_answer and twice by the model, once for either treatment of
// overflowing numbers, and the result must equal one of the two.
TEST(AnswerModel, EveryAnswerAndEveryCutReadsAsTheModelSays) {
    constexpr std::uint64_t kSeed = 0x5eed0021;
    Generator generator(kSeed);
    const int answers = kAnswers;
    std::size_t texts = 0;
    std::size_t brokenStates = 0; // texts cut short that still give the relay's state
    std::size_t brokenBad = 0;    // texts cut short that give the bad status
    for (int k = 0; k < answers; ++k) {
        const std::string whole = generator.answer();
        // Starting one above the size and decrementing in the test visits the whole text first and
        // the empty one last, without an unsigned counter going below zero.
        for (std::size_t length = whole.size() + 1; length-- > 0;) {
            // The view ends at the cut but the buffer goes on, so a reader that ran past its
            // length would meet the rest of the answer.
            const std::string_view text(whole.data(), length);
            const CheckAnswer got = read_answer(text);
            // The reader may take a number beyond double's range as infinite, or stop there.
            const CheckAnswer stops = expected_answer(text, false);
            // The two can differ: with status 0, then "x":1e999, then return 2, stopping at the
            // number loses the return and gives the bad status, while going on gives code 2.
            const CheckAnswer infinite = expected_answer(text, true);
            ++texts;
            // Cuts that report the lost connection are left out of both counts, so brokenStates
            // counts only texts that still give a code and an output.
            if (length < whole.size() && stops.output != kNotConnected) {
                ++(stops.output == kBad ? brokenBad : brokenStates);
            }
            if (!same(got, stops) && !same(got, infinite)) {
                ADD_FAILURE() << "seed " << kSeed << ", answer " << k << ", cut at " << length
                              << " of " << whole.size() << "\ntext: " << std::string(text)
                              << "\nread:     " << got.code << " " << got.output
                              << "\nexpected: " << stops.code << " " << stops.output
                              << (same(stops, infinite)
                                      ? ""
                                      : "\n     or: " + std::to_string(infinite.code) + " " +
                                            infinite.output);
                // The first mismatch ends the test, since its neighbouring cuts would probably
                // fail alike and bury the message.
                return;
            }
        }
    }
    // The generator must reach both sides of the rule for texts cut short.
    std::cout << texts << " texts, of which cut short: " << brokenStates << " give a state, "
              << brokenBad << " the bad status\n";
    // Without these floors a generator that no longer reached one side would still pass. With 3000
    // answers, more than 300 cut texts must give a state and more than 3000 the bad status.
    EXPECT_GT(brokenStates, static_cast<std::size_t>(answers / 10));
    EXPECT_GT(brokenBad, static_cast<std::size_t>(answers));
}

} // namespace
