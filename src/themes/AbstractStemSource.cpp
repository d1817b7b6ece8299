#include "themes/AbstractStemSource.h"

#include "common/SharedResources.h"
#include "common/FFmpegOggVorbisReader.h"

namespace QVAudioEngineV4
{

void AbstractStemSource::contribute (juce::AudioBuffer<float>& destination,
                                     const juce::AudioBuffer<float>& source,
                                     float gain,
                                     bool replace)
{
    const int numSamples = juce::jmin (destination.getNumSamples(), source.getNumSamples());
    const int sharedChannels = juce::jmin (destination.getNumChannels(), source.getNumChannels());

    for (int channel = 0; channel < sharedChannels; ++channel)
    {
        const float* samples = source.getReadPointer (channel);

        // The JUCE ramp functions take the constant-gain path (with their shortcuts for
        // 0 and 1) when the two gains are equal.
        if (replace)
            destination.copyFromWithRamp (channel, 0, samples, numSamples, lastGain, gain);
        else
            destination.addFromWithRamp (channel, 0, samples, numSamples, lastGain, gain);
    }

    // A replaced destination channel with no source channel behind it would keep stale audio.
    if (replace)
        for (int channel = sharedChannels; channel < destination.getNumChannels(); ++channel)
            destination.clear (channel, 0, destination.getNumSamples());

    lastGain = gain;
}

std::unique_ptr<juce::AudioFormatReader> AbstractStemSource::openReader (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return {};

    // Multistem files (more than one stereo pair) are where a render spends its time decoding:
    // their Ogg Vorbis is decoded by FFmpeg, about twice as fast as the framework's reader and
    // within its rounding. Stereo stems keep the framework's reader.
    std::unique_ptr<juce::AudioFormatReader> reader;

    if (file.hasFileExtension ("ogg"))
        if (reader = openFFmpegOggVorbisReader (file); reader != nullptr && reader->numChannels <= 2)
            reader.reset();

    if (reader == nullptr)
    {
        juce::SharedResourcePointer<SharedFormatManager> formatManager;
        reader.reset (formatManager->createReaderFor (file));
    }

    if (reader != nullptr && ! hasPlayableShape (*reader, file))
        reader.reset();

    return reader;
}

} // namespace QVAudioEngineV4
