/*
 * Builds theme folders for tests: WAVs whose samples encode frame and channel through
 * encodeSample, sine-tone multistem files in WAV or Ogg, and version-3 config.json files made from
 * the loop lengths and Patterns text. parseJSON records a test failure on bad JSON. LogCapture
 * stands in as the current juce::Logger and keeps each line under a lock.
 */
#include "ThemeFixtures.h"

#include "AudioFixtures.h"

#include <gtest/gtest.h>

namespace qvtest
{

// Channel 2 * stemIndex + c is encoded, so stem 1 writes the values that channels 2 and 3 hold in
// a multistem file.
bool writeStemWav (const juce::File& file, int stemIndex, int numFrames, int bitsPerSample)
{
    juce::AudioBuffer<float> data (2, numFrames);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < numFrames; ++i)
            data.setSample (c, i, encodeSample (i, 2 * stemIndex + c));

    return writeWav (file, data, bitsPerSample);
}

bool writeMultistemWav (const juce::File& file, int numStems, int numFrames, int bitsPerSample)
{
    juce::AudioBuffer<float> data (2 * numStems, numFrames);

    for (int c = 0; c < 2 * numStems; ++c)
        for (int i = 0; i < numFrames; ++i)
            data.setSample (c, i, encodeSample (i, c));

    return writeWav (file, data, bitsPerSample);
}

bool writeThemeConfig (const juce::File& folder, const juce::var& config)
{
    return folder.createDirectory().wasOk()
        && folder.getChildFile ("config.json").replaceWithText (juce::JSON::toString (config));
}

bool writeOneStemTheme (const juce::File& folder, int numFrames, int cleanStart, int loopLength, int ending)
{
    return writeMultistemTheme (folder, 1, numFrames, cleanStart, loopLength, ending, R"({"AAA": [0]})");
}

namespace
{
    // The var takes the reference-counted objects; Patterns goes through parseJSON, so bad pattern
    // text fails the calling test but the config is still built.
    juce::var makeV3Config (const juce::String& multistemName, int cleanStart, int loopLength, int ending,
                            const juce::String& patterns)
    {
        auto* loop = new juce::DynamicObject();
        loop->setProperty ("clean_start_length", cleanStart);
        loop->setProperty ("loop_length", loopLength);
        loop->setProperty ("ending_length", ending);

        auto* config = new juce::DynamicObject();
        config->setProperty ("version", 3);
        config->setProperty ("multistem", multistemName);
        config->setProperty ("Loop", loop);
        config->setProperty ("Patterns", parseJSON (patterns));
        return config;
    }
}

// Stops at the first failure, so no config.json is written when the WAV could not be.
bool writeMultistemTheme (const juce::File& folder, int numStems, int numFrames, int cleanStart, int loopLength,
                          int ending, const juce::String& patterns)
{
    return folder.createDirectory().wasOk()
        && writeMultistemWav (folder.getChildFile ("multistem.wav"), numStems, numFrames)
        && writeThemeConfig (folder, makeV3Config ("multistem.wav", cleanStart, loopLength, ending, patterns));
}

bool writeToneTheme (const juce::File& folder, const std::vector<double>& frequencies, double seconds,
                     const juce::String& patterns, const juce::String& extension)
{
    // At 48 kHz, 3 seconds make 144000 frames; the config then gets a clean start of 48000, an
    // ending of 24000 and a loop of 144000 - 72000 = 72000.
    const int numFrames = (int) (seconds * 48000.0);
    const int numStems = (int) frequencies.size();
    juce::AudioBuffer<float> data (2 * numStems, numFrames);

    for (int s = 0; s < numStems; ++s)
        for (int i = 0; i < numFrames; ++i)
            for (int c = 0; c < 2; ++c)
                data.setSample (2 * s + c, i, 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi
                                                                         * frequencies[(size_t) s] * i / 48000.0));

    const auto name = "multistem." + extension;
    const auto file = folder.getChildFile (name);

    if (! folder.createDirectory().wasOk())
        return false;

    // Deleted first so the new file is not written after an old one's bytes.
    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr)
        return false;

    juce::WavAudioFormat wav;
    juce::OggVorbisAudioFormat ogg;
    auto& format = extension == "ogg" ? (juce::AudioFormat&) ogg : (juce::AudioFormat&) wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 48000.0, (unsigned int) data.getNumChannels(),
                                                                            extension == "ogg" ? 16 : 32, {}, extension == "ogg" ? 5 : 0));
    if (writer == nullptr)
        return false;

    // The writer now owns the stream and deletes it; had createWriterFor failed, the unique_ptr
    // would still own and delete it.
    stream.release();

    if (! writer->writeFromAudioSampleBuffer (data, 0, numFrames))
        return false;

    // Deleting the writer finishes and closes the file before the config names it.
    writer.reset();
    return writeThemeConfig (folder, makeV3Config (name, 48000, numFrames - 72000, 24000, patterns));
}

// EXPECT_TRUE is not fatal: on an error the test goes on with whatever result holds.
juce::var parseJSON (const juce::String& text)
{
    juce::var result;
    const auto parsed = juce::JSON::parse (text, result);
    EXPECT_TRUE (parsed.wasOk()) << parsed.getErrorMessage() << " in " << text;
    return result;
}

// The previous logger comes back on destruction, so nested captures must end in reverse order.
LogCapture::LogCapture() : previous (juce::Logger::getCurrentLogger())
{
    juce::Logger::setCurrentLogger (this);
}

LogCapture::~LogCapture()
{
    juce::Logger::setCurrentLogger (previous);
}

juce::StringArray LogCapture::getLines() const
{
    const juce::ScopedLock sl (lock);
    return lines;
}

bool LogCapture::contains (const juce::String& line) const
{
    return getLines().contains (line);
}

// This may be called from any thread; getLines copies the lines under the same lock.
void LogCapture::logMessage (const juce::String& message)
{
    const juce::ScopedLock sl (lock);
    lines.add (message);
}

} // namespace qvtest
