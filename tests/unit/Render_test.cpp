#include "engine/AudioEngine.h"
#include "engine/RenderJob.h"

#include "AudioFixtures.h"
#include "DspTestSupport.h"
#include "MediaProbe.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace QVAudioEngineV4;

namespace
{
    /** Records what a render reports; waits for its end. */
    class RenderRecorder : public RenderJob::Listener
    {
    public:
        void renderProgress (float progress) override
        {
            const std::lock_guard<std::mutex> lg (mutex);
            progress_.push_back (progress);
        }

        void renderFinished (bool success) override
        {
            // The file must already be complete and closed when the end is reported.
            const std::lock_guard<std::mutex> lg (mutex);
            results.push_back (success);
            fileSizeAtEnd = file.getSize();
            ended.notify_all();
        }

        /** The success flag of the end; fails the test when no end came within the time. */
        bool waitForEnd (int timeoutMs = 60000)
        {
            std::unique_lock<std::mutex> ul (mutex);
            EXPECT_TRUE (ended.wait_for (ul, std::chrono::milliseconds (timeoutMs), [this] { return ! results.empty(); }));
            return ! results.empty() && results.front();
        }

        std::vector<bool> getResults() { const std::lock_guard<std::mutex> lg (mutex); return results; }
        std::vector<float> getProgress() { const std::lock_guard<std::mutex> lg (mutex); return progress_; }

        juce::File file;
        juce::int64 fileSizeAtEnd = -1;

    private:
        std::mutex mutex;
        std::condition_variable ended;
        std::vector<bool> results;
        std::vector<float> progress_;
    };

    /** An engine (no device) whose library holds the one-stem theme "One". */
    class RenderEngine : public ::testing::Test
    {
    protected:
        RenderEngine()
        {
            EXPECT_TRUE (qvtest::writeOneStemTheme (library.getChildFile ("One"), 44000, 20000, 20000, 4000));
            engine.libraryPath = library.getFolder();
        }

        /** Places "One" from startSeconds to endSeconds. */
        void place (double startSeconds, double endSeconds)
        {
            auto track = qvtest::parseJSON ("{\"id\": \"One\", \"startTime\": " + juce::String (startSeconds)
                                            + ", \"endTime\": " + juce::String (endSeconds) + "}");
            engine.timeline->addTrack (track, &engine);
        }

        std::unique_ptr<juce::AudioFormatReader> openRendered (const juce::File& file)
        {
            return std::unique_ptr<juce::AudioFormatReader> (engine.formatManager->createReaderFor (file));
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        qvtest::TempFolder library;
        qvtest::TempFolder output;
        QVAudioEngine engine;
    };
}

TEST_F (RenderEngine, EmptyTimelineWritesAFileWithoutFramesAndSucceeds)
{
    qvtest::LogCapture log;
    RenderRecorder recorder;
    recorder.file = output.getChildFile ("empty.wav");

    ASSERT_EQ (engine.render (recorder.file, true, &recorder), 0);
    EXPECT_TRUE (recorder.waitForEnd());
    EXPECT_EQ (recorder.getResults().size(), 1u);

    auto reader = openRendered (recorder.file);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 0);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->bitsPerSample, 24u);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ (recorder.fileSizeAtEnd, recorder.file.getSize());

    engine.renderPool.removeAllJobs (false, 5000);
    EXPECT_TRUE (log.contains ("Rendering parameters:"));
    EXPECT_TRUE (log.contains ("Rendering started"));
    EXPECT_TRUE (log.contains ("Time elapsed: 0 seconds"));
    EXPECT_TRUE (log.contains ("Rendered in no time"));
}

