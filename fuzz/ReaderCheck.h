#pragma once

#include "common/QVJuce.h"

namespace qvfuzz
{

/** Reads a reader's whole length in blocks, then a few positioned reads (before the start, in
    the middle, across and past the end). Caps what it reads at a minute of audio, and the
    channels at 16, so that a header's claims cannot make an input take long. */
inline void readEverything (juce::AudioFormatReader& reader)
{
    constexpr int blockSize = 4096;
    const int channels = juce::jlimit (1, 16, (int) reader.numChannels);
    const auto length = juce::jmin (reader.lengthInSamples, (juce::int64) 48000 * 60);

    juce::AudioBuffer<float> buffer (channels, blockSize);

    for (juce::int64 start = 0; start < length; start += blockSize)
        reader.read (&buffer, 0, blockSize, start, true, channels > 1);

    const juce::int64 positions[] = { -100, length / 2, length - 100, length + 100 };

    for (auto position : positions)
        reader.read (&buffer, 0, blockSize, position, true, channels > 1);
}

} // namespace qvfuzz
