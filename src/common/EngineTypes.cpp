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

} // namespace QVAudioEngineV4
