#include "themes/StemReadAhead.h"
#include "themes/ThemeSource.h"
#include "common/SharedResources.h"

#include "AudioFixtures.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"

#include <gtest/gtest.h>

using namespace QVAudioEngineV4;

namespace
{
    /** Read-ahead sizes a render must not depend on: below the ring's minimum, at it, and the
        default. */
    constexpr int readAheadSizes[] { 512, 1024, 16384 };

    /** Checks every sample of [from, to) against the frame the function gives for it (silence
        for a frame below 0), naming the first few that differ. */
    template <typename ExpectedValue>
    void expectValues (const juce::AudioBuffer<float>& out, int from, int to, ExpectedValue expected, const std::string& what)
    {
        int failures = 0;

        for (int c = 0; c < out.getNumChannels(); ++c)
            for (int i = from; i < to && failures < 5; ++i)
                if (out.getSample (c, i) != expected (c, i))
                {
                    ADD_FAILURE() << what << ": channel " << c << " sample " << i << " holds frame "
                                  << qvtest::decodeFrame (out.getSample (c, i)) << ", expected "
                                  << qvtest::decodeFrame (expected (c, i));
                    ++failures;
                }
    }
}

//==============================================================================
// Offline reads give exactly the stream's frames whatever the read-ahead, the block size, the
// thread's timing (with a thread, or none at all) and the ring's state after positioning: a
// jump back starts the ring again, a jump forward within it keeps what is buffered.
TEST (StemReadAhead, OfflineReadsAreExactForEveryReadAheadAndBlockSize)
{
    qvtest::TempFolder folder;
    const auto file = folder.getChildFile ("stem.wav");
    constexpr int fileLength = 3000;
    ASSERT_TRUE (qvtest::writeIndexedWav (file, 2, fileLength, 32));

    juce::SharedResourcePointer<SharedFormatManager> formats;
    std::unique_ptr<juce::AudioFormatReader> reader (formats->createReaderFor (file));
    ASSERT_NE (reader, nullptr);

    juce::SharedResourcePointer<BufferingThreadsArray> threads;
    juce::CriticalSection readerLock;

    struct Path { const char* what; juce::int64 start, jumpTo; };

    // Read 4000 frames from start, jump, read 5000 more.
    const Path paths[] {
        { "from before 0 past the end, back into the file", -700, 1200 },
        { "from the end's last frames, forward within the ring", 2500, 2500 + 4000 + 300 },
        { "from far beyond the end, back to 0", 50000, 0 },
    };

    for (const auto wrap : { StemReadAhead::Wrap::none, StemReadAhead::Wrap::loop })
        for (const bool withThread : { true, false })
            for (const int readAhead : readAheadSizes)
                for (const int blockSize : qvtest::testBlockSizes)
                    for (const auto& path : paths)
                    {
                        const auto what = std::string (wrap == StemReadAhead::Wrap::loop ? "loop" : "one pass")
                                          + (withThread ? "" : ", no thread") + ", read-ahead " + std::to_string (readAhead)
                                          + ", block " + std::to_string (blockSize) + ": " + path.what;

                        StemReadAhead source (*reader, readerLock, withThread ? threads->getNextThread() : nullptr, 2,
                                              readAhead, wrap);
                        source.setNextReadPosition (path.start);
                        // Prepared for 512-sample blocks in real time: the largest blocks exceed the ring.
                        source.prepareToPlay (512, 48000.0, false, true);

                        const auto readFrom = [&] (int total)
                        {
                            juce::AudioBuffer<float> out (2, total);

                            for (int done = 0; done < total; done += blockSize)
                                source.readExactly (juce::AudioSourceChannelInfo (&out, done, juce::jmin (blockSize, total - done)));

                            return out;
                        };

                        const auto frameValue = [&] (juce::int64 frame, int c)
                        {
                            if (wrap == StemReadAhead::Wrap::loop)
                                return qvtest::encodeSample (((frame % fileLength) + fileLength) % fileLength, c);

                            return frame >= 0 && frame < fileLength ? qvtest::encodeSample (frame, c) : 0.0f;
                        };

                        const auto first = readFrom (4000);
                        expectValues (first, 0, 4000, [&] (int c, int i) { return frameValue (path.start + i, c); }, what);
                        ASSERT_EQ (source.getNextReadPosition(), path.start + 4000) << what;

                        source.setNextReadPosition (path.jumpTo);
                        const auto second = readFrom (5000);
                        expectValues (second, 0, 5000, [&] (int c, int i) { return frameValue (path.jumpTo + i, c); }, what + ", after the jump");
                        ASSERT_EQ (source.getNextReadPosition(), path.jumpTo + 5000) << what;

                        if (testing::Test::HasFailure())
                            return;
                    }
}

TEST (StemReadAhead, UnpreparedOrReleasedSourceIsSilentAndMovesOn)
{
    qvtest::TempFolder folder;
    const auto file = folder.getChildFile ("stem.wav");
    ASSERT_TRUE (qvtest::writeIndexedWav (file, 2, 3000, 32));
    juce::SharedResourcePointer<SharedFormatManager> formats;
    std::unique_ptr<juce::AudioFormatReader> reader (formats->createReaderFor (file));
    ASSERT_NE (reader, nullptr);
    juce::SharedResourcePointer<BufferingThreadsArray> threads;
    juce::CriticalSection readerLock;

    StemReadAhead source (*reader, readerLock, threads->getNextThread(), 2, 4096, StemReadAhead::Wrap::none);
    EXPECT_EQ (source.getCapacity(), 0);

    for (const int pass : { 0, 1 })
    {
        juce::AudioBuffer<float> out (2, 512);
        out.clear();
        out.setSample (0, 10, 0.5f);
        source.setNextReadPosition (100);
        source.readExactly (juce::AudioSourceChannelInfo (&out, 0, 256));
        source.read (juce::AudioSourceChannelInfo (&out, 256, 256));
        EXPECT_TRUE (qvtest::isSilent (out, 0, 512)) << "pass " << pass;
        EXPECT_EQ (source.getNextReadPosition(), 612) << "pass " << pass;

        source.prepareToPlay (512, 48000.0, true, true);
        EXPECT_GE (source.getCapacity(), StemReadAhead::offlineMinimumFrames);
        source.releaseResources();
        EXPECT_EQ (source.getCapacity(), 0);
    }
}

