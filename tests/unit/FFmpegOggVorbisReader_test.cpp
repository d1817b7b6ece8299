#include "common/FFmpegOggVorbisReader.h"

#include "AudioFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace QVAudioEngineV4;

// FFmpeg's Ogg Vorbis path gives the framework reader's length, channel order and frames (within
// 1e-4) for straight reads and for reads anywhere: back, forward within the decoder's reach, far
// forward (a seek by granule position), across the end and beyond it.
TEST (FFmpegOggVorbisReader, MatchesTheFrameworkDecodeForAnyRead)
{
    qvtest::TempFolder folder;
    constexpr int numFrames = 4 * 48000;

    for (const int channels : { 1, 2, 4, 6, 8, 16 })
    {
        SCOPED_TRACE (std::to_string (channels) + " channels");
        const auto file = folder.getChildFile ("c" + juce::String (channels) + ".ogg");

        // Each channel its own tone and offset, so that a channel out of place shows.
        ASSERT_TRUE (qvtest::writeOggVorbis (file, channels, numFrames, [] (int i, int c)
        {
            return 0.05f * (float) (c + 1) / 16.0f + 0.3f * std::sin (0.002f * (float) (c + 1) * (float) i);
        }));

        const auto reference = qvtest::readWholeFile (file);
        auto reader = openFFmpegOggVorbisReader (file);
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ ((int) reader->numChannels, channels);
        ASSERT_EQ (reader->lengthInSamples, reference.getNumSamples());
        EXPECT_EQ (reader->sampleRate, 48000.0);

        const int length = reference.getNumSamples();
        juce::AudioBuffer<float> out (channels, length + 5000);

        const auto expectRead = [&] (juce::int64 start, int count, const char* what)
        {
            out.clear();
            reader->read (&out, 0, count, start, true, true);

            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < count; ++i)
                {
                    const auto frame = start + i;
                    const float expected = frame >= 0 && frame < length ? reference.getSample (c, (int) frame) : 0.0f;
                    ASSERT_NEAR (out.getSample (c, i), expected, 1.0e-4f)
                        << what << " from " << start << ": channel " << c << " frame " << frame;
                }
        };

        expectRead (0, length, "straight");

        // A fixed walk of positioned reads.
        juce::Random random (channels);

        for (int n = 0; n < 40; ++n)
        {
            const auto start = (juce::int64) random.nextInt (length + 2000) - 1000;
            expectRead (start, 1 + random.nextInt (9000), "random");
        }

        expectRead (length - 300, 3000, "across the end");
        expectRead (length + 100, 500, "beyond the end");
        expectRead (170000, 4096, "far forward");
        expectRead (1000, 4096, "back near the start");
    }
}

TEST (FFmpegOggVorbisReader, OtherFilesAreLeftToOtherReaders)
{
    qvtest::TempFolder folder;
    const auto wav = folder.getChildFile ("a.ogg");
    ASSERT_TRUE (qvtest::writeIndexedWav (wav, 2, 1000));   // a WAV file named .ogg
    const auto text = folder.getChildFile ("b.ogg");
    ASSERT_TRUE (text.replaceWithText ("not audio"));

    EXPECT_EQ (openFFmpegOggVorbisReader (wav), nullptr);
    EXPECT_EQ (openFFmpegOggVorbisReader (text), nullptr);
    EXPECT_EQ (openFFmpegOggVorbisReader (folder.getChildFile ("missing.ogg")), nullptr);
}

// An Ogg page may carry no segments at all. Such a page (here right after the identification
// header's page, where the reader gathers the other headers) holds nothing: the file reads as it
// would without it.
TEST (FFmpegOggVorbisReader, PageWithoutSegmentsIsSkipped)
{
    qvtest::TempFolder folder;
    const auto original = folder.getChildFile ("original.ogg");
    ASSERT_TRUE (qvtest::writeOggVorbis (original, 2, 48000, [] (int i, int c)
    {
        return 0.3f * std::sin (0.003f * (float) (c + 1) * (float) i);
    }));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (original.loadFileAsData (bytes));
    const auto* data = static_cast<const juce::uint8*> (bytes.getData());
    ASSERT_GT (bytes.getSize(), (size_t) 27);
    ASSERT_EQ (std::memcmp (data, "OggS", 4), 0);

    size_t firstPageEnd = 27 + data[26];

    for (int i = 0; i < data[26]; ++i)
        firstPageEnd += data[27 + i];

    // "OggS", version 0, no flags, granule -1 (no packet ends here), the stream's serial number,
    // a sequence number, a checksum, and 0 segments.
    juce::uint8 emptyPage[27] = { 'O', 'g', 'g', 'S', 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
    std::memcpy (emptyPage + 14, data + 14, 4);

    juce::MemoryOutputStream damaged;
    damaged.write (data, firstPageEnd);
    damaged.write (emptyPage, sizeof (emptyPage));
    damaged.write (data + firstPageEnd, bytes.getSize() - firstPageEnd);

    const auto file = folder.getChildFile ("empty-page.ogg");
    ASSERT_TRUE (file.replaceWithData (damaged.getData(), damaged.getDataSize()));

    const auto reference = qvtest::readWholeFile (original);
    auto reader = openFFmpegOggVorbisReader (file);
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, reference.getNumSamples());

    juce::AudioBuffer<float> out (2, reference.getNumSamples());
    reader->read (&out, 0, out.getNumSamples(), 0, true, true);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < out.getNumSamples(); ++i)
            ASSERT_NEAR (out.getSample (c, i), reference.getSample (c, i), 1.0e-4f) << "channel " << c << " frame " << i;
}

// The identification header's rate goes to the decoder as an int. A damaged header claiming
// more than a stem may have (up to 4.29 GHz in its 32 bits) is refused before it gets there.
TEST (FFmpegOggVorbisReader, ARateBeyondWhatAStemMayDeclareIsRefused)
{
    qvtest::TempFolder folder;
    const auto original = folder.getChildFile ("original.ogg");
    ASSERT_TRUE (qvtest::writeOggVorbis (original, 2, 4800, [] (int i, int) { return 0.1f * std::sin (0.01f * (float) i); }));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (original.loadFileAsData (bytes));
    auto* data = static_cast<juce::uint8*> (bytes.getData());
    const size_t rateOffset = 27 + data[26] + 12;   // the first packet, after its page's lacing
    ASSERT_GT (bytes.getSize(), rateOffset + 4);
    ASSERT_EQ (juce::ByteOrder::littleEndianInt (data + rateOffset), 48000u);

    struct Case { juce::uint32 rate; bool opens; };

    for (const auto& c : { Case { 48000, true }, Case { 768000, true }, Case { 768001, false }, Case { 0xff000000u, false } })
    {
        for (int i = 0; i < 4; ++i)
            data[rateOffset + (size_t) i] = (juce::uint8) (c.rate >> (8 * i));

        const auto file = folder.getChildFile ("rate.ogg");
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
        EXPECT_EQ (openFFmpegOggVorbisReader (file) != nullptr, c.opens) << c.rate;
    }
}
