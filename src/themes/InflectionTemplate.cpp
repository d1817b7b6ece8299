/*
 * Turns a three-axis inflection position into a volume per stem. Patterns are keyed by three
 * letters A–C, one per axis, and loadPattern records which stems play in each. wasabi then weights
 * every pattern by its closeness to the three atomic inflection values and adds each weight to
 * that pattern's stems. The loaders only mark the volumes dirty; wasabi recomputes them.
 */
#include "themes/InflectionTemplate.h"

#include "common/EngineTypes.h"

#include <cmath>

namespace QVAudioEngineV4
{

ThemeMixVolumes::ThemeMixVolumes() : patternStems ((size_t) numPatterns) {}

// The first three characters are base-3 digits, A=0 to C=2, most significant first, so "ABC" gives
// 0·9+1·3+2 = 5. A shorter key or a letter outside A–C gives -1.
int ThemeMixVolumes::getPatternIndex (const juce::String& key)
{
    if (key.length() < 3)
        return -1;

    int index = 0;

    for (int i = 0; i < 3; ++i)
    {
        const auto level = (int) key[i] - (int) 'A';

        if (level < 0 || level > 2)
            return -1;

        index = index * 3 + level;
    }

    return index;
}

// Each stem index in a pattern's array joins that pattern's set and sets the pattern's bit in the
// stem's mask. Keys that are not patterns and values that are not arrays are skipped.
void ThemeMixVolumes::loadPattern (const juce::var& patterns)
{
    if (auto* object = patterns.getDynamicObject())
    {
        std::fill (stemMasks.begin(), stemMasks.end(), 0);

        for (const auto& property : object->getProperties())
        {
            const int index = getPatternIndex (property.name.toString());

            if (index < 0)
                continue;

            const int bit = 1 << index;

            if (const auto* stems = property.value.getArray())
            {
                for (const auto& element : *stems)
                {
                    const int stem = toIntSaturated (element);

                    // A stem index with no entry in the stem list would address nothing.
                    if (stem < 0 || (size_t) stem >= stemMasks.size())
                        continue;

                    patternStems[(size_t) index].insert (stem);
                    stemMasks[(size_t) stem] |= bit;
                }
            }
        }
    }

    // Sized here so that the first recomputation on the rendering thread does not allocate.
    scratch.assign (volumes.size(), 0.0);
    volumesDirty = true;
}

void ThemeMixVolumes::loadMixerSettings (const juce::var& mixer)
{
    const bool isObject = mixer.isObject();

    equalGain = isObject && (bool) mixer.getProperty (Prop::mixerEqualGain, false);
    simpleMode = isObject && (bool) mixer.getProperty (Prop::mixerSimpleMode, false);
    volumesDirty = true;
}

void ThemeMixVolumes::wasabi()
{
    // Cleared before the values are read: a change that lands during the computation marks
    // the volumes dirty again for the next block.
    volumesDirty = false;

    const double a = inflectionA.load();
    const double b = inflectionB.load();
    const double c = inflectionC.load();

    scratch.assign (volumes.size(), 0.0);

    const auto weight = [this] (double distance)
    {
        if (distance >= 1.0)
            return 0.0;

        // The quarter sine keeps constant power between neighbours: halfway, each pattern weighs
        // sin(π/4) ≈ 0.707, against 0.5 on the linear ramp.
        return equalGain ? std::sin ((1.0 - distance) * 1.5707963267948966)
                         : 1.0 - distance;
    };

    for (int i = 0; i < numPatterns; ++i)
    {
        const auto& stems = patternStems[(size_t) i];

        if (stems.empty())
            continue;

        // Pattern i's coordinates are its base-3 digits, the inverse of getPatternIndex. It counts
        // only within distance 1 on every axis.
        const double dA = std::abs ((double) (i / 9) - a);
        const double dB = std::abs ((double) ((i / 3) % 3) - b);
        const double dC = std::abs ((double) (i % 3) - c);

        const double w = (weight (dB) * weight (dA)) * weight (dC);

        if (w == 0.0)
            continue;

        for (const int stem : stems)
            if (stem >= 0 && (size_t) stem < scratch.size())
                scratch[(size_t) stem] += w;
    }

    for (size_t s = 0; s < volumes.size(); ++s)
        volumes[s] = scratch[s];
}

juce::String ThemeMixVolumes::getInflection (int patternIndex)
{
    juce::String key;
    key << (juce::juce_wchar) ('A' + patternIndex / 9)
        << (juce::juce_wchar) ('A' + (patternIndex / 3) % 3)
        << (juce::juce_wchar) ('A' + patternIndex % 3);
    return key;
}

// Key of the lowest pattern bit set: mask 0b100000 gives "ABC", and zero gives an empty string.
juce::String ThemeMixVolumes::getInflectionForBit (int stemMask)
{
    for (int bit = 0; bit < numPatterns; ++bit)
        if ((stemMask & (1 << bit)) != 0)
            return getInflection (bit);

    return {};
}

} // namespace QVAudioEngineV4
