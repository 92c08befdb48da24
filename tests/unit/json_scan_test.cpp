// SPDX-License-Identifier: Apache-2.0
// The JSON scan against tables written by hand: where a text stops being JSON, and what it
// says of the top-level members before that place.
#include "json_scan.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using json_scan::kNone;

// A member as the tables write it: its name's text, where its value ends, whether it counts.
struct Seen {
    // As it stands in the text, with its quotes and with escapes undecoded.
    std::string name;
    // Offset just past the value, or kNone if the text breaks before the value is known to be
    // complete.
    std::size_t valueEnd;
    // True once a comma or the closing brace has followed the value. In {"a":0x2} the 0 ends at 6,
    // but the x follows it, so the member is seen and does not count.
    bool counts;
    bool operator==(const Seen& o) const {
        return name == o.name && valueEnd == o.valueEnd && counts == o.counts;
    }
};

// Lets GoogleTest print a member in words when two lists differ; without it a failure would show
// the bytes of the struct. It is found because it stands in the same namespace as Seen.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{" << s.name << ", " << static_cast<long long>(s.valueEnd) << ", " << s.counts
               << "}";
}

struct ScanCase {
    const char* name;
    std::string text;
    // Offset of the first character at which the text can no longer be JSON, the text's length if
    // it stops too early, or kNone if it is complete.
    std::size_t breakPlace;
    std::vector<Seen> members;
};

// The grammar the ScanCase rows were counted under. It is wider than JSON for comments and raw
// control characters, yet narrower for numbers beyond double and lone high surrogates, which
// JSON's grammar itself allows.
json_scan::Grammar lenient() {
    json_scan::Grammar grammar;
    grammar.comments = true;
    grammar.rawControls = true;
    grammar.refuseHugeNumbers = true;
    grammar.refuseLoneHighSurrogates = true;
    return grammar;
}

// Returns the members in the order the scan reports them and hands the scan's result back through
// the last parameter, so one call serves both comparisons.
std::vector<Seen> members_of(const std::string& text, const json_scan::Grammar& grammar,
                             json_scan::Scan& scan) {
    std::vector<Seen> seen;
    scan = json_scan::scan(text, grammar, [&](const json_scan::Member& m) {
        // A member arrives as offsets into the text, so the name has to be cut out of it here.
        seen.push_back(
            Seen{text.substr(m.nameBegin, m.nameEnd - m.nameBegin), m.valueEnd, m.counts});
    });
    return seen;
}

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, FindsTheBreakPlaceAndTheMembers) {
    const ScanCase& c = GetParam();
    json_scan::Scan scan;
    const std::vector<Seen> seen = members_of(c.text, lenient(), scan);
    // In {"a":1,"b":"x"} the 1 stands at offset 5 and ends at 6, and the string starts at 11 and
    // ends at 14; nothing breaks, so the place is kNone. In {"a":0,} the break is the brace at 7,
    // where a name had to come.
    EXPECT_EQ(scan.breakPlace, c.breakPlace);
    // A number cut off by the end of the text has no known end, since more digits could follow:
    // {"a":12 gives kNone. A string is over at its closing quote, so {"a":"xy" gives 9, though it
    // does not count without a comma or brace after it. A name whose colon is absent is still
    // listed, while a name that is itself cut off is not.
    EXPECT_EQ(seen, c.members);
}

