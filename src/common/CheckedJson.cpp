#include "common/CheckedJson.h"

#include <limits>

namespace QVAudioEngineV4
{

namespace
{
    // The exponent is read into an int, after leading zeros are skipped; nine digits are safe
    // (and far beyond any double's range).
    constexpr int maxExponentDigits = 9;

    bool isDigit (juce::juce_wchar c) noexcept  { return c >= '0' && c <= '9'; }
}

const char* CheckedJson::findUnsafeNumber (const juce::String& text)
{
    enum class Run { none, integer, fraction, exponent };

    juce::juce_wchar quote = 0;   // the quote of the string being read, or 0 outside strings
    bool escaped = false;
    auto run = Run::none;
    int significantDigits = 0;
    juce::int64 integerValue = 0;   // the integer part so far, as the parser adds it up
    juce::juce_wchar previous = 0;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); previous = p.getAndAdvance())
    {
        const auto c = *p;

        if (quote != 0)
        {
            if (escaped)                escaped = false;
            else if (c == '\\')         escaped = true;
            else if (c == quote)        quote = 0;

            continue;
        }

        if (isDigit (c))
        {
            if (run == Run::none)
            {
                // The character before the run says which part of a number it is.
                run = previous == '.' ? Run::fraction
                    : (previous == 'e' || previous == 'E' || previous == '+' || previous == '-') && significantDigits < 0 ? Run::exponent
                    : Run::integer;
                significantDigits = 0;
                integerValue = 0;
            }

            const int digit = (int) (c - '0');

            if (run == Run::integer)
            {
                if (integerValue > (std::numeric_limits<juce::int64>::max() - digit) / 10)
                    return "a number too large for a 64-bit integer";

                integerValue = integerValue * 10 + digit;
                continue;
            }

            if (digit != 0 || significantDigits > 0)
                ++significantDigits;

            if (run == Run::exponent && significantDigits > maxExponentDigits)
                return "a number with too large an exponent";

            continue;
        }

        // A point after the integer part starts the fraction, even with no digit after it:
        // the parser reads "426.e5" as one number, exponent included.
        if (c == '.' && run == Run::integer)
        {
            run = Run::fraction;
            significantDigits = 0;
            continue;
        }

        // -1 marks "an exponent may follow": after a number's digits, 'e' or 'E' and its sign.
        const bool exponentMayFollow = (run != Run::none && (c == 'e' || c == 'E'))
                                    || (significantDigits < 0 && (previous == 'e' || previous == 'E') && (c == '+' || c == '-'));
        run = Run::none;
        significantDigits = exponentMayFollow ? -1 : 0;

        if (c == '"' || c == '\'')
        {
            // The parser takes strings in double or single quotes.
            quote = c;
        }
        else if (c == '-' && ! exponentMayFollow)
        {
            // The parser reads the first character after a minus sign (and any white space) as
            // a digit, whatever it is.
            auto next = p + 1;

            while (next.isWhitespace())
                ++next;

            if (! isDigit (*next))
                return "a minus sign without a number";
        }
    }

    return nullptr;
}

juce::Result CheckedJson::parse (const juce::String& text, juce::var& result)
{
    result = juce::var();

    if (const auto* problem = findUnsafeNumber (text))
        return juce::Result::fail (problem);

    return juce::JSON::parse (text, result);
}

juce::var CheckedJson::parse (const juce::String& text)
{
    juce::var result;
    parse (text, result);
    return result;
}

juce::var CheckedJson::parse (const juce::File& file)
{
    return parse (file.loadFileAsString());
}

} // namespace QVAudioEngineV4
