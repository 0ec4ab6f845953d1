/*
 * Checks JSONValue, the tree the protocol parses into and encodes from. Parsing keeps separate
 * kinds for null, boolean, number, string, array and object, and reads every number as a double
 * whatever the process locale. It refuses malformed text, bad UTF-8 and nesting past maxDepth, and
 * turns exponents that overflow into infinities. Encoding writes compact JSON with keys in byte
 * order and shortest round-trip numbers, and throws JSONError on non-finite numbers or invalid
 * UTF-8. number() yields finite numbers only, while rawNumber() also yields the infinities.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "Protocol.hpp"

namespace mirl {
namespace {

TEST(JSONValueTest, DecodesEachCaseInItsOwnKind) {
    JSONValue value = JSONValue::parse(R"({"b":true,"n":1,"z":0,"s":"x","a":[null],"o":{}})");
    const auto& members = *value.object();
    EXPECT_EQ(members.at("b").kind(), JSONValue::Kind::boolean);
    EXPECT_TRUE(members.at("b").boolPayload());
    // number() returns an optional that is filled for a number and empty for any other kind.
    EXPECT_EQ(members.at("n").number(), 1.0);
    EXPECT_EQ(members.at("z").number(), 0.0);
    EXPECT_EQ(*members.at("s").string(), "x");
    EXPECT_TRUE(members.at("a").array()->at(0).isNull());
    EXPECT_TRUE(members.at("o").object()->empty());
    // There is no integer case and no boolean accessor: true is not a number.
    EXPECT_FALSE(members.at("b").number());
}

TEST(JSONValueTest, NumbersBecomeDoublesEvenPastSixtyFourBits) {
    struct {
        const char* text;
        double expected;
    } const kCases[] = {
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {"1e-400", 0.0},
        {"0.1", 0.1},
        {"-0", -0.0},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
    };
    // The first two lie just past the unsigned and signed 64-bit ranges and still parse as
    // doubles, and 1e-400 underflows to zero instead of failing.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(JSONValue::parse(c.text).number(), c.expected);
    }
}

// Number text is read the same whatever the process locale: under a locale
// whose decimal separator is a comma, "1.5" is still one and a half.
TEST(JSONValueTest, NumbersIgnoreTheProcessLocale) {
    // A German locale is built into a temporary directory and found through LOCPATH, so the test
    // needs only the localedef tool, not an installed locale.
    char pattern[] = "/tmp/mirl-locale-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    const std::string build =
        "localedef -i de_DE -f UTF-8 " + directory + "/de_DE.UTF-8 >/dev/null 2>&1";
    ASSERT_EQ(std::system(build.c_str()), 0) << "localedef needs the locales package";
    setenv("LOCPATH", directory.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // The control: this locale really does write a decimal comma.
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");

    const struct {
        const char* text;
        double expected;
    } kCases[] = {
        {"1.5", 1.5},
        {"-2.25e1", -22.5},
        {"0.000001", 0.000001},
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1E+400", -std::numeric_limits<double>::infinity()},
        {"1e-400", 0.0},
        {"5e-324", 5e-324},
        {"0.0000000000000000000000000000001e-300", 0.0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // rawNumber is used because 1e400 and -1E+400 become infinities, which number() would not
        // return.
        EXPECT_EQ(JSONValue::parse(c.text).rawNumber(), c.expected);
    }
    // -1e-400 underflows to a zero that keeps its minus sign.
    EXPECT_TRUE(std::signbit(*JSONValue::parse("-1e-400").rawNumber()));
    // A 401-digit integer part overflows to minus infinity even with a fraction after it.
    const std::string big = "-1" + std::string(400, '0') + ".5";
    EXPECT_EQ(JSONValue::parse(big).rawNumber(), -std::numeric_limits<double>::infinity());

    // Restores the C numeric locale and removes the built locale so later tests parse under the
    // usual settings.
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(directory);
}

TEST(JSONValueTest, OverflowingExponentIsAnInfiniteNumberThatReadersRefuse) {
    JSONValue value = JSONValue::parse(R"({"x":1e400,"y":-1e400})");
    const auto& x = value.object()->at("x");
    EXPECT_EQ(x.kind(), JSONValue::Kind::number);
    EXPECT_TRUE(std::isinf(*x.rawNumber()));
    // The infinity keeps the number kind, but number() is empty, requireNumber raises a
    // HelperFailure and encode throws, so the value is reachable only through rawNumber.
    EXPECT_FALSE(x.number());
    EXPECT_THROW(requireNumber(*value.object(), "y"), HelperFailure);
    EXPECT_THROW(x.encode(), JSONError);

    // Numbers past the double range take a second pass; strings, escapes and
    // other numbers around them must come through unchanged.
    JSONValue mixed = JSONValue::parse(R"(["1e999\"", 1E+999, -0.5e1, 12, )" +
                                       std::string("1") + std::string(400, '0') + "e-400]");
    const auto& items = *mixed.array();
    EXPECT_EQ(*items[0].string(), "1e999\"");
    EXPECT_TRUE(std::isinf(*items[1].rawNumber()));
    EXPECT_EQ(items[2].number(), -5.0);
    EXPECT_EQ(items[3].number(), 12.0);
    // 1 followed by 400 zeros is 1e400, and e-400 brings it back to exactly 1.
    EXPECT_EQ(items[4].number(), 1.0);
}

TEST(JSONValueTest, RefusesMalformedText) {
    // Besides plain syntax errors, the list includes malformed numbers that also overflow, such as
    // 1e400-3 and 01e400, so the handling of overflow must not let bad number syntax through. It
    // also includes bad escapes, bad UTF-8, a raw control character and nesting one level past
    // maxDepth.
    const std::string kCases[] = {
        "",
        "{",
        "{\"a\":1,}",
        "[1 2]",
        "nul",
        "01",
        "1.",
        "NaN",
        "'x'",
        "{} {}",
        "[1e400-3]",
        "[01e400]",
        "[1e400x]",
        "[1.e400]",
        "[--1e400]",
        "\"\\ud800\"",           // lone high surrogate
        "\"\\udc00\"",           // lone low surrogate
        "\"\\ud800\\u0041\"",    // high surrogate followed by a non-surrogate
        "\"\xc3\"",              // truncated sequence
        "\"\xc0\xaf\"",          // overlong slash
        "\"\xed\xa0\x80\"",      // surrogate encoded directly
        "\"\xf4\x90\x80\x80\"",  // past U+10FFFF
        "\"\xff\"",
        "{\"\xff\":1}",
        std::string("\"a\0b\"", 5),  // raw control character
        std::string(JSONValue::maxDepth + 1, '[') + std::string(JSONValue::maxDepth + 1, ']'),
    };
    for (const auto& text : kCases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_THROW(JSONValue::parse(text), JSONError);
    }
}

TEST(JSONValueTest, AcceptsSurrogatePairsAndDeepButBoundedNesting) {
    // A surrogate pair escape combines into one code point written as four UTF-8 bytes, and
    // nesting of exactly maxDepth is accepted.
    EXPECT_EQ(*JSONValue::parse("\"\\ud83d\\ude00\"").string(), "\xf0\x9f\x98\x80");
    std::string deep = std::string(JSONValue::maxDepth, '[') + std::string(JSONValue::maxDepth, ']');
    EXPECT_NO_THROW(JSONValue::parse(deep));
    EXPECT_NO_THROW(JSONValue::parse(" \n{}\t"));
}

TEST(JSONValueTest, EncodesSortedCompactAndRoundTrips) {
    JSONValue value = JSONValue::Object{
        {"b", JSONValue::Array{1.0, 1.5, -0.25, 1e21, 3e-7, true, nullptr}},
        {"a", JSONValue::Object{{"z", "q\"\\\n\x01/é😀"}, {"Z", 2}}},
        {"", false},
    };
    std::string text = value.encode();
    // Keys sort by byte value: the empty key comes first, and Z comes before a, b and z. Quote,
    // backslash, newline and control characters are escaped while slash and non-ASCII stay raw.
    // Exponents carry a sign and at least two digits, as in 1e+21 and 3e-07.
    EXPECT_EQ(text,
              "{\"\":false,\"a\":{\"Z\":2,\"z\":\"q\\\"\\\\\\n\\u0001/é😀\"},"
              "\"b\":[1,1.5,-0.25,1e+21,3e-07,true,null]}");
    EXPECT_EQ(JSONValue::parse(text), value);
}

TEST(JSONValueTest, ShortestRoundTripNumbers) {
    // Each value, from the smallest subnormal to the largest double, must survive encode then
    // parse unchanged, and whole numbers print with no fraction or exponent.
    for (double d : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 9007199254740993.0, -123.0}) {
        JSONValue value(d);
        EXPECT_EQ(JSONValue::parse(value.encode()).number(), d) << value.encode();
    }
    EXPECT_EQ(JSONValue(1.0).encode(), "1");
    EXPECT_EQ(JSONValue(100.0).encode(), "100");
}

TEST(JSONValueTest, RefusesToEncodeNonFiniteNumbersAndInvalidText) {
    // Infinity is refused even when nested in an array, and invalid UTF-8 is refused in keys as
    // well as in string values.
    EXPECT_THROW(JSONValue(std::nan("")).encode(), JSONError);
    EXPECT_THROW(JSONValue(std::numeric_limits<double>::infinity()).encode(), JSONError);
    EXPECT_THROW(JSONValue(JSONValue::Array{JSONValue(-HUGE_VAL)}).encode(), JSONError);
    EXPECT_THROW(JSONValue(std::string("\xff")).encode(), JSONError);
    EXPECT_THROW(JSONValue(JSONValue::Object{{"\xc3", 1}}).encode(), JSONError);
}

TEST(JSONValueTest, EqualityIsByCaseAndPayload) {
    // Integer and floating constructions compare equal as numbers, while true, 1, null and false
    // differ by kind; array order matters, but object member order does not.
    EXPECT_EQ(JSONValue(1), JSONValue(1.0));
    EXPECT_NE(JSONValue(true), JSONValue(1));
    EXPECT_NE(JSONValue(nullptr), JSONValue(false));
    EXPECT_EQ(JSONValue(nullptr), JSONValue(nullptr));
    EXPECT_NE(JSONValue(JSONValue::Array{1, 2}), JSONValue(JSONValue::Array{2, 1}));
    EXPECT_EQ(JSONValue::parse(R"({"a":1,"b":[2]})"), JSONValue::parse(R"({"b":[2],"a":1})"));
    EXPECT_NE(JSONValue::parse(R"({"a":1})"), JSONValue::parse(R"({"a":1,"b":1})"));
    // Copies are independent of their source.
    JSONValue original = JSONValue::Object{{"k", "v"}};
    JSONValue copy = original;
    original = JSONValue(3);
    EXPECT_EQ(*copy.find("k")->string(), "v");
}

}  // namespace
}  // namespace mirl
