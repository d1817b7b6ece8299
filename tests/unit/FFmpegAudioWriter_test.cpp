#include <gtest/gtest.h>

#include "AudioFixtures.h"
#include "DspTestSupport.h"
#include "MediaProbe.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"
#include "common/FFmpegAudioFormat.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace QVAudioEngineV4;

namespace
{

constexpr int aacFrame = 1024;      // samples per AAC frame
constexpr int encoderDelay = 1024;  // priming before the first sample written; ADTS cannot say so

/** Left 1 kHz at 0.5, right 1.5 kHz at 0.25: swapped channels differ in frequency and level. */
struct Tone { double frequency; float amplitude; };
const Tone tones[] { { 1000.0, 0.5f }, { 1500.0, 0.25f } };

juce::AudioBuffer<float> makeTones (int numChannels, int length, double rate = 48000.0)
{
    juce::AudioBuffer<float> audio (numChannels, length);

    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < length; ++i)
            audio.setSample (c, i, tones[c].amplitude
                                   * (float) std::sin (juce::MathConstants<double>::twoPi * tones[c].frequency * i / rate));

    return audio;
}

/** An output stream that takes the first `capacity` bytes and refuses every write after them,
    like a disk that fills up. It records its deletion. */
class LimitedStream : public juce::OutputStream
{
public:
    LimitedStream (size_t capacityToUse, bool& deletedFlag) : capacity (capacityToUse), deleted (deletedFlag) {}
    ~LimitedStream() override { deleted = true; }

    void flush() override {}
    bool setPosition (juce::int64) override { return false; }
    juce::int64 getPosition() override { return (juce::int64) taken.getDataSize(); }

    bool write (const void* data, size_t numBytes) override
    {
        if (taken.getDataSize() + numBytes > capacity)
            return false;

        return taken.write (data, numBytes);
    }

    size_t getBytesTaken() const { return taken.getDataSize(); }

private:
    juce::MemoryOutputStream taken;
    const size_t capacity;
    bool& deleted;
};

std::unique_ptr<juce::AudioFormatWriter> createWriter (juce::OutputStream* stream, double rate, int numChannels,
                                                       int qualityOptionIndex = 0)
{
    FFmpegAudioFormat format;
    return std::unique_ptr<juce::AudioFormatWriter> (
        format.createWriterFor (stream, rate, (unsigned int) numChannels, 24, {}, qualityOptionIndex));
}

/** Writes the audio in blocks through a new writer onto the stream and deletes the writer, which
    finishes the stream. False when the writer could not be made or a write failed. */
bool writeThrough (juce::OutputStream* stream, const juce::AudioBuffer<float>& audio, int blockSize,
                   double rate = 48000.0, int qualityOptionIndex = 0)
{
    auto writer = createWriter (stream, rate, audio.getNumChannels(), qualityOptionIndex);

    if (writer == nullptr)
    {
        delete stream;
        return false;
    }

    for (int i = 0; i < audio.getNumSamples(); i += blockSize)
        if (! writer->writeFromAudioSampleBuffer (audio, i, juce::jmin (blockSize, audio.getNumSamples() - i)))
            return false;

    return true;
}

juce::MemoryBlock encode (const juce::AudioBuffer<float>& audio, int blockSize, double rate = 48000.0,
                          int qualityOptionIndex = 0)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (writeThrough (new juce::MemoryOutputStream (bytes, false), audio, blockSize, rate, qualityOptionIndex));
    return bytes;
}

/** The whole stream decoded through our own reader (priming included). */
juce::AudioBuffer<float> decode (const juce::MemoryBlock& bytes, double* rate = nullptr)
{
    FFmpegAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (bytes, true), true));

    if (reader == nullptr)
        return {};

    if (rate != nullptr)
        *rate = reader->sampleRate;

    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}

/** Signal to error ratio in dB of the decoded audio against the input over the input's
    [from, to), the decoded audio taken encoderDelay later. A sample lost or repeated at a frame
    boundary puts the rest out of step and the ratio falls below 18 dB at 1 kHz; at 256 kbit/s
    the tones come through at 45 dB and more. */