// Offsets counted by hand.
INSTANTIATE_TEST_SUITE_P(
    Lenient, ScanTest,
    ::testing::Values(
        ScanCase{
            "Complete", R"({"a":1,"b":"x"})", kNone, {{R"("a")", 6, true}, {R"("b")", 14, true}}},
        ScanCase{"Empty", "", 0, {}}, ScanCase{"Blank", " \n", 2, {}},
        ScanCase{"EmptyObject", " {} ", kNone, {}}, ScanCase{"TopScalar", "12", kNone, {}},
        ScanCase{"TopScalarThenJunk", "12x", 2, {}},
        ScanCase{"NestedMembersAreNotTopLevel",
                 R"({"a":{"b":[1,{"c":2}]}})",
                 kNone,
                 {{R"("a")", 22, true}}},
        ScanCase{"JunkAfterANumber", R"({"a":0x2})", 6, {{R"("a")", 6, false}}},
        ScanCase{"LeadingZero", R"({"a":01})", 6, {{R"("a")", 6, false}}},
        ScanCase{"LoneMinus", R"({"a":-,"b":1})", 6, {{R"("a")", kNone, false}}},
        ScanCase{"MinusAtTheEnd", R"({"a":-)", 6, {{R"("a")", kNone, false}}},
        ScanCase{"NumberAtTheEnd", R"({"a":12)", 7, {{R"("a")", kNone, false}}},
        ScanCase{"BareFraction", R"({"a":1.})", 7, {{R"("a")", kNone, false}}},
        ScanCase{"BareExponent", R"({"a":1e+})", 8, {{R"("a")", kNone, false}}},
        ScanCase{"SecondValue", R"({"a":0 2})", 7, {{R"("a")", 6, false}}},
        ScanCase{"TrailingComma", R"({"a":0,})", 7, {{R"("a")", 6, true}}},
        ScanCase{"MissingColon", R"({"a" 1})", 5, {{R"("a")", kNone, false}}},
        ScanCase{"NameCutOff", R"({"a":1,"st)", 10, {{R"("a")", 6, true}}},
        ScanCase{"StringValueCutOff", R"({"a":"xy)", 8, {{R"("a")", kNone, false}}},
        ScanCase{"StringEndsThenCut", R"({"a":"xy")", 9, {{R"("a")", 9, false}}},
        ScanCase{"BadEscape", R"({"a":"\x"})", 7, {{R"("a")", kNone, false}}},
        ScanCase{"BadUnicodeEscape", R"({"a":"\u12g4"})", 10, {{R"("a")", kNone, false}}},
        ScanCase{"LiteralMisspelt", R"({"a":tru,"b":1})", 8, {{R"("a")", kNone, false}}},
        ScanCase{"LiteralThenJunk", R"({"a":truex})", 9, {{R"("a")", 9, false}}},
        ScanCase{"CommentsAsBlanks",
                 "/*c*/{\"a\"//x\n:/**/1/**/,\"b\"\r:2}//",
                 kNone,
                 {{R"("a")", 19, true}, {R"("b")", 30, true}}},
        ScanCase{"UnendedBlockComment", R"({"a":1 /* x)", 11, {{R"("a")", 6, false}}},
        ScanCase{"LoneSlash", R"({"a":1 / 2})", 7, {{R"("a")", 6, false}}},
        ScanCase{"RawControlInAString", "{\"a\":\"\t\x01\"}", kNone, {{R"("a")", 9, true}}},
        ScanCase{"BytesAboveAsciiInAString", "{\"a\":\"\xff\"}", kNone, {{R"("a")", 8, true}}},
        ScanCase{"BytesAboveAsciiOutside", "{\"a\":1\xff}", 6, {{R"("a")", 6, false}}},
        // What the reader refuses although the grammar allows it: the value's start is the
        // break place.
        ScanCase{"NumberBeyondDouble",
                 R"({"a":1,"b":1e999})",
                 11,
                 {{R"("a")", 6, true}, {R"("b")", kNone, false}}},
        ScanCase{"LoneHighSurrogate", R"({"a":"\ud800x"})", 5, {{R"("a")", kNone, false}}},
        ScanCase{"HighSurrogateAtTheEnd", R"({"a":"\udbff"})", 5, {{R"("a")", kNone, false}}},
        ScanCase{"HighSurrogateCutOff", R"({"a":"\ud800)", 12, {{R"("a")", kNone, false}}},
        ScanCase{"HighSurrogateInAName", R"({"a":1,"\ud800":2})", 7, {{R"("a")", 6, true}}},
        ScanCase{
            "HighSurrogateThenAnyEscape", R"({"a":"\ud800\u0041"})", kNone, {{R"("a")", 19, true}}},
        ScanCase{"LoneLowSurrogate", R"({"a":"\udc00"})", kNone, {{R"("a")", 13, true}}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

// The walk stops where the scan does: the same table, its break places counted by hand.
TEST_P(ScanTest, WalkBreaksWhereTheScanDoes) {
    // GoogleTest gives every row of the suite to each TEST_P in it, also to one that stands after
    // the instantiation, so these rows need no second list.
    const ScanCase& c = GetParam();
    struct Ignore final : json_scan::Visitor {
        void value(std::size_t, json_scan::Kind, std::size_t) override {}
        void name(std::size_t, std::size_t, std::size_t) override {}
    } ignore;
    EXPECT_EQ(json_scan::walk(c.text, lenient(), ignore).breakPlace, c.breakPlace);
}

TEST(Scan, StrictGrammarRefusesCommentsAndRawControls) {
    // A grammar as constructed, with nothing switched on.
    const json_scan::Grammar strict;
    json_scan::Scan scan;
    members_of(R"({"a":1 /* c */})", strict, scan);
    // The slash is at offset 7, after the 1 at 5 and a blank at 6.
    EXPECT_EQ(scan.breakPlace, 7u);
    members_of("{\"a\":\"x\ty\"}", strict, scan);
    EXPECT_EQ(scan.breakPlace, 7u);
    members_of(R"({"a":1e999,"b":"\ud800"})", strict, scan);
    // Both refusals are switches that are off here, so a number too large for a double and a lone
    // surrogate pass as the plain grammar has them.
    EXPECT_EQ(scan.breakPlace, kNone);
}

// What a walk reports, one event a string: "v DEPTH KIND BEGIN" for a value (KIND one of
// s, n, l, a, o), "n DEPTH TOKEN" for a member name.
struct WalkCase {
    const char* name;
    std::string text;
    // The one grammar switch that the rows vary; the others stay as constructed.
    bool comments;
    std::size_t breakPlace;
    // In the order of the text: a container comes before what it holds, and a name before its
    // value.
    std::vector<std::string> events;
};

std::vector<std::string> walk_events(const std::string& text, bool comments,
                                     json_scan::Scan& scan) {
    struct Record final : json_scan::Visitor {
        explicit Record(const std::string& text) : text(text) {}
        void value(std::size_t depth, json_scan::Kind kind, std::size_t begin) override {
            // Indexed by the enum's numeric value, so a change to the order of json_scan::Kind has
            // to be made in this string as well.
            const char* const kinds = "snlao"; // in the order of json_scan::Kind
            events.push_back("v " + std::to_string(depth) + " " + kinds[static_cast<int>(kind)] +
                             " " + std::to_string(begin));
        }
        void name(std::size_t depth, std::size_t begin, std::size_t end) override {
            // The token is kept as written, quotes and escapes included. A name has the depth of
            // its own value, one more than that of the object around it.
            events.push_back("n " + std::to_string(depth) + " " + text.substr(begin, end - begin));
        }
        // A reference to the caller's text, which outlives the walk; the events are copies and can
        // be returned.
        const std::string& text;
        std::vector<std::string> events;
    } record(text);
    json_scan::Grammar grammar;
    grammar.comments = comments;
    scan = json_scan::walk(text, grammar, record);
    return record.events;
}

class WalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTest, ReportsEveryValueAndNameBeforeTheBreakPlace) {
    const WalkCase& c = GetParam();
    json_scan::Scan scan;
    // A value is reported at its start, before it is known to be whole: {"a":tru} gives "v 1 l 5"
    // although the text breaks at 8. A name is reported only once its colon is seen, so {"a" 1}
    // gives none. This call also fills scan, so it has to come before the next check.
    EXPECT_EQ(walk_events(c.text, c.comments, scan), c.events);
    EXPECT_EQ(scan.breakPlace, c.breakPlace);
}

// Depths and offsets counted by hand.
INSTANTIATE_TEST_SUITE_P(
    Strict, WalkTest,
    ::testing::Values(
        WalkCase{"Nested",
                 R"({"a":[1,{"b":null}],"c":"x"})",
                 false,
                 kNone,
                 {"v 0 o 0", R"(n 1 "a")", "v 1 a 5", "v 2 n 6", "v 2 o 8", R"(n 3 "b")",
                  "v 3 l 13", R"(n 1 "c")", "v 1 s 24"}},
        WalkCase{"EmptyContainersAndBlanks",
                 " [ [ ] ,{ }, \"x\" ] ",
                 false,
                 kNone,
                 {"v 0 a 1", "v 1 a 3", "v 1 o 8", "v 1 s 13"}},
        WalkCase{"TopScalar", " -1.5e3 ", false, kNone, {"v 0 n 1"}},
        WalkCase{"NameAsWritten",
                 R"({"a\"b\u0063" : {"": true}})",
                 false,
                 kNone,
                 {"v 0 o 0", R"(n 1 "a\"b\u0063")", "v 1 o 16", R"(n 2 "")", "v 2 l 21"}},
        WalkCase{"Empty", "", false, 0, {}},
        WalkCase{"NameWithoutColon", R"({"a" 1})", false, 5, {"v 0 o 0"}},
        WalkCase{
            "RawTabInAString", "{\"a\":\"x\ty\"}", false, 7, {"v 0 o 0", R"(n 1 "a")", "v 1 s 5"}},
        WalkCase{"RawControlInAName", "{\"a\x01\":1}", false, 3, {"v 0 o 0"}},
        WalkCase{"CommentRefused", R"([1 /* c */])", false, 3, {"v 0 a 0", "v 1 n 1"}},
        WalkCase{"CommentAllowed",
                 R"(/* c */[1 // d
])",
                 true,
                 kNone,
                 {"v 0 a 7", "v 1 n 8"}},
        WalkCase{"LiteralCutShort", R"({"a":tru})", false, 8, {"v 0 o 0", R"(n 1 "a")", "v 1 l 5"}},
        WalkCase{"TrailingComma", "[1,]", false, 3, {"v 0 a 0", "v 1 n 1"}},
        WalkCase{"OpenBrackets", "[[[[", false, 4, {"v 0 a 0", "v 1 a 1", "v 2 a 2", "v 3 a 3"}},
        WalkCase{"SecondTopValue", "{} {}", false, 3, {"v 0 o 0"}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

TEST(Scan, NamesCompareDecoded) {
    const struct {
        // The name as it stands in a text, quotes included.
        const char* token;
        // The plain characters to compare with, without quotes or escapes.
        const char* ascii;
        bool same;
    } cases[] = {
        {R"("status")", "status", true},
        {R"("\u0073tatus")", "status", true},
        {R"("st\u0061tus")", "status", true},
        {R"("a\/b\"c\\")", "a/b\"c\\", true},
        {R"("\t\n")", "\t\n", true},
        {R"("statu")", "status", false},
        {R"("statuss")", "status", false},
        {R"("\u00e9")", "\xc3\xa9", false},
        {R"("\ud800\udc73")", "s", false},
        {"\"x", "x", false},
        {R"("\u00")", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_scan::string_is(c.token, c.ascii), c.same) << c.token;
    }
}

// The largest double is 1.7976931348623157e308, and numbers up to the midpoint between it and
// 2^1024 (1.797693134862315807937...e308) round down to it.
TEST(Scan, NumbersBeyondDoubleAreThoseThatRoundToInfinity) {
    // 2^1024 - 2^970, and one less.
    const std::string kMidpoint =
        "179769313486231580793728971405303415079934132710037826936173778980444968292764750946"
        "649017977587207096330286416692887910946555547851940402630657488671505820681908902000"
        "708383676273854845817711531764475730270069855571366959622842914819860834936475292719"
        "074168444365510704342711559699508093042880177904174497792";
    // Differs from kMidpoint only in the last of 309 digits, so an answer drawn from the leading
    // digits cannot tell the two apart.
    const std::string kBelowMidpoint =
        "179769313486231580793728971405303415079934132710037826936173778980444968292764750946"
        "649017977587207096330286416692887910946555547851940402630657488671505820681908902000"
        "708383676273854845817711531764475730270069855571366959622842914819860834936475292719"
        "074168444365510704342711559699508093042880177904174497791";
    const struct {
        std::string token;
        bool beyond;
    } cases[] = {
        {"0", false},
        {"-0.0e99999", false},
        {"1e308", false},
        {"1e309", true},
        {"-1e309", true},
        {"1.7976931348623157e308", false},
        {"1.7976931348623158e308", false},
        {"1.79769313486231580793e308", false},
        {"1.797693134862315808e308", true},
        {"1.8e308", true},
        {"179769313486231570814527423731704356798070567525844996598917476803157260780028538760"
         "589558632766878171540458953514382464234321326889464182768467546703537516986049910576"
         "551282076245490090389328944075868508455133942304583236903222948165808559332123348274"
         "797826204144723168738177180919299881250404026184124858368",
         false},
        {"0." + std::string(5000, '0') + "1e5310", true},
        {"0." + std::string(5000, '0') + "1e5309", false},
        {"1" + std::string(308, '0'), false},
        {"1" + std::string(309, '0'), true},
        {"1e-99999", false},
        {"1e99999999999999999999", true},
        {"1.7976931348623157" + std::string(1000, '0') + "e308", false},
        // The midpoint itself rounds to the even neighbour, 2^1024: infinity.
        {kMidpoint, true},
        {kBelowMidpoint, false},
        {kMidpoint + "." + std::string(1000, '0') + "1", true},
    };
    for (const auto& c : cases) {
        // The size comes from digits and exponent together. After 5000 zeros behind the point the
        // 1 is worth 10^-5001, so e5310 makes it 10^309, which is beyond, and e5309 makes it
        // 10^308, which is not. Zero stays zero under a huge exponent, a tiny number is not
        // beyond, and an exponent too long for a 64-bit integer must not wrap. For the midpoint, a
        // single 1 after a thousand zeros still leaves it beyond. The failure text shows 60
        // characters, as some tokens run to thousands.
        EXPECT_EQ(json_scan::beyond_double(c.token), c.beyond) << c.token.substr(0, 60);
    }
}

} // namespace
