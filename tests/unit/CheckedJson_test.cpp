#include <gtest/gtest.h>

#include "common/CheckedJson.h"
#include "common/EngineTypes.h"

#include <limits>

using namespace QVAudioEngineV4;

// Text the framework's parser takes safely must come through unchanged; numbers it would
// overflow on (long integer parts, long exponents, a minus sign before a non-digit) are refused,
// wherever they are outside strings, and digits or minus signs inside strings never are.
TEST (CheckedJson, RefusesOnlyNumbersTheParserWouldOverflowOn)
{
    struct Case { const char* text; bool accepted; };
    const Case cases[] = {
        { R"({"a": 4611686018427387904})",                true },   // 2^62
        { R"({"a": 9223372036854775807})",                true },   // the largest 64-bit integer
        { R"({"a": -9223372036854775807})",               true },
        { R"({"a": 9223372036854775808})",                false },
        { R"({"a": -9223372036854775808})",               false },  // added up before the sign is applied
        { R"([1, 2, 12345678901234567890123])",           false },
        { R"({"a": 12345678901234567890.5})",             false },  // the integer part is read first
        { R"({"a": 0.12345678901234567890123456789})",    true },   // fraction digits are capped by the parser
        { R"({"a": 1.5e308})",                            true },
        { R"({"a": 1e999999999})",                        true },   // nine exponent digits: infinity, safely
        { R"({"a": 1e1234567890})",                       false },
        { R"({"a": 2.5E-1234567890})",                    false },
        { R"({"a": 1e+0000000000000000005})",             true },   // leading zeros are skipped
        { R"({"a": 426.e5})",                             true },   // a point with no fraction digits
        { R"({"a": 426.e3222222222})",                    false },
        { R"({"a": 1.5.e3222222222})",                    false },  // not JSON after the second point
        { R"({"a": -5, "b": - 7})",                       true },
        { R"({"a": -:11111111111111})",                   false },  // ':' is read as the digit 10
        { R"({"a": -x})",                                 false },
        { R"([-)",                                        false },
        { R"({"a": "-: 12345678901234567890123 e1234567890"})", true },
        { R"({"a": 'single -: 12345678901234567890123'})",  true },
        { R"({"a": "esc \" -: 12345678901234567890123"})",  true },
        { R"({"12345678901234567890123": 1})",            true },
        { R"({"a": [true, false, null], "e": 1E5})",      true },
    };

    for (const auto& c : cases)
    {
        juce::var value;
        const auto result = CheckedJson::parse (c.text, value);

        if (c.accepted)
        {
            juce::var expected;
            ASSERT_TRUE (juce::JSON::parse (c.text, expected).wasOk()) << c.text;
            EXPECT_TRUE (result.wasOk()) << c.text << ": " << result.getErrorMessage();
            EXPECT_EQ (juce::JSON::toString (value, true), juce::JSON::toString (expected, true)) << c.text;
        }
        else
        {
            EXPECT_TRUE (result.failed()) << c.text;
            EXPECT_TRUE (value.isVoid()) << c.text;
        }
    }
}

// A project, settings or theme file with such a number reads as no document at all.
TEST (CheckedJson, FileWithAnUnsafeNumberReadsAsVoid)
{
    const auto file = juce::File::createTempFile (".json");
    ASSERT_TRUE (file.replaceWithText (R"({"themes": [], "automs": {"A": [[0, 99999999999999999999999]]}})"));
    EXPECT_TRUE (CheckedJson::parse (file).isVoid());
    ASSERT_TRUE (file.replaceWithText (R"({"themes": [], "automs": {}})"));
    EXPECT_TRUE (CheckedJson::parse (file).isObject());
    file.deleteFile();
}

// Values that should be numbers sometimes arrive as text, which juce::var reads as a number
// itself; an exponent of ten digits or more would overflow the int the framework adds them up
// in (found by fuzzing key-frame lists). Such text reads as the infinity or zero it stands for,
// and everything else as the framework reads it.
TEST (NumbersFromText, ReadAsTheFrameworkDoesWithoutOverflowing)
{
    constexpr double inf = std::numeric_limits<double>::infinity();

    struct Case { juce::var value; double expected; };
    const Case cases[] = {
        { 2.5, 2.5 },
        { 3, 3.0 },
        { juce::var(), 0.0 },
        { "1.5", 1.5 },
        { "  -2e3 and more", -2000.0 },
        { "1e308", 1e308 },
        { "0.5e0000000000000000001", 5.0 },            // leading zeros of an exponent do not count
        { "123456789e-8", 1.23456789 },
        { "1e3085555555555555555555555555555", inf },
        { "  1e3085555555555555555555555555555555ee&10-5-10- 8", inf },
        { "-1e99999999999", -inf },
        { "1e-99999999999", 0.0 },
        { "12e5 then e99999999999999", 1.2e6 },        // a run the number does not reach changes nothing
        { "abc", 0.0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (toDoubleChecked (c.value), c.expected) << c.value.toString();
}

TEST (NumbersFromText, SecondsBecomeSamplesWithoutAnUndefinedCast)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr juce::int64 limit = 1LL << 60;

    struct Case { double seconds; juce::int64 expected; };
    const Case cases[] = {
        { 1.5, 72000 },
        { -0.5, -24000 },
        { 1.0 / 96000.0, 0 },                          // truncated toward zero
        { std::numeric_limits<double>::quiet_NaN(), 0 },
        { inf, 0 },
        { -inf, 0 },
        { 1e300, limit },
        { -1e300, -limit },
        { 9.3e14, limit },                             // 4.5e19 samples: past the 64-bit range
    };

    for (const auto& c : cases)
        EXPECT_EQ (secondsToSamplesSaturated (c.seconds), c.expected) << c.seconds;
}
