/*
 * Tests how the engine's commands for timeline playback and theme audition interact: which
 * play-state notifications each command sequence sends, what plays afterwards, and what stays
 * loaded. Themes are written to a temporary library folder, and commands are replayed from short
 * step strings against an engine without a device while a recorder collects the notifications as
 * pairs. Further tests cover the cue delay before a freshly loaded audition, the timeline position
 * and the start-up log. A last test uses a fake device that renders only when pulled, and checks
 * that starting playback while it already plays leaves the heard output unchanged sample for
 * sample.
 */
#include "engine/AudioEngine.h"

#include "FakeDeviceType.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"
#include "TestProcessors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace QVAudioEngineV4;

namespace
{
    using Events = std::vector<std::pair<bool, bool>>;


    /** A version-3 theme of one stem, long enough never to reach its loop in these tests. */
    void writeTheme (const juce::File& folder)
    {
        // A fatal assertion returns only from this helper; the calling constructor carries on,
        // with the test already marked failed.
        ASSERT_TRUE (qvtest::writeOneStemTheme (folder, 44000, 20000, 20000, 4000));
    }

    /** An engine without a device whose library holds the themes "One" and "Other"; "Missing"
        does not load. */
    class PlaybackControl : public ::testing::Test
    {
    protected:
        // Both themes are written before the engine is pointed at the library, and the recorder is
        // attached at once so that every notification in the test is captured.
        PlaybackControl()
        {
            writeTheme (library.getChildFile ("One"));
            writeTheme (library.getChildFile ("Other"));
            engine.libraryPath = library.getFolder();
            engine.addListener (&recorder);
        }

        // Detaches the recorder before the members are destroyed: the recorder is declared after
        // the engine, so it is destroyed first, and the engine must not still hold it then.
        ~PlaybackControl() override { engine.removeListener (&recorder); }

        /** Runs space-separated steps: load:<theme>, unload, audition, audition-loaded (the
            theme was loaded by the same command), play, stop, stopAudition. */
        void run (const juce::String& steps)
        {
            // Steps are split on single spaces, so an empty string runs nothing, which the cases
            // without setup rely on. For load:<name> everything after the first colon is the theme
            // name, so load:Other loads Other.
            for (const auto& step : juce::StringArray::fromTokens (steps, " ", ""))
            {
                if (step.startsWith ("load:"))        engine.loadAudition (step.fromFirstOccurrenceOf (":", false, false));
                else if (step == "unload")            engine.unloadAudition();
                else if (step == "audition")          engine.startAudition (false);
                else if (step == "audition-loaded")   engine.startAudition (true);
                else if (step == "play")              engine.startPlayback();
                else if (step == "stop")              engine.stopPlayback();
                else if (step == "stopAudition")      engine.stopAudition();
                else                                  ADD_FAILURE() << "unknown step " << step;
            }
        }

        // Declared first, so JUCE is set up before the engine is built and torn down after it.
        juce::ScopedJuceInitialiser_GUI juceInit;
        // Declared before the engine, so the theme files exist for the engine's whole life.
        qvtest::TempFolder library;
        QVAudioEngine engine;
        qvtest::PlayStateRecorder recorder;
    };

    // What is heard at the end of a case. The timeline's flag can stay set while the audition
    // plays, so this is checked apart from that flag.
    enum class Playing { nothing, timeline, audition };

    // One command scenario. In the rows each expected pair reads as (something started, it is the
    // audition): {true, true} is an audition start and {false, false} a timeline stop.
    struct SequenceCase
    {
        const char* name;
        const char* setup;      // steps whose notifications are not checked
        const char* steps;      // steps whose notifications must be exactly `expected`
        Events expected;
        Playing playingAfter;
        // The timeline's own isPlaying, which can be true while the audition is what is heard.
        bool timelineFlagAfter;
        // Whether the engine still holds a theme processor.
        bool auditionLoadedAfter;
    };