TEST_F (RenderEngine, FileHoldsExactlyTheTimelineLengthAndTheOfflineMix)
{
    place (0.0, 1.5);
    const auto length = engine.timeline->timelineLength;
    ASSERT_EQ (length, 72000);

    RenderRecorder recorder;
    recorder.file = output.getChildFile ("one.WAV");
    ASSERT_EQ (engine.render (recorder.file, true, &recorder), 0);
    ASSERT_TRUE (recorder.waitForEnd());
    EXPECT_EQ (recorder.fileSizeAtEnd, recorder.file.getSize());

    auto reader = openRendered (recorder.file);
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, length);

    juce::AudioBuffer<float> rendered (2, (int) length);
    reader->read (&rendered, 0, (int) length, 0, true, true);

    // The same project pulled through a timeline of its own, offline, in 256-sample blocks.
    Timeline reference;
    reference.loadFromJSON (engine.timeline->saveToJSON().clone(), &engine);
    reference.setNonRealtime (true);
    reference.prepareToPlay (48000.0, 256);
    reference.setNextPlaybackPosition (0);
    juce::AudioBuffer<float> expected (2, (int) length);
    expected.clear();
    qvtest::processInBlocks (reference, expected, 256);

    // 24-bit quantisation: one step is 2^-23.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < (int) length; ++i)
            ASSERT_NEAR (rendered.getSample (c, i), expected.getSample (c, i), 2.0e-7) << "channel " << c << " frame " << i;

    EXPECT_GT (rendered.getRMSLevel (0, 0, (int) length), 0.001f);
}

TEST_F (RenderEngine, AacRenderIsAnAdtsStreamOfTheTimelineMix)
{
    place (0.0, 1.5);
    const auto length = (int) engine.timeline->timelineLength;

    RenderRecorder aac, wav;
    aac.file = output.getChildFile ("one.aac");
    wav.file = output.getChildFile ("one.wav");
    ASSERT_EQ (engine.render (aac.file, true, &aac), 0);
    ASSERT_EQ (engine.render (wav.file, true, &wav), 0);
    ASSERT_TRUE (aac.waitForEnd());
    ASSERT_TRUE (wav.waitForEnd());
    EXPECT_EQ (aac.fileSizeAtEnd, aac.file.getSize());

    const auto probe = qvtest::probeMedia (aac.file);
    ASSERT_TRUE (probe.ok) << probe.errorOutput;
    EXPECT_EQ (probe.formatName, "aac");
    EXPECT_EQ (probe.codecName, "aac");
    EXPECT_EQ (probe.profile, "LC");
    EXPECT_EQ (probe.sampleRate, 48000);
    EXPECT_EQ (probe.channels, 2);

    // 1024-sample frames: the encoder's 1024 samples of priming, the timeline, and less than a
    // frame of padding.
    EXPECT_GE (probe.packets * 1024, length + 1024);
    EXPECT_LT (probe.packets * 1024, length + 2048);

    // The mix is the one the WAV render holds, 1024 samples later.
    auto aacReader = openRendered (aac.file);
    auto wavReader = openRendered (wav.file);
    ASSERT_NE (aacReader, nullptr);
    ASSERT_NE (wavReader, nullptr);
    juce::AudioBuffer<float> decoded (2, length), expected (2, length);
    aacReader->read (&decoded, 0, length, 1024, true, true);
    wavReader->read (&expected, 0, length, 0, true, true);

    for (int c = 0; c < 2; ++c)
    {
        double signal = 0.0, error = 0.0;

        for (int i = 0; i < length; ++i)
        {
            signal += juce::square ((double) expected.getSample (c, i));
            error += juce::square ((double) decoded.getSample (c, i) - expected.getSample (c, i));
        }

        EXPECT_GT (10.0 * std::log10 (signal / error), 30.0) << "channel " << c;
    }
}

TEST_F (RenderEngine, ExtensionDecidesTheFormatAndRefusalsKeepAnExistingFile)
{
    struct Case { const char* name; int expected; };
    const Case cases[] = {
        { "a.wav", 0 }, { "b.WAV", 0 }, { "c.aif", 0 }, { "d.aiff", 0 },
        { "e.aac", 0 }, { "f.AAC", 0 }, { "g.mp3", -3 }, { "h", -3 }, { "i.flac", -3 },
    };

    for (const auto& c : cases)
    {
        const auto file = output.getChildFile (c.name);
        ASSERT_TRUE (file.replaceWithText ("kept"));

        RenderRecorder recorder;
        recorder.file = file;
        EXPECT_EQ (engine.render (file, true, &recorder), c.expected) << c.name;

        if (c.expected == 0)
        {
            EXPECT_TRUE (recorder.waitForEnd()) << c.name;
            EXPECT_NE (file.loadFileAsString(), "kept") << c.name;
        }
        else
        {
            EXPECT_EQ (file.loadFileAsString(), "kept") << c.name;
            EXPECT_TRUE (recorder.getResults().empty()) << c.name;
        }
    }

    // Unwritable places: a folder, a missing folder.
    EXPECT_EQ (engine.render (output.getFolder(), true, nullptr), -3);
    const auto folderNamedWav = output.getChildFile ("folder.wav");
    ASSERT_TRUE (folderNamedWav.createDirectory().wasOk());
    EXPECT_EQ (engine.render (folderNamedWav, true, nullptr), -2);
    EXPECT_EQ (engine.render (output.getChildFile ("missing/x.wav"), true, nullptr), -2);
    EXPECT_FALSE (output.getChildFile ("missing").exists());
}

