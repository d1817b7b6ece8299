// Effect settings: the first byte chooses the receiver (the dynamics compressor, the limiter
// or the block compressor through setStateInformation, or a theme's effect chains through
// ThemePostProcessing::loadFromJSON), the rest is the settings. The effect then processes a
// signal that goes from silence to beyond full scale; its output must stay finite.
#include "FuzzSupport.h"
#include "audioeffects/Dynamics.h"
#include "audioeffects/QVCompressor.h"
#include "themes/ThemePostProcessing.h"

#include <cmath>

namespace
{
    constexpr int blockSize = 256;

    void fillSignal (juce::AudioBuffer<float>& buffer, int block)
    {
        const float level = (float) block * 0.6f;   // 0, then up to 4.2 (about +12 dB)

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (c, i, level * std::sin ((float) (block * blockSize + i) * 0.07f + (float) c));
    }

    void checkFinite (const juce::AudioBuffer<float>& buffer)
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (! std::isfinite (buffer.getSample (c, i)))
                    abort();   // an effect produced a value that is not a number
    }

    void runProcessor (juce::AudioProcessor& processor, const uint8_t* data, size_t size)
    {
        processor.setStateInformation (data, (int) size);
        processor.prepareToPlay (48000.0, blockSize);

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (int block = 0; block < 8; ++block)
        {
            fillSignal (buffer, block);
            processor.processBlock (buffer, midi);
            checkFinite (buffer);
        }

        processor.releaseResources();
    }

    void runChains (const uint8_t* data, size_t size)
    {
        QVAudioEngineV4::ThemePostProcessing chains;
        chains.loadFromJSON (qvfuzz::parseInput (data, size));
        chains.prepareToPlay (48000.0, blockSize);

        juce::AudioBuffer<float> buffer (2, blockSize);

        for (int block = 0; block < 8; ++block)
        {
            fillSignal (buffer, block);
            chains.processBlockPreGain (juce::AudioBuffer<float> (buffer.getArrayOfWritePointers(), 2, blockSize));
            chains.processBlockPostGain (juce::AudioBuffer<float> (buffer.getArrayOfWritePointers(), 2, blockSize));
            checkFinite (buffer);
        }

        chains.releaseResources();
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    qvfuzz::initialise();

    if (size == 0)
        return 0;

    const auto choice = data[0] % 4;
    ++data;
    --size;

    switch (choice)
    {
        case 0: { QVAudioEngineV4::QVDynamicsProcessor p; runProcessor (p, data, size); break; }
        case 1: { QVAudioEngineV4::QVLimiterProcessor p;  runProcessor (p, data, size); break; }
        case 2: { QVCompressorProcessor p;                 runProcessor (p, data, size); break; }
        default: runChains (data, size); break;
    }

    return 0;
}