    // Rows to note: a stop or stopAudition that changes nothing sends nothing, and a second play
    // reports again while a second stop does not. Play during an audition sends the audition's
    // stop before the timeline's start, while an audition during playback keeps the timeline flag.
    // Loading another theme, even one that fails, stops the running audition. In BackAndForth six
    // steps yield seven events, because the first play sends two.
    const SequenceCase sequenceCases[] = {
        { "StopsWhenIdleNotifyNobody",              "",                       "stop stopAudition",       {},                              Playing::nothing,  false, false },
        { "StopPlaybackDuringAuditionDoesNothing",  "load:One audition",      "stop",                    {},                              Playing::audition, false, true },
        { "StopAuditionWithNoneLoaded",             "play",                   "stopAudition",            {},                              Playing::timeline, true,  false },
        { "StopAuditionWhileTimelinePlays",         "load:One play",          "stopAudition",            {},                              Playing::timeline, true,  true },
        { "StartAuditionWithoutThemeDoesNothing",   "",                       "audition audition-loaded", {},                             Playing::nothing,  false, false },
        { "StartPlaybackFromIdle",                  "",                       "play",                    { { true, false } },             Playing::timeline, true,  false },
        { "StartPlaybackAgainReportsAgain",         "play",                   "play",                    { { true, false } },             Playing::timeline, true,  false },
        { "StopPlayback",                           "play",                   "stop stop",               { { false, false } },            Playing::nothing,  false, false },
        { "StartAudition",                          "load:One",               "audition",                { { true, true } },              Playing::audition, false, true },
        { "StopAudition",                           "load:One audition",      "stopAudition stopAudition", { { false, true } },           Playing::nothing, false, true },
        { "PlaybackDuringAuditionEndsItFirst",      "load:One audition",      "play",                    { { false, true }, { true, false } }, Playing::timeline, true, true },
        { "AuditionDuringPlaybackKeepsTimelineFlag", "load:One play",         "audition",                { { true, true } },              Playing::audition, true,  true },
        { "LoadingStopsTheRunningAudition",         "load:One audition",      "load:Other",              { { false, true } },             Playing::nothing,  false, true },
        { "FailedLoadLeavesNoAudition",             "load:One audition",      "load:Missing audition-loaded", { { false, true } },        Playing::nothing,  false, false },
        { "UnloadStopsAndDeletes",                  "load:One audition",      "unload audition",         { { false, true } },             Playing::nothing,  false, false },
        { "BackAndForth",                           "load:One",               "audition play audition stopAudition play stop",
          { { true, true }, { false, true }, { true, false }, { true, true }, { false, true }, { true, false }, { false, false } },
          Playing::nothing, false, true },
    };

    class PlaybackSequences : public PlaybackControl, public ::testing::WithParamInterface<SequenceCase> {};
}

TEST_P (PlaybackSequences, NotifyExactlyAndEndInTheExpectedState)
{
    const auto& c = GetParam();
    // Notifications from the setup are discarded, so only those of the checked steps are compared,
    // in order and in number.
    run (c.setup);
    recorder.events.clear();
    run (c.steps);

    EXPECT_EQ (recorder.events, c.expected);
    EXPECT_EQ (engine.isTimelinePlaying(), c.playingAfter == Playing::timeline);
    EXPECT_EQ (engine.isAuditioning(), c.playingAfter == Playing::audition);
    // The player source holds a processor exactly when something is heard, whether the timeline or
    // the theme.
    EXPECT_EQ (engine.playerSource->getProcessor() == nullptr, c.playingAfter == Playing::nothing);
    EXPECT_EQ (engine.timeline->isPlaying(), c.timelineFlagAfter);
    EXPECT_EQ (engine.themeProcessor != nullptr, c.auditionLoadedAfter);
}