TEST_F (RenderEngine, CancellingEndsWithAShorterValidFile)
{
    place (0.0, 600.0);

    RenderRecorder recorder;
    recorder.file = output.getChildFile ("long.wav");
    ASSERT_EQ (engine.render (recorder.file, true, &recorder), 0);

    // Wait until the job writes, then cancel through the pool.
    for (int i = 0; i < 500 && recorder.file.getSize() < 100000; ++i)
        juce::Thread::sleep (10);

    EXPECT_TRUE (engine.cancelRenders (5000));
    EXPECT_FALSE (recorder.waitForEnd());
    EXPECT_EQ (recorder.getResults().size(), 1u);

    auto reader = openRendered (recorder.file);
    ASSERT_NE (reader, nullptr);
    EXPECT_GT (reader->lengthInSamples, 0);
    EXPECT_LT (reader->lengthInSamples, 600 * 48000);
    // The header says how much audio follows: the file holds those frames and a header only.
    EXPECT_GE (recorder.file.getSize(), reader->lengthInSamples * 6);
    EXPECT_LE (recorder.file.getSize(), reader->lengthInSamples * 6 + 512);
}

TEST_F (RenderEngine, ListenerTakenOffHearsNothingMore)
{
    place (0.0, 600.0);

    RenderRecorder recorder;
    recorder.file = output.getChildFile ("long.wav");
    ASSERT_EQ (engine.render (recorder.file, true, &recorder), 0);
    engine.removeRenderListener (&recorder);
    EXPECT_TRUE (engine.cancelRenders (5000));
    EXPECT_TRUE (recorder.getResults().empty());
}

TEST_F (RenderEngine, SecondRenderIntoAFileBeingWrittenIsRefused)
{
    place (0.0, 600.0);
    const auto file = output.getChildFile ("busy.wav");

    ASSERT_EQ (engine.render (file, true, nullptr), 0);
    EXPECT_EQ (engine.render (file, true, nullptr), -2);
    EXPECT_EQ (engine.render (output.getChildFile ("other.wav"), true, nullptr), 0);
    EXPECT_TRUE (engine.cancelRenders (5000));
}

// The stems' read-ahead size changes nothing in a render: every size gives the same file, with
// the theme sounding throughout (a read that ran out of buffered data would leave silence).
TEST_F (RenderEngine, FileIsTheSameWhateverTheReadAhead)
{
    place (0.0, 1.5);
    const auto length = (int) engine.timeline->timelineLength;
    juce::AudioBuffer<float> first;

    for (const int readAhead : { 512, 1024, 16384 })
    {
        engine.themeReadAheadSize = readAhead;
        RenderRecorder recorder;
        recorder.file = output.getChildFile ("ahead" + juce::String (readAhead) + ".wav");
        ASSERT_EQ (engine.render (recorder.file, true, &recorder), 0);
        ASSERT_TRUE (recorder.waitForEnd());

        auto reader = openRendered (recorder.file);
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ (reader->lengthInSamples, length);
        juce::AudioBuffer<float> rendered (2, length);
        reader->read (&rendered, 0, length, 0, true, true);

        // Past the opening fade-in and before the closing fade-out, no 256-sample block is silent.
        for (int block = 512; block + 256 <= length - 1024; block += 256)
            ASSERT_GT (rendered.getMagnitude (0, block, 256), 0.0f) << "read-ahead " << readAhead << ", block at " << block;

        if (first.getNumSamples() == 0)
        {
            first = rendered;
            continue;
        }

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < length; ++i)
                ASSERT_EQ (rendered.getSample (c, i), first.getSample (c, i))
                    << "read-ahead " << readAhead << " against 512: channel " << c << " frame " << i;
    }
}

