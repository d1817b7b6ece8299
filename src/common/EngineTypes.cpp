#include "common/EngineTypes.h"

#include <cmath>

namespace QVAudioEngineV4
{

namespace
{
    /** A sample count from a configuration value, limited to +-2^60 so that sums and
        differences of a few such counts cannot overflow; a value that is not a finite number
        counts 0. (Converting an out-of-range double straight to an integer is undefined.) */
    juce::int64 sampleCountFrom (const juce::var& value)
    {
        constexpr juce::int64 limit = 1LL << 60;

        if (value.isDouble())
        {
            const double number = value;
            return std::isfinite (number) ? (juce::int64) juce::jlimit (-(double) limit, (double) limit, number) : 0;
        }

        return juce::jlimit (-limit, limit, (juce::int64) value);
    }
}

bool ThemeProperties::loadFromJSON (const juce::var& value)
{
    // JUCE counts arrays as objects too: only a real JSON object holds loop keys.
    auto* object = value.getDynamicObject();

    if (object == nullptr)
        return false;

    if (object->hasProperty (Prop::loopStart))
        loopStart = sampleCountFrom (object->getProperty (Prop::loopStart));

    if (object->hasProperty (Prop::loopLength))
        loopLength = sampleCountFrom (object->getProperty (Prop::loopLength));

    if (object->hasProperty (Prop::loopEnding))
        loopEnding = sampleCountFrom (object->getProperty (Prop::loopEnding));

    if (object->hasProperty (Prop::loopEndingEnabled))
        loopEndingEnabled = (bool) object->getProperty (Prop::loopEndingEnabled);

    return object->hasProperty (Prop::loopStart);
}

//==============================================================================
double toDoubleChecked (const juce::var& value)
{
    if (! value.isString())
        return (double) value;

    const auto text = value.toString();
    juce::String safe;
    auto p = text.getCharPointer();
    auto copiedUpTo = p;

    // Every run of digits after an 'e' (and a sign) is looked at, not only the one the framework
    // will read: which one that is depends on how it skips leading white space and reads the
    // mantissa, and shortening a run it does not read changes nothing.
    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();

        if (c != 'e' && c != 'E')
            continue;

        if (*p == '+' || *p == '-')
            ++p;

        auto digits = p;
        int significant = 0;

        while (p.isDigit())
            if (p.getAndAdvance() != '0' || significant > 0)
                ++significant;

        if (significant > 8)
        {
            safe += juce::String (copiedUpTo, digits);
            safe += "99999999";
            copiedUpTo = p;
        }
    }

    if (copiedUpTo == text.getCharPointer())
        return text.getDoubleValue();

    safe += juce::String (copiedUpTo);
    return safe.getDoubleValue();
}

} // namespace QVAudioEngineV4