double alignedSnr (const juce::AudioBuffer<float>& decoded, const juce::AudioBuffer<float>& input,
                   int channel, int from, int to)
{
    double signal = 0.0, error = 0.0;

    for (int i = from; i < to; ++i)
    {
        const double x = input.getSample (channel, i);
        const double d = decoded.getSample (channel, i + encoderDelay) - x;
        signal += x * x;
        error += d * d;
    }

    return 10.0 * std::log10 (signal / juce::jmax (error, 1.0e-30));
}

/** Frequency from the zero crossings of [from, from + count). */
double measureFrequency (const juce::AudioBuffer<float>& audio, int channel, int from, int count, double rate)
{
    const auto* data = audio.getReadPointer (channel);
    int first = -1, last = -1, crossings = 0;

    for (int i = from + 1; i < from + count; ++i)
        if ((data[i - 1] < 0.0f) != (data[i] < 0.0f))
        {
            if (first < 0)
                first = i;

            last = i;
            ++crossings;
        }

    return crossings > 1 ? (crossings - 1) / 2.0 / ((last - first) / rate) : 0.0;
}

} // namespace

//==============================================================================
TEST (FFmpegAudioWriter, StreamIsAdtsAacLcAndHoldsEverySampleWritten)
{
    // ffprobe counts the stream's frames; 1024 samples each, they must cover the priming and
    // every sample written, with less than one frame of padding. Streams of two frames are too
    // short for FFmpeg's detection to tell ADTS from MP3 (both score alike on so few frame
    // headers), so those are probed as ADTS explicitly.
    struct Case { const char* name; int length; bool detectable; };
    const Case cases[] {
        { "one sample", 1, false },
        { "one frame less one sample", aacFrame - 1, false },
        { "46 whole frames", 46 * aacFrame, true },
        { "one second (46 frames and 896 samples)", 48000, true },
        { "46 whole frames and one sample", 46 * aacFrame + 1, true },
    };

    qvtest::TempFolder folder;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = folder.getChildFile (juce::String (c.length) + ".aac");
        const auto input = makeTones (2, c.length);
        ASSERT_TRUE (writeThrough (new juce::FileOutputStream (file), input, 256));

        const auto probe = qvtest::probeMedia (file, c.detectable ? "" : "aac");
        ASSERT_TRUE (probe.ok) << probe.errorOutput;
        EXPECT_EQ (probe.formatName, "aac");
        EXPECT_EQ (probe.codecName, "aac");
        EXPECT_EQ (probe.profile, "LC");
        EXPECT_EQ (probe.sampleRate, 48000);
        EXPECT_EQ (probe.channels, 2);
        EXPECT_TRUE (probe.errorOutput.isEmpty()) << probe.errorOutput;

        const auto duration = probe.packets * aacFrame;
        EXPECT_GE (duration, c.length + encoderDelay);
        EXPECT_LT (duration, c.length + encoderDelay + aacFrame);

        if (! c.detectable)
            continue;

        // Our reader finds the same frames; the last frame written, partial or whole, holds its
        // samples in place, and silence follows them.
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        const auto decoded = decode (bytes);
        EXPECT_EQ (decoded.getNumSamples(), duration);

        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_GT (alignedSnr (decoded, input, ch, 4 * aacFrame, c.length), 30.0) << "channel " << ch;
            EXPECT_GT (alignedSnr (decoded, input, ch, c.length - aacFrame, c.length), 30.0) << "channel " << ch;
            EXPECT_LT (qvtest::peakMagnitude (decoded, ch, c.length + encoderDelay, decoded.getNumSamples()), 0.02f)
                << "channel " << ch;
        }
    }
}