//==============================================================================
// Faults while writing: each render ends with renderFinished(false) and a log line saying what
// went wrong, or is refused before it starts (code -2, no callback) with a file already at the
// path left as it was.
TEST_F (RenderEngine, FolderRemovedWhileRenderingEndsInFailure)
{
    place (0.0, 600.0);
    const auto folder = output.getChildFile ("vanishing");
    ASSERT_TRUE (folder.createDirectory().wasOk());

    qvtest::LogCapture log;
    RenderRecorder recorder;
    recorder.file = folder.getChildFile ("long.wav");
    ASSERT_EQ (engine.render (recorder.file, true, &recorder), 0);

    for (int i = 0; i < 500 && recorder.file.getSize() < 100000; ++i)
        juce::Thread::sleep (10);

    ASSERT_TRUE (folder.deleteRecursively());
    const auto reportsBefore = recorder.getProgress().size();

    // The job looks for its file when a progress report is due and stops instead of reporting
    // (one report may have been on its way): it does not render the 600 s into nothing.
    EXPECT_FALSE (recorder.waitForEnd (60000));
    EXPECT_EQ (recorder.getResults().size(), 1u);
    EXPECT_LE (recorder.getProgress().size(), reportsBefore + 1);
    engine.renderPool.removeAllJobs (false, 5000);
    EXPECT_TRUE (log.contains ("Rendering: " + recorder.file.getFullPathName() + " is gone"));
}

TEST_F (RenderEngine, FullDiskEndsInFailure)
{
    qvtest::ScopedTmpfs disk (256);

    if (! disk.isMounted())
        GTEST_SKIP() << disk.whyNot().toStdString();

    place (0.0, 10.0);   // 2.9 MB of 24-bit stereo: far more than the disk holds

    for (const char* name : { "full.wav", "full.aiff", "full.aac" })
    {
        qvtest::LogCapture log;
        RenderRecorder recorder;
        recorder.file = disk.getChildFile (name);

        // The AAC file is small enough to fit: the disk is filled first for it.
        if (recorder.file.hasFileExtension ("aac"))
        {
            ASSERT_TRUE (recorder.file.replaceWithText ("placeholder"));
            ASSERT_TRUE (disk.fill());
        }

        ASSERT_EQ (engine.render (recorder.file, true, &recorder), 0) << name;
        EXPECT_FALSE (recorder.waitForEnd()) << name;
        EXPECT_EQ (recorder.getResults().size(), 1u) << name;
        engine.renderPool.removeAllJobs (false, 5000);

        const auto lines = log.getLines().joinIntoString ("\n");
        EXPECT_TRUE (lines.contains ("Rendering: writing to " + recorder.file.getFullPathName() + " failed")
                     || lines.contains ("Rendering: " + recorder.file.getFullPathName() + " is incomplete on disk"))
            << name << ":\n" << lines;
        recorder.file.deleteFile();
    }
}

TEST_F (RenderEngine, ReadOnlyFileAndFolderAreRefusedAndKeepTheExistingFile)
{
    qvtest::ScopedTmpfs disk (256);

    if (! disk.isMounted())
        GTEST_SKIP() << disk.whyNot().toStdString();

    place (0.0, 1.0);
    const auto existing = disk.getChildFile ("kept.wav");
    ASSERT_TRUE (existing.replaceWithText ("kept"));

    // A read-only file system: its files and its folder refuse writes even to root, which
    // permission bits do not.
    if (! disk.makeReadOnly())
        GTEST_SKIP() << "remounting the tmpfs read-only is not permitted here";

    for (const auto& file : { existing, disk.getChildFile ("new.wav"), disk.getChildFile ("new.aac") })
    {
        RenderRecorder recorder;
        EXPECT_EQ (engine.render (file, true, &recorder), -2) << file.getFileName();
        EXPECT_TRUE (recorder.getResults().empty()) << file.getFileName();
    }

    EXPECT_EQ (existing.loadFileAsString(), "kept");
    EXPECT_FALSE (disk.getChildFile ("new.wav").exists());
    EXPECT_FALSE (disk.getChildFile ("new.aac").exists());
}
