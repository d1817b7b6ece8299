#pragma once

#include "common/QVJuce.h"

namespace QVAudioEngineV4
{

/**
    JSON parsing for text that comes from outside: requests, project and settings files, theme
    configurations, effect states.

    The framework's parser adds a number's integer digits up in a 64-bit integer and its
    exponent digits in an int, and takes whatever follows a minus sign as a digit; a long enough
    run of digits overflows either (undefined behaviour, and a wrong value where it happens to
    wrap). No sensible document holds such a number, so text that does is refused before the
    parser sees it, with the same failure as any other malformed JSON.
*/
namespace CheckedJson
{
    /** Parses the text into result; fails (leaving result void) for malformed JSON and for
        numbers the parser cannot take safely. */
    juce::Result parse (const juce::String& text, juce::var& result);

    /** The parsed value, or void when parse() fails. */
    juce::var parse (const juce::String& text);

    /** The file's text parsed, or void when it cannot be read or parse() fails. */
    juce::var parse (const juce::File& file);

    /** Null when every number in the text is safe for the framework's parser, otherwise why
        not. Text inside strings is not looked at. */
    const char* findUnsafeNumber (const juce::String& text);
}

} // namespace QVAudioEngineV4