TEST (FFmpegAudioWriter, ReadBackGivesEachChannelsToneAndLevel)
{
    struct Case { const char* name; double rate; int channels; };
    const Case cases[] {
        { "stereo at 48000 Hz", 48000.0, 2 },
        { "mono at 48000 Hz", 48000.0, 1 },
        { "stereo at 44100 Hz", 44100.0, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto length = (int) c.rate * 2;
        double rate = 0.0;
        const auto decoded = decode (encode (makeTones (c.channels, length, c.rate), 512, c.rate), &rate);

        ASSERT_EQ (decoded.getNumChannels(), c.channels);
        EXPECT_EQ (rate, c.rate);

        // The middle second, well away from the priming and the end.
        const auto from = (int) c.rate / 2, count = (int) c.rate;

        for (int ch = 0; ch < c.channels; ++ch)
        {
            const auto rms = decoded.getRMSLevel (ch, from, count);
            EXPECT_NEAR (measureFrequency (decoded, ch, from, count, rate), tones[ch].frequency, 2.0) << "channel " << ch;
            EXPECT_NEAR (rms, tones[ch].amplitude / std::sqrt (2.0f), 0.03f * tones[ch].amplitude) << "channel " << ch;
        }
    }
}

TEST (FFmpegAudioWriter, BlockSizesGiveTheSameStream)
{
    // The writer frames its input itself: how it was cut up must not show in the bytes.
    const auto input = makeTones (2, 48000 + 123);
    const auto whole = encode (input, input.getNumSamples());
    ASSERT_GT (whole.getSize(), 0u);

    for (const int blockSize : qvtest::testBlockSizes)
        EXPECT_TRUE (encode (input, blockSize) == whole) << "block size " << blockSize;
}

TEST (FFmpegAudioWriter, NothingWrittenGivesAnEmptyStream)
{
    // ADTS has no header: a stream of no samples is no bytes.
    juce::MemoryBlock bytes;
    auto writer = createWriter (new juce::MemoryOutputStream (bytes, false), 48000.0, 2);
    ASSERT_NE (writer, nullptr);

    juce::AudioBuffer<float> empty (2, 16);
    EXPECT_TRUE (writer->writeFromAudioSampleBuffer (empty, 0, 0));
    writer.reset();
    EXPECT_EQ (bytes.getSize(), 0u);
}

TEST (FFmpegAudioWriter, QualityOptionsAreBitRatesWith256kFirst)
{
    FFmpegAudioFormat format;
    const auto options = format.getQualityOptions();
    EXPECT_EQ (options, juce::StringArray ({ "256 kbit/s", "96 kbit/s", "128 kbit/s", "160 kbit/s", "192 kbit/s", "320 kbit/s" }));

    // Noise makes the encoder spend the whole budget.
    constexpr double seconds = 3.0;
    juce::Random random (7);
    juce::AudioBuffer<float> noise (2, (int) (48000 * seconds));

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < noise.getNumSamples(); ++i)
            noise.setSample (c, i, random.nextFloat() * 0.6f - 0.3f);

    for (int index = 0; index < options.size(); ++index)
    {
        const auto bytes = encode (noise, 4096, 48000.0, index);
        const auto kbits = (double) bytes.getSize() * 8.0 / seconds / 1000.0;
        EXPECT_NEAR (kbits, options[index].getIntValue(), 0.06 * options[index].getIntValue()) << options[index];
    }
}

