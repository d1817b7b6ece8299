#pragma once

#include "common/QVJuce.h"

namespace qvtest
{

/** What the ffprobe program says about a media file's first audio stream. */
struct MediaProbe
{
    bool ok = false;          // ffprobe ran and found an audio stream
    juce::String formatName;  // the container, e.g. "aac" for an ADTS stream
    juce::String codecName;
    juce::String profile;     // e.g. "LC"
    int sampleRate = 0;
    int channels = 0;
    juce::int64 packets = -1; // audio packets counted by reading the whole file
    juce::String errorOutput; // what ffprobe wrote to standard error
};

/** Runs ffprobe on the file (counting its packets, which reads it whole). A forced format name
    (e.g. "aac") skips ffprobe's detection of the container. */
MediaProbe probeMedia (const juce::File& file, const juce::String& forcedFormat = {});

} // namespace qvtest
