// A project document: loaded into the engine's timeline with its tracks (themes of the fuzz
// library) and automations, saved back, then played for a few blocks from a position the input
// chooses, as playback and renders do.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& engine = qvfuzz::engine();
    const auto project = qvfuzz::parseInput (data, size);

    if (qvfuzz::leavesScratch (project))
        return 0;

    auto& timeline = *engine.timeline;
    timeline.loadFromJSON (project, &engine);
    juce::ignoreUnused (juce::JSON::toString (timeline.saveToJSON()));

    constexpr int blockSize = 512;
    timeline.setNonRealtime (true);
    timeline.prepareToPlay (48000.0, blockSize);
    timeline.setNextPlaybackPosition ((long long) (size * 977) % (10 * 48000));

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int block = 0; block < 8; ++block)
    {
        buffer.clear();
        timeline.processBlock (buffer, midi);
    }

    timeline.releaseResources();
    timeline.setNonRealtime (false);
    qvfuzz::resetEngine();
    return 0;
}
