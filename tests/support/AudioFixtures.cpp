/*
 * Writes fixture audio files and checks decoded audio against them. Each writer fills a buffer and
 * hands it to writeBuffer, which stores it at 48000 Hz. Indexed fixtures use encodeSample, so each
 * sample records its frame and channel. readWholeFile gives the reference decode, and renderSource
 * pulls audio from a source under test. expectSameAudio compares the two and uses decodeFrame and
 * decodeChannel to say which frame and channel each wrong value holds.
 */
#include "AudioFixtures.h"

#include <cmath>

#include <gtest/gtest.h>

namespace qvtest
{

namespace
{
    constexpr float codeScale = 8388608.0f;   // 2^23
    constexpr juce::int64 frameWrap = 524288; // 2^19

    bool writeBuffer (const juce::File& file, juce::AudioFormat& format,
                      const juce::AudioBuffer<float>& data, int bitsPerSample, int qualityIndex)
    {
        // Removes any old file first, so the new data does not follow old contents in the stream.
        file.deleteFile();
        auto stream = file.createOutputStream();

        if (stream == nullptr)
            return false;

        // The stream stays owned here until a writer exists, so if creation fails the stream is
        // still freed when it leaves scope.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 48000.0,
                                                                                (unsigned int) data.getNumChannels(),
                                                                                bitsPerSample, {}, qualityIndex));
        if (writer == nullptr)
            return false;

        stream.release();   // the writer owns it now

        // A zero-frame buffer skips the write, as writeEmptyWav needs. The writer finishes the
        // file when it is destroyed on return.
        return data.getNumSamples() == 0
            || writer->writeFromAudioSampleBuffer (data, 0, data.getNumSamples());
    }
}

float encodeSample (juce::int64 frame, int channel)
{
    // For example, frame 3, channel 1 gives (3 * 16 + 1 + 1) / 2^23 = 50 / 8388608. The + 1 keeps
    // every code above 0, so 0.0 is free to mean silence.
    return (float) ((frame % frameWrap) * 16 + channel + 1) / codeScale;
}

juce::int64 decodeFrame (float sample)
{
    // Rounding to the nearest code absorbs small format errors. Code 50 decodes as frame (50 - 1)
    // / 16 = 3.
    const auto code = (juce::int64) std::llround ((double) sample * codeScale);
    // Silence and negative samples give -1 instead of a frame.
    return code <= 0 ? -1 : (code - 1) / 16;
}

int decodeChannel (float sample)
{
    const auto code = (juce::int64) std::llround ((double) sample * codeScale);
    // Code 50 gives channel (50 - 1) % 16 = 1.
    return code <= 0 ? -1 : (int) ((code - 1) % 16);
}

bool writeIndexedWav (const juce::File& file, int numChannels, int numFrames, int bitsPerSample, juce::int64 frameOffset)
{
    juce::AudioBuffer<float> data (numChannels, numFrames);

    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < numFrames; ++i)
            data.setSample (c, i, encodeSample (frameOffset + i, c));

    juce::WavAudioFormat wav;
    return writeBuffer (file, wav, data, bitsPerSample, 0);
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& data, int bitsPerSample)
{
    juce::WavAudioFormat wav;
    return writeBuffer (file, wav, data, bitsPerSample, 0);
}

bool writeOggVorbis (const juce::File& file, int numChannels, int numFrames,
                     const std::function<float (int, int)>& generator, int qualityIndex)
{
    juce::AudioBuffer<float> data (numChannels, numFrames);

    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < numFrames; ++i)
            data.setSample (c, i, generator (i, c));

    juce::OggVorbisAudioFormat ogg;
    return writeBuffer (file, ogg, data, 16, qualityIndex);
}

bool writeEmptyWav (const juce::File& file, int numChannels)
{
    juce::AudioBuffer<float> data (numChannels, 0);
    juce::WavAudioFormat wav;
    return writeBuffer (file, wav, data, 24, 0);
}

juce::AudioBuffer<float> readWholeFile (const juce::File& file)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));

    if (reader == nullptr)
        return {};

    // If the file cannot be opened, the caller gets an empty buffer with no channels.
    juce::AudioBuffer<float> data ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&data, 0, data.getNumSamples(), 0, true, true);
    return data;
}

juce::AudioBuffer<float> renderSource (juce::AudioSource& source, int numChannels, int totalSamples, int blockSize)
{
    juce::AudioBuffer<float> out (numChannels, totalSamples);
    out.clear();

    for (int done = 0; done < totalSamples;)
    {
        // The last block may be shorter: 1000 samples in blocks of 256 are pulled as 256, 256, 256
        // and 232.
        const int n = juce::jmin (blockSize, totalSamples - done);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, done, n));
        done += n;
    }

    return out;
}

void expectSameAudio (const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected,
                      int from, int to, const juce::String& what, float tolerance)
{
    // The count covers all channels, so the whole check stops after five reported samples. actual
    // must have at least as many channels as expected.
    int failures = 0;

    for (int c = 0; c < expected.getNumChannels(); ++c)
        for (int i = from; i < to && failures < 5; ++i)
            if (std::abs (actual.getSample (c, i) - expected.getSample (c, i)) > tolerance)
            {
                const float a = actual.getSample (c, i), e = expected.getSample (c, i);
                ADD_FAILURE() << what << ": channel " << c << " sample " << i << " is " << a
                              << " (frame " << decodeFrame (a) << " of channel " << decodeChannel (a) << "), expected "
                              << e << " (frame " << decodeFrame (e) << " of channel " << decodeChannel (e) << ")";
                ++failures;
            }
}

bool isSilent (const juce::AudioBuffer<float>& buffer, int from, int to)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = from; i < to; ++i)
            if (buffer.getSample (c, i) != 0.0f)
                return false;

    return true;
}

} // namespace qvtest