TEST (FFmpegAudioWriter, ParametersItCannotWriteGiveNoWriterAndLeaveTheStream)
{
    struct Case { const char* name; double rate; int channels; int quality; bool writable; };
    const Case cases[] {
        { "stereo 48000", 48000.0, 2, 0, true },
        { "mono 48000", 48000.0, 1, 0, true },
        { "stereo 96000", 96000.0, 2, 5, true },
        { "stereo 8000", 8000.0, 2, 1, true },
        { "rate between AAC rates", 47999.0, 2, 0, false },
        { "fractional rate", 48000.5, 2, 0, false },
        { "rate above AAC rates", 192000.0, 2, 0, false },
        { "no channels", 48000.0, 0, 0, false },
        { "three channels", 48000.0, 3, 0, false },
        { "six channels", 48000.0, 6, 0, false },
        { "quality index below the list", 48000.0, 2, -1, false },
        { "quality index past the list", 48000.0, 2, 6, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bool deleted = false;
        auto* stream = new LimitedStream (1 << 20, deleted);
        auto writer = createWriter (stream, c.rate, c.channels, c.quality);
        EXPECT_EQ (writer != nullptr, c.writable);
        EXPECT_FALSE (deleted);

        if (writer != nullptr)
        {
            EXPECT_TRUE (writer->isFloatingPoint());
            writer.reset();
            EXPECT_TRUE (deleted);
        }
        else
        {
            delete stream;
        }
    }

    EXPECT_EQ (createWriter (nullptr, 48000.0, 2), nullptr);
}

TEST (FFmpegAudioWriter, StreamThatRefusesBytesFailsTheWriteThatNeedsThem)
{
    // The stream sizes after each write of an unrestricted run say which write a full stream
    // refuses: the writer hands its bytes on within the write that made them.
    const auto input = makeTones (2, 2 * 48000);
    constexpr int blockSize = 256;
    std::vector<size_t> sizeAfterWrite;

    {
        juce::MemoryBlock bytes;
        auto* stream = new juce::MemoryOutputStream (bytes, false);
        auto writer = createWriter (stream, 48000.0, 2);
        ASSERT_NE (writer, nullptr);

        for (int i = 0; i < input.getNumSamples(); i += blockSize)
        {
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (input, i, blockSize));
            sizeAfterWrite.push_back (stream->getDataSize());
        }
    }

    for (const size_t capacity : { (size_t) 0, (size_t) 5000, sizeAfterWrite.back() - 1 })
    {
        SCOPED_TRACE ("capacity " + std::to_string (capacity));
        const auto expectedFailure = (size_t) (std::find_if (sizeAfterWrite.begin(), sizeAfterWrite.end(),
                                                             [capacity] (size_t s) { return s > capacity; })
                                               - sizeAfterWrite.begin());
        qvtest::LogCapture log;
        bool deleted = false;
        auto* stream = new LimitedStream (capacity, deleted);
        auto writer = createWriter (stream, 48000.0, 2);
        ASSERT_NE (writer, nullptr);

        size_t firstFailure = sizeAfterWrite.size();

        for (size_t w = 0; w < sizeAfterWrite.size(); ++w)
        {
            const bool ok = writer->writeFromAudioSampleBuffer (input, (int) w * blockSize, blockSize);

            if (w < firstFailure && ! ok)
                firstFailure = w;

            EXPECT_EQ (ok, w < firstFailure) << "write " << w << " after the first failure " << firstFailure;
        }

        EXPECT_EQ (firstFailure, expectedFailure);
        EXPECT_LE (stream->getBytesTaken(), capacity);

        // Finishing a failed stream does not crash; the failure was logged once.
        writer.reset();
        EXPECT_TRUE (deleted);
        EXPECT_EQ (log.getLines().size(), 1) << log.getLines().joinIntoString ("\n");
        EXPECT_TRUE (log.getLines()[0].startsWith ("FFmpeg audio: writing the AAC stream failed: ")) << log.getLines()[0];
    }
}

TEST (FFmpegAudioWriter, SamplesThatAreNotFiniteAreWrittenAsSilence)
{
    // The encoder refuses a frame holding NaN or infinity (or near it), which would end the
    // stream: one bad sample from a mix must not cost the rest of a render.
    const auto length = 48000;
    auto input = makeTones (2, length);
    input.setSample (0, 10000, std::numeric_limits<float>::quiet_NaN());
    input.setSample (1, 10001, std::numeric_limits<float>::infinity());
    input.setSample (0, 20000, -std::numeric_limits<float>::infinity());
    input.setSample (1, 30000, 1.0e30f);

    qvtest::LogCapture log;
    const auto decoded = decode (encode (input, 256));
    ASSERT_GE (decoded.getNumSamples(), length + encoderDelay);
    EXPECT_TRUE (log.getLines().isEmpty()) << log.getLines().joinIntoString ("\n");

    for (int ch = 0; ch < 2; ++ch)
    {
        for (int i = 0; i < decoded.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (decoded.getSample (ch, i))) << "channel " << ch << " sample " << i;

        // The tone goes on after the bad samples.
        EXPECT_GT (alignedSnr (decoded, input, ch, 32000, length), 30.0) << "channel " << ch;
    }
}