INSTANTIATE_TEST_SUITE_P (Engine, PlaybackSequences, ::testing::ValuesIn (sequenceCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (PlaybackControl, PlaybackDuringAuditionKeepsTheThemeForALaterResume)
{
    ASSERT_TRUE (engine.loadAudition ("One"));
    auto* theme = engine.themeProcessor.get();
    engine.startAudition (true);
    // Playback during an audition switches the player source to the timeline but keeps the theme
    // object loaded, so startAudition (false) can resume it by the same pointer.
    engine.startPlayback();

    EXPECT_EQ (engine.themeProcessor.get(), theme);
    EXPECT_EQ (engine.playerSource->getProcessor(), engine.timeline.get());

    engine.startAudition (false);
    EXPECT_EQ (engine.playerSource->getProcessor(), theme) << "the same theme object resumes, nothing was reloaded";
}

TEST_F (PlaybackControl, LoadReportsWhetherTheThemeLoaded)
{
    EXPECT_TRUE (engine.loadAudition ("One"));
    EXPECT_TRUE (engine.themeProcessor->isLoaded());
    // A failed load after a successful one still clears the earlier theme, and a name that climbs
    // out of the library folder is refused in the same way.
    EXPECT_FALSE (engine.loadAudition ("Missing"));
    EXPECT_EQ (engine.themeProcessor, nullptr);
    EXPECT_FALSE (engine.loadAudition ("../One")) << "a name outside the library loads nothing";
    EXPECT_EQ (engine.themeProcessor, nullptr);
}

// Bounds are deliberately loose: the pause must happen for a theme loaded by the same command
// (at least the delay), and must not for one loaded earlier (far less than a 20 s delay).
TEST_F (PlaybackControl, CueDelayPausesOnlyForAThemeLoadedByTheSameCommand)
{
    using Clock = std::chrono::steady_clock;
    // Measures elapsed milliseconds on the steady clock, which changes to the wall clock cannot
    // move.
    auto millisecondsSince = [] (Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
    };

    // With true, startAudition is expected to wait at least the cue delay, 1500 ms here, before it
    // returns with the audition running.
    engine.cueDelay = 1500;
    ASSERT_TRUE (engine.loadAudition ("One"));
    auto start = Clock::now();
    engine.startAudition (true);
    EXPECT_GE (millisecondsSince (start), 1500);
    EXPECT_TRUE (engine.isAuditioning());

    engine.stopAudition();
    // With false, a 20 s delay must not be applied; returning in under 10 s is a loose bound that
    // still proves it.
    engine.cueDelay = 20000;
    start = Clock::now();
    engine.startAudition (false);
    EXPECT_LT (millisecondsSince (start), 10000);
    EXPECT_TRUE (engine.isAuditioning());

    // A theme has just been loaded, so the pause would apply, but a negative delay must not turn
    // into a wait.
    engine.cueDelay = -5;
    ASSERT_TRUE (engine.loadAudition ("One"));
    start = Clock::now();
    engine.startAudition (true);
    EXPECT_LT (millisecondsSince (start), 10000) << "a negative delay is no pause";
}

TEST_F (PlaybackControl, StopAndStartKeepTheTimelinePosition)
{
    // Neither stopping nor starting may rewind the next position; both must leave 123456 as it was
    // set.
    engine.timeline->setNextPlaybackPosition (123456);
    engine.startPlayback();
    engine.stopPlayback();
    EXPECT_EQ (engine.timeline->getNextPlaybackPosition(), 123456);
    engine.startPlayback();
    EXPECT_EQ (engine.timeline->getNextPlaybackPosition(), 123456);
}

TEST_F (PlaybackControl, StartLogsOneEntryPerLoadedTrackInTrackOrder)
{
    // Three tracks in list order Other, Missing, One. Missing keeps a track although it does not
    // load, and One starts before Other, so a log ordered by the list differs from one ordered by
    // start time.
    engine.timeline->loadFromJSON (qvtest::parseJSON (R"({"themes": [
        {"themeUuid": "a", "id": "Other", "startTime": 2, "endTime": 3},
        {"themeUuid": "b", "id": "Missing"},
        {"themeUuid": "c", "id": "One", "startTime": 0.5, "endTime": 1}], "automs": {}})"), &engine);
    ASSERT_EQ (engine.timeline->tracks.size(), 3);

    qvtest::LogCapture log;
    engine.startPlayback();

    const auto lines = log.getLines();
    // The header must be followed by exactly two lines and nothing more: one for each loaded
    // track, tracks 0 and 2, each its processor's description; the unloaded track 1 logs nothing.
    const int header = lines.indexOf ("Playback parameters:");
    ASSERT_GE (header, 0);
    ASSERT_EQ (lines.size(), header + 3) << lines.joinIntoString ("\n");
    EXPECT_EQ (lines[header + 1], engine.timeline->tracks[0]->processor->getPropertiesDescription());
    EXPECT_EQ (lines[header + 2], engine.timeline->tracks[2]->processor->getPropertiesDescription());
}

namespace
{
    /** Engines on a "Fake" device that runs its callback only when the test pulls a block. */
    class PlaybackOnDevice : public ::testing::TestWithParam<const char*>
    {
    protected:
        // Only the theme files are shared. Each call of play builds its own engine, so the two
        // runs being compared start from the same state.
        PlaybackOnDevice() { writeTheme (library.getChildFile ("One")); }

        /** A fresh engine plays a one-theme project from its start for 24 device blocks and
            returns channel 0; with restartHalfway, playback is started again after 12 blocks,
            as a timeline request made during playback does. */
        std::vector<float> play (bool restartHalfway)
        {
            QVAudioEngine engine;
            engine.libraryPath = library.getFolder();
            qvtest::PlayStateRecorder recorder;
            engine.addListener (&recorder);

            // The fake device type is registered and selected, then the named output is opened. A
            // name ending in 44k runs at 44100 Hz and any other at 48000 Hz, both in 256-sample
            // blocks.
            auto& dm = engine.deviceManager;
            dm.addAudioDeviceType (std::make_unique<qvtest::FakeDeviceType>());
            dm.setCurrentAudioDeviceType ("Fake", true);

            auto setup = dm.getAudioDeviceSetup();
            setup.outputDeviceName = GetParam();
            setup.sampleRate = setup.outputDeviceName.endsWith ("44k") ? 44100.0 : 48000.0;
            setup.bufferSize = 256;
            // setAudioDeviceSetup returns an error text, which is empty on success.
            EXPECT_TRUE (dm.setAudioDeviceSetup (setup, true).isEmpty());
            engine.prepareForCurrentDevice();

            // The loop checks for null, so a failed cast ends the run with an empty output and
            // does not crash.
            auto* device = dynamic_cast<qvtest::FakeTypeDevice*> (dm.getCurrentAudioDevice());
            EXPECT_NE (device, nullptr);

            engine.timeline->loadFromJSON (qvtest::parseJSON (R"({"themes": [
                {"themeUuid": "a", "id": "One", "startTime": 0, "endTime": 2}], "automs": {}})"), &engine);
            EXPECT_EQ (engine.timeline->tracks.size(), 1);

            std::vector<float> out;
            engine.startPlayback();

            // 24 blocks of 256 give 6144 samples of channel 0 per run. The restart comes before
            // the thirteenth pull, so 3072 samples are rendered before it.
            for (int i = 0; i < 24 && device != nullptr; ++i)
            {
                if (restartHalfway && i == 12)
                {
                    // Only the restart's own notifications are checked: a single timeline-started
                    // pair.
                    recorder.events.clear();
                    engine.startPlayback();
                    EXPECT_EQ (recorder.events, (Events { { true, false } })) << "a start while playing still reports playing";
                }

                // Each pull runs the device callback once, and that is the only time the engine
                // renders.
                const auto block = device->pull();
                out.insert (out.end(), block.getReadPointer (0), block.getReadPointer (0) + block.getNumSamples());
            }

            // The recorder is declared after the engine and destroyed first, so it is detached
            // before return.
            engine.stopPlayback();
            engine.removeListener (&recorder);
            return out;
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        qvtest::TempFolder library;
    };
}

// A timeline request made while the timeline plays (a placement, a seek, automation) starts
// playback again. The timeline must play on as it was: preparing it again restarts its stems'
// read-ahead and its master compressor while the audio thread waits for it, and installing it
// again empties the output FIFO (samples already made are lost when the device resamples).
TEST_P (PlaybackOnDevice, StartingPlaybackWhilePlayingChangesNothingThatIsHeard)
{
    // The same setup runs twice, once straight through and once with the restart after block 12.
    const auto straight = play (false);
    const auto restarted = play (true);

    ASSERT_EQ (restarted.size(), straight.size());
    ASSERT_TRUE (std::any_of (straight.begin(), straight.end(), [] (float x) { return x != 0.0f; }))
        << "the theme must be heard for the test to mean anything";

    // Samples are compared exactly with no tolerance, so even a one-sample shift or a changed
    // processing state after block 12 fails.
    for (size_t i = 0; i < straight.size(); ++i)
        ASSERT_EQ (restarted[i], straight[i]) << "sample " << i << " of the device's output";
}

// Runs on a 48000 Hz device and on a 44100 Hz one, which goes through the player's resampler; each
// case is named by whether its device name contains 44k.
INSTANTIATE_TEST_SUITE_P (Engine, PlaybackOnDevice, ::testing::Values ("Fake Out", "Fake Out 44k"),
                          [] (const auto& info) { return std::string (info.param).find ("44k") != std::string::npos ? "Resampled" : "At48k"; });