//==============================================================================
namespace
{
    /** A theme folder of one layout, and what its mix must be at theme position p once the
        stems have faded in: the stems' own samples. */
    struct LayoutCase
    {
        const char* name;
        std::function<void (const juce::File& folder)> write;
        std::function<float (int channel, juce::int64 position)> stemSamples;
        int exactFrom, exactTo;   // the span where the mix is exactly the stems' samples
    };

    constexpr int fileLength = 10000, cleanStart = 1000, loopLength = 8000, ending = 1000;

    juce::String loopJSON()
    {
        return R"("Loop": {"clean_start_length": )" + juce::String (cleanStart) + R"(, "loop_length": )"
               + juce::String (loopLength) + R"(, "ending_length": )" + juce::String (ending) + "}";
    }

    std::vector<LayoutCase> layoutCases()
    {
        return {
            // One looping stem shorter than the read-ahead, with a clean-start companion for its
            // first pass (frames 200000 on). The first block ramps the stem in.
            { "version 1",
              [] (const juce::File& folder)
              {
                  EXPECT_TRUE (qvtest::writeIndexedWav (folder.getChildFile ("01.wav"), 2, 3000, 32));
                  EXPECT_TRUE (qvtest::writeIndexedWav (folder.getChildFile ("01cs.wav"), 2, 3000, 32, 200000));
                  EXPECT_TRUE (qvtest::writeThemeConfig (folder, qvtest::parseJSON (R"({"version": 1, "files": ["01"],
                                                                                       "Patterns": {"AAA": [0]}})")));
              },
              [] (int c, juce::int64 p) { return qvtest::encodeSample (p < 3000 ? 200000 + p : p % 3000, c); },
              256, 40000 },

            // One cross-looping stem per file: the first pass up to the loop end plays the file
            // as it is once the 480-sample fade-in and the first block's ramp are over.
            { "version 2",
              [] (const juce::File& folder)
              {
                  EXPECT_TRUE (qvtest::writeStemWav (folder.getChildFile ("01.wav"), 0, fileLength));
                  EXPECT_TRUE (qvtest::writeThemeConfig (folder, qvtest::parseJSON (R"({"version": 2, "files": ["01.wav"],
                                                                                       "Patterns": {"AAA": [0]}, )" + loopJSON() + "}")));
              },
              [] (int c, juce::int64 p) { return qvtest::encodeSample (p, c); },
              512, cleanStart + loopLength },

            // Two stems in one multistem file, mixed at 1.
            { "version 3",
              [] (const juce::File& folder)
              {
                  EXPECT_TRUE (qvtest::writeMultistemWav (folder.getChildFile ("multi.wav"), 2, fileLength));
                  EXPECT_TRUE (qvtest::writeThemeConfig (folder, qvtest::parseJSON (R"({"version": 3, "multistem": "multi.wav",
                                                                                       "Patterns": {"AAA": [0, 1]}, )" + loopJSON() + "}")));
              },
              [] (int c, juce::int64 p) { return qvtest::encodeSample (p, c) + qvtest::encodeSample (p, 2 + c); },
              512, cleanStart + loopLength },
        };
    }

    /** Loads the theme with the read-ahead size and renders it offline from 0 in 256-sample blocks. */
    juce::AudioBuffer<float> renderTheme (const juce::File& folder, int readAhead, int total)
    {
        AudioSettings settings;
        settings.audioExtension = "wav";
        settings.preBufferSize = readAhead;
        auto source = ThemeSource::createThemeSource ("Theme", folder.getChildFile ("config.json"), settings);

        if (source == nullptr || ! source->initialised)
        {
            ADD_FAILURE() << "theme did not load";
            return {};
        }

        source->properties.realtime = false;
        source->prepareToPlay (256, 48000.0);
        source->setNextReadPosition (0);
        auto out = qvtest::renderSource (*source, 2, total, 256);
        source->releaseResources();
        return out;
    }
}

// Rendered offline, a theme of any layout gives the same samples whatever the read-ahead size,
// and they are the stems' own: no block reads as silence or as frames of another position.
TEST (StemReadAhead, ThemesRenderTheSameOfflineWhateverTheReadAhead)
{
    constexpr int total = 40000;   // the loop point comes four times

    for (const auto& layout : layoutCases())
    {
        qvtest::TempFolder temp;
        const auto folder = temp.getChildFile ("Theme");
        ASSERT_TRUE (folder.createDirectory().wasOk());
        layout.write (folder);

        const auto reference = renderTheme (folder, readAheadSizes[0], total);
        ASSERT_EQ (reference.getNumSamples(), total) << layout.name;
        expectValues (reference, layout.exactFrom, layout.exactTo,
                      [&] (int c, int i) { return layout.stemSamples (c, i); }, layout.name);

        for (const int readAhead : readAheadSizes)
        {
            const auto out = renderTheme (folder, readAhead, total);
            ASSERT_EQ (out.getNumSamples(), total) << layout.name;
            expectValues (out, 0, total, [&] (int c, int i) { return reference.getSample (c, i); },
                          std::string (layout.name) + ", read-ahead " + std::to_string (readAhead) + " against 512");
        }
    }
}
