/*
 * Tests the engine state each command leaves behind: auditions, theme tests, inflections, timeline
 * placements, cues, automation, renders and settings. CommandTest writes two themes into a
 * temporary library, points the engine at it, and sends JSON requests through a capturing
 * transport; results are read back from the engine, its timeline and its theme sources. The render
 * tests wait for callback lines. One of them holds the render thread inside the transport's send
 * hook while the live timeline is edited. Another holds the command inside a logger, to check the
 * order of the reply and the render's end. SettingsCommandTest adds two fake device types, so
 * device choice can be checked without any real hardware.
 */
#include <gtest/gtest.h>

#include "QVCommands.h"
#include "engine/AudioEngine.h"

#include "AudioFixtures.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"
#include "TransportFixtures.h"

#include <atomic>
#include <future>
#include <limits>

using namespace QVAudioEngineV4;

// What the commands do to the engine: the reply texts and callback sequences are checked end to
// end over standard input (tests/e2e/Commands_test.cpp); here the state behind them.

namespace
{
    /** An engine without a device, a library with two themes and one transport to drive it:
        "One", one stem in every pattern; "Two", stem 0 at level A of A and stem 1 at level C. */
    class CommandTest : public ::testing::Test
    {
    protected:
        // EXPECT is used here because gtest's fatal assertions cannot be used in a constructor. A
        // theme that fails to write is reported, and the test still goes on.
        CommandTest()
        {
            EXPECT_TRUE (qvtest::writeOneStemTheme (library.getChildFile ("One"), 44000, 20000, 20000, 4000));
            EXPECT_TRUE (qvtest::writeMultistemTheme (library.getChildFile ("Two"), 2, 44000, 20000, 20000, 4000,
                                                      R"({"AAA": [0], "CAA": [1]})"));
            // Set before any command names a theme, because theme names are looked up in this
            // folder; the "../One" test case shows that a path leading out of it is refused.
            engine.libraryPath = library.getFolder();
        }

        // Parses the request text, runs it through the fixture's transport and returns the reply
        // as a var.
        juce::var run (const juce::String& json) { return transport.run (json); }

        // Reads the reply's elapsed field, which the tests compare against the engine's cueDelay
        // to tell whether a command waited.
        int elapsedOf (const juce::var& reply) const { return reply["elapsed"]; }

        // Returns null instead of failing when the uuid has no track or the track has no
        // processor, so callers can check with ASSERT_NE.
        ThemeSource* trackSource (const juce::String& uuid)
        {
            auto* track = engine.timeline->getTrack (uuid);
            return track != nullptr && track->processor != nullptr ? track->processor->themeSource.get() : nullptr;
        }

        // Declaration order is also construction order. The library folder exists before the
        // engine uses it, and the transport is destroyed first, removing its listener while the
        // engine is still alive.
        juce::ScopedJuceInitialiser_GUI juceInit;
        qvtest::TempFolder library;
        qvtest::TempFolder output;
        QVAudioEngine engine;
        qvtest::CapturingTransport transport { &engine };
    };

    // Holds the three inflection levels and the gain of one theme source. The levels are compared
    // exactly as doubles, so a value rounded through float differs from one taken as a double.
    struct Inflections
    {
        double a, b, c;
        float gain;

        bool operator== (const Inflections& o) const { return a == o.a && b == o.b && c == o.c && gain == o.gain; }
    };

    // Reads each atomic level once with load(). The gain is read through the source's own getter.
    Inflections readInflections (const ThemeSource& source)
    {
        return { source.mixVolumes.inflectionA.load(), source.mixVolumes.inflectionB.load(),
                 source.mixVolumes.inflectionC.load(), source.getGain() };
    }

    std::ostream& operator<< (std::ostream& os, const Inflections& i)
    {
        return os << "A " << i.a << ", B " << i.b << ", C " << i.c << ", gain " << i.gain;
    }

    /** Compares two files a megabyte at a time. */
    bool sameBytes (const juce::File& a, const juce::File& b)
    {
        // Files that cannot be opened, or whose lengths differ, count as different before any
        // bytes are read.
        juce::FileInputStream streamA (a), streamB (b);

        if (! streamA.openedOk() || ! streamB.openedOk() || streamA.getTotalLength() != streamB.getTotalLength())
            return false;

        juce::HeapBlock<char> blockA (1 << 20), blockB (1 << 20);

        while (! streamA.isExhausted())
        {
            // n is what A actually delivered. B must deliver exactly as many bytes, so a short
            // read on either side fails the comparison instead of comparing stale buffer contents.
            const int n = streamA.read (blockA, 1 << 20);

            if (n <= 0 || streamB.read (blockB, n) != n || std::memcmp (blockA, blockB, (size_t) n) != 0)
                return false;
        }

        return true;
    }
}

//==============================================================================
TEST_F (CommandTest, AuditionThemeStaysLoadedAndOnlyAThemeLoadedByTheSameCommandWaitsTheCueDelay)
{
    // A 600 delay makes any wait clearly visible in elapsed, next to a start that does not wait.
    engine.cueDelay = 600;

    const auto first = run (R"({"command":"audition","theme":"One","action":"play"})");
    EXPECT_GE (elapsedOf (first), 600) << "a freshly loaded theme starts after the cue delay";
    EXPECT_TRUE (engine.isAuditioning());
    // Kept so the tests below can check that the same processor object survives a stop and a
    // restart.
    auto* loaded = engine.themeProcessor.get();

    run (R"({"command":"audition","action":"stop"})");
    EXPECT_FALSE (engine.isAuditioning());
    EXPECT_EQ (engine.themeProcessor.get(), loaded) << "stopping keeps the theme loaded";

    // The action is "Start" with a capital S and still starts playback. No theme is named, so the
    // one loaded earlier is reused.
    const auto again = run (R"({"command":"audition","action":"Start"})");
    EXPECT_LT (elapsedOf (again), 600) << "a theme loaded earlier starts at once";
    EXPECT_TRUE (engine.isAuditioning());
    EXPECT_EQ (engine.themeProcessor.get(), loaded);

    // A test of another theme, loadable or not, touches neither the audition nor playback.
    run (R"({"command":"test","theme":"Two"})");
    run (R"({"command":"test","theme":"Missing"})");
    EXPECT_EQ (engine.themeProcessor.get(), loaded);
    EXPECT_TRUE (engine.isAuditioning());

    // Loading a theme that fails still drops the one loaded before.
    const auto failed = run (R"({"command":"audition","theme":"Missing","action":"play"})");
    // The reply's loaded flag is false for the missing theme.
    EXPECT_FALSE ((bool) failed["loaded"]);
    EXPECT_EQ (engine.themeProcessor, nullptr);
    EXPECT_FALSE (engine.isAuditioning());
}

TEST_F (CommandTest, TestCommandTellsWhetherAThemeOfTheLibraryLoads)
{
    // available is true or false for a named theme, and void when the request has no theme key at
    // all.
    struct Case { const char* request; juce::var available; };
    const Case cases[] = {
        { R"({"command":"test","theme":"One"})",            true },
        { R"({"command":"test","theme":"Missing"})",        false },
        { R"({"command":"test","theme":"../One"})",         false },   // outside the library
        { R"({"command":"test","theme":""})",               false },
        { R"({"command":"test"})",                          juce::var() },
    };

    for (const auto& c : cases)
        EXPECT_EQ (run (c.request)["available"], c.available) << c.request;
}

//==============================================================================
TEST_F (CommandTest, InflectionValuesReachTheAuditionThemeAndEveryTimelineTheme)
{
    run (R"({"command":"audition","theme":"Two"})");
    run (R"({"command":"timeline","theme":{"themeUuid":"t1","id":"One","startTime":0,"endTime":10}})");
    run (R"({"command":"timeline","theme":{"themeUuid":"t2","id":"Two","startTime":5,"endTime":10}})");
    // The placement of a missing theme gets a track but no theme source, so it is not among the
    // targets read below.
    run (R"({"command":"timeline","theme":{"themeUuid":"silent","id":"Missing","startTime":0,"endTime":10}})");

    ASSERT_NE (engine.themeProcessor, nullptr);
    // One audition source and two timeline sources; each of them must receive the same inflection.
    const std::vector<ThemeSource*> targets { engine.themeProcessor->themeSource.get(), trackSource ("t1"), trackSource ("t2") };

    for (auto* target : targets)
        ASSERT_NE (target, nullptr);

    // The state every target is reset to before each case. A case that should change nothing
    // expects exactly this back.
    const Inflections start { 1.0, 1.0, 1.0, 0.75f };
    const float startVideoGain = 0.3f;

    struct Case { const char* inflection; Inflections expected; float videoGain; };
    // M sets the gain: 1.0 gives 0.5 and 2 gives 1.0, whatever gain was set before. V sets the
    // timeline's videoGain, with 0.8 giving 0.4. A number sent as text is accepted and unknown
    // keys are ignored. In the case "A":"0.5", the one-key rounding to float does not show,
    // because 0.5 is exact in single precision. The value 1e39 is beyond the largest finite float.
    const Case cases[] = {
        // One key alone: rounded to single precision first, the others untouched.
        { R"({"A":0.1})",                   { (double) 0.1f, 1.0, 1.0, 0.75f }, startVideoGain },
        { R"({"C":0.3,"B":0.2})",           { 1.0, (double) 0.2f, (double) 0.3f, 0.75f }, startVideoGain },
        // All three: taken as they are.
        { R"({"A":0.1,"B":0.2,"C":0.3})",   { 0.1, 0.2, 0.3, 0.75f }, startVideoGain },
        { R"({"M":1.0})",                   { 1.0, 1.0, 1.0, 0.5f }, startVideoGain },
        { R"({"V":0.8})",                   start, 0.4f },
        { R"({"A":"0.5","M":2})",           { 0.5, 1.0, 1.0, 1.0f }, startVideoGain },
        { R"({"A":0.5,"other":7})",         { 0.5, 1.0, 1.0, 0.75f }, startVideoGain },
        // Numbers that would give an infinite gain or inflection are ignored.
        { R"({"M":1e39,"V":1e300,"A":1e39})", start, startVideoGain },
        { R"({})",                          start, startVideoGain },
    };

    for (const auto& c : cases)
    {
        // Every target is reset, so each case starts from the same levels and gain, whatever the
        // previous case left.
        for (auto* target : targets)
        {
            for (int i = 0; i < 3; ++i)
                target->setInflection (i, 1.0);

            target->setGain (start.gain);
        }

        // videoGain lives on the timeline, not on the theme sources, so it is reset separately.
        engine.timeline->videoGain = startVideoGain;

        const auto reply = run (juce::String (R"({"command":"inflection","inflection":)") + c.inflection + "}");
        EXPECT_FALSE (reply.hasProperty ("error")) << c.inflection;

        for (size_t t = 0; t < targets.size(); ++t)
            EXPECT_EQ (readInflections (*targets[t]), c.expected) << c.inflection << ", target " << t;

        // Compared exactly; 0.4f comes out only if the command computes the same float.
        EXPECT_EQ (engine.timeline->videoGain.load(), c.videoGain) << c.inflection;
    }
}

TEST_F (CommandTest, InflectionWithoutAnObjectChangesNothing)
{
    run (R"({"command":"audition","theme":"Two"})");
    auto& source = *engine.themeProcessor->themeSource;
    source.setInflection (0, 1.0);

    // Each request lacks an object under "inflection": the key is missing, or holds an array, a
    // number or a string, or the level sits at the top level of the request.
    for (const char* request : { R"({"command":"inflection"})",
                                 R"({"command":"inflection","inflection":[1]})",
                                 R"({"command":"inflection","inflection":0.5})",
                                 R"({"command":"inflection","inflection":"A"})",
                                 R"({"command":"inflection","A":0.5})" })
    {
        const auto reply = run (request);
        EXPECT_EQ (reply["error"].toString(), "Inflection command without inflection object") << request;
        // The level set to 1.0 above stays unchanged after every refused request.
        EXPECT_EQ (source.mixVolumes.inflectionA.load(), 1.0) << request;
    }

    // Without any theme the command succeeds and changes nothing.
    run (R"({"command":"audition","action":"unload"})");
    EXPECT_FALSE (run (R"({"command":"inflection","inflection":{"A":1}})").hasProperty ("error"));
}

//==============================================================================
TEST_F (CommandTest, TimelineCuesInSamplesOfTheFixedRateAndKeepsItsPlayState)
{
    // One placement ending at 30 s gives the timeline its length of 30, which the cue reply
    // reports.
    run (R"({"command":"timeline","theme":{"themeUuid":"t1","id":"One","startTime":0,"endTime":30}})");

    auto reply = run (R"({"command":"timeline","position":12.5})");
    // 12.5 s at 48000 samples per second gives the 600000 samples the timeline is cued to.
    EXPECT_EQ (engine.timeline->getNextPlaybackPosition(), 600000);
    EXPECT_FALSE (engine.isTimelinePlaying()) << "a cue while stopped does not start playback";
    EXPECT_EQ ((double) reply["position"], 12.5);
    EXPECT_EQ ((double) reply["length"], 30.0);

    // Truncated toward zero; numbers beyond any timeline do not wrap around.
    run (R"({"command":"timeline","position":0.00001})");
    // 0.00001 × 48000 = 0.48, which truncates to sample 0.
    EXPECT_EQ (engine.timeline->getNextPlaybackPosition(), 0);
    run (R"({"command":"timeline","position":1e300})");
    // Only a positive value is required; the exact saturated position is not pinned down.
    EXPECT_GT (engine.timeline->getNextPlaybackPosition(), 0);

    // A cue while playing must wait the delay; playback is started first so the next cue hits that
    // case.
    engine.cueDelay = 500;
    run (R"({"command":"timeline","action":"play"})");
    reply = run (R"({"command":"timeline","position":2})");
    EXPECT_GE (elapsedOf (reply), 500) << "a cue while playing restarts after the cue delay";
    EXPECT_TRUE (engine.isTimelinePlaying());
    EXPECT_TRUE ((bool) reply["playing"]);

    // "PLAY" in capitals also plays; with no position in the request there is no cue to wait for.
    reply = run (R"({"command":"timeline","action":"PLAY"})");
    EXPECT_LT (elapsedOf (reply), 500) << "play without a cue does not wait";

    // Clearing removes every track, so the reported length drops to 0.
    reply = run (R"({"command":"timeline","clear":true})");
    EXPECT_TRUE (engine.isTimelinePlaying()) << "clearing does not stop playback";
    EXPECT_EQ (engine.timeline->tracks.size(), 0);
    EXPECT_EQ ((double) reply["length"], 0.0);

    run (R"({"command":"timeline","action":"stop"})");
    EXPECT_FALSE (engine.isTimelinePlaying());
}

TEST_F (CommandTest, TimelinePlacementsAreAddedUpdatedAndRemovedByUuid)
{
    // A numeric uuid comes back as text, with the loaded theme's configuration.
    auto reply = run (R"({"command":"timeline","theme":{"themeUuid":7,"id":"Two","startTime":1,"endTime":3}})");
    const auto placed = reply["theme"];
    // The numeric uuid 7 comes back as the text "7" and can be looked up as text.
    EXPECT_EQ (placed["themeUuid"], juce::var ("7"));
    ASSERT_NE (engine.timeline->getTrack ("7"), nullptr);
    // Pattern CAA lists stem 1, as the fixture wrote it for theme "Two".
    EXPECT_EQ (placed["themeConfig"]["Patterns"]["CAA"][0], juce::var (1));
    EXPECT_EQ (engine.timeline->saveToJSON()["themes"][0]["themeConfig"]["version"], juce::var (3))
        << "the configuration is part of the project";

    // A configuration the client sent is kept; a theme that does not load gets none.
    reply = run (R"({"command":"timeline","theme":{"themeUuid":"mine","id":"One","themeConfig":{"x":1}}})");
    // With allOnOneLine set, JSON::toString writes the kept object as {"x": 1}.
    EXPECT_EQ (juce::JSON::toString (reply["theme"]["themeConfig"], true), "{\"x\": 1}");
    reply = run (R"({"command":"timeline","theme":{"themeUuid":"bad","id":"Missing"}})");
    EXPECT_FALSE (reply["theme"].hasProperty ("themeConfig"));
    EXPECT_NE (engine.timeline->getTrack ("bad"), nullptr) << "a theme that does not load stays placed, silent";

    // Without a uuid one is made and returned.
    reply = run (R"({"command":"timeline","theme":{"id":"One"}})");
    const auto madeUuid = reply["theme"]["themeUuid"].toString();
    // 36 characters, the length of a UUID in its usual text form with hyphens.
    EXPECT_EQ (madeUuid.length(), 36);
    EXPECT_NE (engine.timeline->getTrack (madeUuid), nullptr);
    // The tracks are now "7", "mine", "bad" and the made one, which makes four.
    EXPECT_EQ (engine.timeline->tracks.size(), 4);

    // "remove" removes by the request's uuid; "Remove" (another case) adds the theme object instead.
    run (R"({"command":"timeline","action":"remove","theme":{},"themeUuid":"7"})");
    EXPECT_EQ (engine.timeline->getTrack ("7"), nullptr);
    // Removing "7" leaves three tracks.
    EXPECT_EQ (engine.timeline->tracks.size(), 3);

    // The capitalised action is not taken as a remove, so the empty theme object is placed under a
    // new uuid, bringing the count back to four.
    reply = run (R"({"command":"timeline","action":"Remove","theme":{},"themeUuid":"bad"})");
    EXPECT_EQ (engine.timeline->tracks.size(), 4);
    EXPECT_EQ (reply["theme"]["themeUuid"].toString().length(), 36);

    // Unknown uuids and a missing uuid remove nothing.
    qvtest::LogCapture log;
    // An unknown uuid is no error; the removal message is still logged with that uuid.
    reply = run (R"({"command":"timeline","action":"remove","theme":{},"themeUuid":"nobody"})");
    EXPECT_FALSE (reply.hasProperty ("error"));
    EXPECT_TRUE (log.contains ("Removed theme from timeline: nobody"));
    // Only a top-level themeUuid is read for removal; one inside the theme object does not count.
    reply = run (R"({"command":"timeline","action":"remove","theme":{"themeUuid":"mine"}})");
    EXPECT_EQ (reply["error"].toString(), "Need a themeUuid to remove");
    EXPECT_EQ (engine.timeline->tracks.size(), 4);
}

TEST_F (CommandTest, TimelineAutomationVideoAndDumpEditTheProject)
{
    // Two automation parameters are recorded. setAutoActive false switches the automator off, and
    // the reply reports that as autoActive.
    auto reply = run (R"({"command":"timeline","automs":{"A":[{"ts":0,"v":2}],"M":[{"ts":1,"v":0.5}]},"setAutoActive":false})");
    EXPECT_NE (engine.timeline->automator.getParameter ("A"), nullptr);
    EXPECT_NE (engine.timeline->automator.getParameter ("M"), nullptr);
    EXPECT_FALSE (engine.timeline->automator.active.load());
    EXPECT_FALSE ((bool) reply["autoActive"]);

    // "automs" that is not an object is ignored; an entry that is not a list records nothing.
    run (R"({"command":"timeline","automs":[{"B":[]}]})");
    run (R"({"command":"timeline","automs":{"C":5}})");
    EXPECT_EQ (engine.timeline->automator.getParameter ("B"), nullptr);
    EXPECT_EQ (engine.timeline->automator.getParameter ("C"), nullptr);

    // The path is stored even though no video loads from it, and the reply reports that nothing
    // loaded.
    reply = run (R"({"command":"timeline","setVideoFile":"/nonexistent/film.mp4"})");
    EXPECT_FALSE ((bool) reply["videoLoaded"]);
    EXPECT_EQ (engine.timeline->videoFilePath, "/nonexistent/film.mp4");

    // The dump answers with the project; the reply's "elapsed" stays out of the project itself.
    const auto dump = run (R"({"command":"timeline","action":"dumpProject"})");
    EXPECT_TRUE (dump.hasProperty ("elapsed"));
    EXPECT_FALSE (dump.hasProperty ("command"));
    EXPECT_EQ (juce::JSON::toString (dump["automs"]["A"], true), "[{\"ts\": 0, \"v\": 2}]");
    EXPECT_FALSE (engine.timeline->saveToJSON().hasProperty ("elapsed"));
}

TEST_F (CommandTest, RenderRefusalsReportTheirCodeAndTheTimelineIsStopped)
{
    // A one-second placement gives the render something to write.
    run (R"({"command":"timeline","theme":{"themeUuid":"t1","id":"One","startTime":0,"endTime":1}})");
    // A folder named folder.wav has an accepted extension but cannot be opened as a file to write.
    ASSERT_TRUE (output.getChildFile ("folder.wav").createDirectory().wasOk());

    struct Case { juce::String outputFile; int code; const char* error; };
    // -3 is returned for an unsupported extension, including an empty path. -2 is returned when
    // the file cannot be opened, whether its folders are missing or the path is a folder.
    const Case cases[] = {
        { output.getChildFile ("out.mp3").getFullPathName(),                    -3, "Audio format not supported" },
        { "",                                                                   -3, "Audio format not supported" },
        { output.getChildFile ("missing/folder/out.wav").getFullPathName(),     -2, "Cannot open file for writing" },
        { output.getChildFile ("folder.wav").getFullPathName(),                 -2, "Cannot open file for writing" },
    };

    for (const auto& c : cases)
    {
        // Playback is started for each case, so every refusal is seen to stop it.
        run (R"({"command":"timeline","action":"play"})");
        // The request is built as an object, so each path goes in without having to be escaped
        // into JSON text.
        auto* request = new juce::DynamicObject();
        request->setProperty ("command", "timeline");
        request->setProperty ("action", "render");
        request->setProperty ("outputFile", c.outputFile);
        const auto reply = transport.executor->executeCommand (juce::var (request));

        EXPECT_EQ ((int) reply["errorCode"], c.code) << c.outputFile;
        EXPECT_EQ (reply["error"].toString(), c.error) << c.outputFile;
        EXPECT_FALSE (engine.isTimelinePlaying()) << c.outputFile;
        EXPECT_FALSE ((bool) reply["playing"]);
    }

    // A refused render leaves no job behind in the registry.
    EXPECT_EQ (engine.renderRegistry.size(), 0);

    // Without "outputFile" a render only stops playback.
    run (R"({"command":"timeline","action":"play"})");
    // No outputFile key: no render and no error code, only the stop.
    const auto reply = run (R"({"command":"timeline","action":"render"})");
    EXPECT_FALSE (reply.hasProperty ("errorCode"));
    EXPECT_FALSE (engine.isTimelinePlaying());
}

// Play states and MIDI moves reach every client; a render's progress and end only the client
// that asked for it, also when that client goes away before the render ends.
TEST_F (CommandTest, RenderCallbacksGoOnlyToTheClientThatAskedForTheRender)
{
    // Four placements with no uuid, each 60 s long, so both renders below take some time to
    // finish.
    for (int i = 0; i < 4; ++i)
        run (R"({"command":"timeline","theme":{"id":"One","startTime":0,"endTime":60}})");

    // Two more clients: "other" stays connected to the end, while "leaving" is destroyed while its
    // render runs.
    auto other = std::make_unique<qvtest::CapturingTransport> (&engine);
    auto leaving = std::make_unique<qvtest::CapturingTransport> (&engine);
    run (R"({"command":"timeline","action":"play"})");

    const auto rendered = output.getChildFile ("mine.wav").getFullPathName();
    // errorCode 0 means the render was accepted and queued.
    EXPECT_EQ ((int) run (R"({"command":"timeline","action":"render","outputFile":")" + rendered + "\"}")["errorCode"], 0);
    EXPECT_EQ ((int) leaving->run (R"({"command":"timeline","action":"render","outputFile":")"
                                   + output.getChildFile ("gone.wav").getFullPathName() + "\"}")["errorCode"], 0);
    leaving.reset();   // its render goes on without it

    // The lines checked below expect this controller move as aux 0 with value 2.0, sent to every
    // client.
    engine.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 41, 127));
    // Waits for this client's own render to report success before the lines are compared.
    ASSERT_TRUE (transport.waitForLineContaining ("\"type\": \"success\""));
    engine.cancelRenders (60000);

    const auto mine = transport.getLines().joinIntoString ("\n");
    const auto theirs = other->getLines().joinIntoString ("\n");

    for (const auto* text : { &mine, &theirs })
    {
        // Starting a render stops timeline playback, and that play callback reaches both clients.
        EXPECT_TRUE (text->contains (R"({"callback": "play", "type": "timeline", "playing": false, "position": 0.0})")) << *text;
        EXPECT_TRUE (text->contains (R"({"callback": "midi", "type": "aux", "aspect": 0, "value": 2.0})")) << *text;
    }

    EXPECT_TRUE (transport.getLines().contains (R"({"callback": "rendering", "type": "success", "value": true})"));
    // The first and last "success" are the same match, so this client saw exactly one render end.
    EXPECT_EQ (mine.lastIndexOf ("\"success\""), mine.indexOf ("\"success\"")) << "one end, of its own render only";
    // The other client asked for no render, so it sees no rendering callback at all.
    EXPECT_FALSE (theirs.contains ("\"rendering\"")) << theirs;
}

// A render that ends at once (an empty project) must still report its end after the reply to
// the request that started it: a client reads the reply, then waits for the end. The command is
// held, once the render is queued, until the render job has ended and is gone.
TEST_F (CommandTest, RenderEndComesAfterTheReplyToItsRequest)
{
    // While alive, this logger replaces JUCE's current logger and restores the previous one on
    // destruction. On the render's "started" message it polls the registry every 10 ms, up to 6000
    // times (60 s), until it is empty. This holds the command until the render job is gone.
    struct HoldingLogger : juce::Logger
    {
        explicit HoldingLogger (QVAudioEngine& e) : engine (e), previous (juce::Logger::getCurrentLogger())
        {
            juce::Logger::setCurrentLogger (this);
        }

        ~HoldingLogger() override { juce::Logger::setCurrentLogger (previous); }

        void logMessage (const juce::String& message) override
        {
            // The cap on the loop keeps the test from hanging if the job never leaves the
            // registry.
            if (message.startsWith ("Rendering to file ") && message.endsWith (" started"))
                for (int i = 0; i < 6000 && engine.renderRegistry.size() > 0; ++i)
                    juce::Thread::sleep (10);
        }

        QVAudioEngine& engine;
        juce::Logger* previous;
    };

    const auto file = output.getChildFile ("empty.wav").getFullPathName();
    juce::var reply;

    {
        // The hold is active only for this one request, so waiting for the success line below is
        // not slowed by it.
        HoldingLogger holding (engine);
        reply = run (R"({"command":"timeline","action":"render","outputFile":")" + file + "\"}");
    }

    ASSERT_EQ ((int) reply["errorCode"], 0);
    ASSERT_TRUE (transport.waitForLineContaining ("\"type\": \"success\""));

    const auto lines = transport.getLines();
    int replyAt = -1, endAt = -1;

    for (int i = 0; i < lines.size(); ++i)
    {
        // The reply echoes the request's render action, while the end arrives as the success
        // callback; their indices give the order.
        if (lines[i].contains ("\"action\": \"render\""))
            replyAt = i;
        else if (lines[i].contains ("\"type\": \"success\""))
            endAt = i;
    }

    EXPECT_GE (replyAt, 0);
    // The end must come strictly after the reply, even though the empty render may finish before
    // the command returns.
    EXPECT_GT (endAt, replyAt) << lines.joinIntoString ("\n");
}

// The render works on its own copy of the project: a client that goes on editing, cueing,
// playing and inflecting the live timeline while the render runs must get exactly the file it
// would have got without doing so.
TEST_F (CommandTest, EditsDuringARenderLeaveTheFileBeingRenderedUntouched)
{
    // Long and heavy enough that the render reports progress (after 250 ms) before it ends, also
    // on a fast machine: ten placements over 300 s.
    run (R"({"command":"timeline","automs":{"A":[{"ts":0,"v":0},{"ts":300,"v":2}]}})");

    // Placements t0 to t9 of "Two" start at 0 to 9 s and all end at 300 s.
    for (int i = 0; i < 10; ++i)
        run (R"({"command":"timeline","theme":{"themeUuid":"t)" + juce::String (i)
             + R"(","id":"Two","startTime":)" + juce::String (i) + R"(,"endTime":300}})");

    const auto renderTo = [this] (const juce::File& file)
    {
        return run (R"({"command":"timeline","action":"render","outputFile":")" + file.getFullPathName() + "\"}");
    };

    const auto reference = output.getChildFile ("reference.wav");
    // The reference is rendered with nothing happening alongside it.
    ASSERT_EQ ((int) renderTo (reference)["errorCode"], 0);
    // Generous waits: under a thread sanitizer on a busy machine the render runs barely faster
    // than real time.
    const int renderTimeoutMs = 300000;
    ASSERT_TRUE (transport.waitForLineContaining ("\"type\": \"success\"", renderTimeoutMs));
    // takeLines clears the captured lines, so the later wait finds the second render's success and
    // not this one.
    ASSERT_TRUE (transport.takeLines().contains ("{\"callback\": \"rendering\", \"type\": \"success\", \"value\": true}"));

    // Hold the render thread in its first progress report while the client edits.
    std::promise<void> renderHeld, editsDone;
    auto editsDoneFuture = editsDone.get_future().share();
    // exchange makes sure only the first progress line parks the render. Later progress lines pass
    // straight through, and set_value is never called twice.
    std::atomic<bool> held { false };

    // The hook runs on whichever thread sends the line, so a progress line blocks the render
    // thread itself.
    transport.onSend = [&] (const juce::String& line)
    {
        if (line.contains ("\"progress\"") && ! held.exchange (true))
        {
            renderHeld.set_value();
            editsDoneFuture.wait();
        }
    };

    const auto edited = output.getChildFile ("edited.wav");
    ASSERT_EQ ((int) renderTo (edited)["errorCode"], 0);
    // If the render ends before it reports any progress, the wait times out and the test stops
    // here.
    ASSERT_EQ (renderHeld.get_future().wait_for (std::chrono::milliseconds (renderTimeoutMs)), std::future_status::ready)
        << "the render ended without reporting progress";

    // The edits are an inflection, new automation with auto off, a replacement of t0, a removal of
    // t1, a cue with play, a stop, and a clear.
    const char* const edits[] = {
        R"({"command":"inflection","inflection":{"A":2,"B":1,"C":1,"M":0.1,"V":2}})",
        R"({"command":"timeline","automs":{"A":[{"ts":0,"v":2}],"M":[{"ts":0,"v":0}]},"setAutoActive":false})",
        R"({"command":"timeline","theme":{"themeUuid":"t0","id":"One","startTime":3,"endTime":60}})",
        R"({"command":"timeline","action":"remove","theme":{},"themeUuid":"t1"})",
        R"({"command":"timeline","position":10,"action":"play"})",
        R"({"command":"timeline","action":"stop"})",
        R"({"command":"timeline","clear":true})",
    };

    for (const char* edit : edits)
        EXPECT_FALSE (run (edit).hasProperty ("error")) << "carried out during the render: " << edit;

    // The last edit cleared the live timeline; the paused render still holds its own copy.
    EXPECT_EQ (engine.timeline->tracks.size(), 0) << "the live timeline took the edits";
    // Releases the render thread so that it finishes the edited render.
    editsDone.set_value();

    ASSERT_TRUE (transport.waitForLineContaining ("\"type\": \"success\"", renderTimeoutMs));
    EXPECT_TRUE (transport.getLines().contains ("{\"callback\": \"rendering\", \"type\": \"success\", \"value\": true}"));

    // Both files are written the same way, so the same audio means the same bytes.
    std::unique_ptr<juce::AudioFormatReader> reader (engine.formatManager->createReaderFor (reference));
    ASSERT_NE (reader, nullptr);
    // The reference covers the whole 300 s at 48000 samples per second.
    ASSERT_EQ (reader->lengthInSamples, 300 * 48000);
    juce::AudioBuffer<float> firstMinute (2, 60 * 48000);
    reader->read (&firstMinute, 0, firstMinute.getNumSamples(), 0, true, true);
    // A silent first minute would let two empty files match, so real audio is required first.
    EXPECT_FALSE (qvtest::isSilent (firstMinute, 0, firstMinute.getNumSamples()));
    // Sizes are compared before the bytes, which gives a clearer failure if the lengths differ.
    EXPECT_EQ (edited.getSize(), reference.getSize());
    EXPECT_TRUE (sameBytes (edited, reference)) << "the render with edits differs from the one without";
}

//==============================================================================
namespace
{
    /** An output device of a NamedDeviceType: opens at once, runs no callback. */
    class NamedDevice : public juce::AudioIODevice
    {
    public:
        NamedDevice (const juce::String& name, const juce::String& type) : juce::AudioIODevice (name, type) {}

        juce::StringArray getOutputChannelNames() override { return { "L", "R" }; }
        juce::StringArray getInputChannelNames() override { return {}; }
        juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0 }; }
        juce::Array<int> getAvailableBufferSizes() override { return { 256, 512 }; }
        int getDefaultBufferSize() override { return 256; }
        // open records the rate and block requested, so the current-rate and buffer getters report
        // what the device manager asked for.
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double newRate, int newBlock) override
        {
            rate = newRate;
            block = newBlock;
            return {};
        }
        void close() override {}
        bool isOpen() override { return true; }
        void start (juce::AudioIODeviceCallback*) override {}
        void stop() override {}
        bool isPlaying() override { return false; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return block; }
        double getCurrentSampleRate() override { return rate; }
        int getCurrentBitDepth() override { return 32; }
        // Bits 0 and 1 are set, so the two output channels count as active.
        juce::BigInteger getActiveOutputChannels() const override { return 3; }
        juce::BigInteger getActiveInputChannels() const override { return 0; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }

    private:
        double rate = 48000.0;
        int block = 256;
    };

    /** A device type with the given output devices (no inputs); the first is the default. */
    class NamedDeviceType : public juce::AudioIODeviceType
    {
    public:
        NamedDeviceType (const juce::String& name, juce::StringArray outputs)
            : juce::AudioIODeviceType (name), outputNames (std::move (outputs)) {}

        void scanForDevices() override {}
        juce::StringArray getDeviceNames (bool wantInputNames) const override { return wantInputNames ? juce::StringArray() : outputNames; }
        // The first output name is the default, as the "type chosen alone" case relies on.
        int getDefaultDeviceIndex (bool) const override { return 0; }
        int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
        {
            // Looks the device up by name in the list for the requested direction; with no device,
            // -1 is returned.
            return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
        }
        bool hasSeparateInputsAndOutputs() const override { return true; }
        juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String&) override
        {
            // An unknown name gives null; a known one gives a new device, which JUCE's device
            // manager takes ownership of.
            return outputNames.contains (outputName) ? new NamedDevice (outputName, getTypeName()) : nullptr;
        }

    private:
        juce::StringArray outputNames;
    };

    /** The command test with two more device types, "Left" (outputs L1, L2) and "Right" (R1, R2,
        R3), and a settings file in a folder that does not exist yet. */
    class SettingsCommandTest : public CommandTest
    {
    protected:
        // Each type name is mapped to its position in the manager's list, so the tests use real
        // indices instead of assuming where the added types land after the built-in ones.
        SettingsCommandTest()
        {
            auto& dm = engine.deviceManager;
            dm.addAudioDeviceType (std::make_unique<NamedDeviceType> ("Left", juce::StringArray { "L1", "L2" }));
            dm.addAudioDeviceType (std::make_unique<NamedDeviceType> ("Right", juce::StringArray { "R1", "R2", "R3" }));

            for (int i = 0; i < dm.getAvailableDeviceTypes().size(); ++i)
                typeIndex.set (dm.getAvailableDeviceTypes()[i]->getTypeName(), i);

            // The file sits in a folder that does not exist yet, so a save has to create that
            // folder.
            engine.settingsFile = output.getChildFile ("settings/AE-Settings.json");
        }

        juce::var settings (const juce::String& keys)
        {
            // With no keys the request is a bare settings query; otherwise the keys are spliced in
            // after the command.
            return run (R"({"command":"settings")" + (keys.isEmpty() ? juce::String() : "," + keys) + "}");
        }

        juce::NamedValueSet typeIndex;
    };

    juce::StringArray keysOf (const juce::var& object)
    {
        juce::StringArray keys;

        // Property names come back in the order they were set, which the key-order check relies
        // on.
        for (const auto& property : object.getDynamicObject()->getProperties())
            keys.add (property.name.toString());

        return keys;
    }
}

TEST_F (SettingsCommandTest, TypeAndDeviceAreChosenByTheirPlaceInTheLists)
{
    const int left = typeIndex["Left"], right = typeIndex["Right"];

    // The device index counts in the list of the type chosen by the same request.
    auto reply = settings ("\"setType\":" + juce::String (right) + ",\"setDevice\":2");
    EXPECT_FALSE (reply.hasProperty ("error"));
    EXPECT_EQ (engine.deviceManager.getCurrentAudioDeviceType(), "Right");
    ASSERT_NE (engine.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (engine.deviceManager.getCurrentAudioDevice()->getName(), "R3");

    EXPECT_EQ ((int) reply["selectedTypeID"], right);
    EXPECT_EQ (reply["selectedTypeName"].toString(), "Right");
    const auto rightEntry = reply["types"][right];
    // Only the selected type's entry carries selectedDeviceName and selectedDeviceID.
    EXPECT_EQ (juce::JSON::toString (rightEntry, true),
               R"({"name": "Right", "devices": ["R1", "R2", "R3"], "selectedDeviceName": "R3", "selectedDeviceID": 2})");
    EXPECT_EQ (juce::JSON::toString (reply["types"][left], true), R"({"name": "Left", "devices": ["L1", "L2"]})");
    // The rates and sample rate are NamedDevice's own values, since opening it records the rate
    // asked for.
    EXPECT_EQ (juce::JSON::toString (reply["sampleRates"], true), "[44100.0, 48000.0]");
    EXPECT_EQ ((double) reply["sampleRate"], 48000.0);
    EXPECT_EQ ((int) reply["blockSize"], engine.deviceManager.getCurrentAudioDevice()->getCurrentBufferSizeSamples());

    // Request keys come first and keep their order, then the configuration, with elapsed last.
    EXPECT_EQ (keysOf (reply), juce::StringArray ({ "command", "setType", "setDevice", "selectedTypeID", "types",
                                                    "selectedTypeName", "sampleRates", "sampleRate", "blockSize",
                                                    "midiDevices", "midiMappings", "libraryPath", "audioExtension",
                                                    "preBufferSize", "cueDelay", "bufferOnInstanciation", "elapsed" }));

    // A type chosen alone opens its default device.
    settings ("\"setType\":\"" + juce::String (left) + "\"");
    EXPECT_EQ (engine.deviceManager.getCurrentAudioDevice()->getName(), "L1");
}

TEST_F (SettingsCommandTest, IndicesOutOfRangeLeaveTheDeviceAndTheRestIsStillApplied)
{
    // Left with L2 is the starting point; every failing case below must keep the Left type.
    settings ("\"setType\":" + juce::String ((int) typeIndex["Left"]) + ",\"setDevice\":1");
    const int types = engine.deviceManager.getAvailableDeviceTypes().size();

    struct Case { juce::String keys; const char* error; };
    // An index equal to the count, or a negative one, is out of range. In the last case the type
    // fails, but device 0 of the still-current Left type and the cue delay are applied anyway.
    const Case cases[] = {
        { "\"setType\":" + juce::String (types),  "type not in range" },
        { "\"setType\":-1",                       "type not in range" },
        { "\"setDevice\":2",                      "device not in range" },
        { "\"setDevice\":-1",                     "device not in range" },
        { "\"setType\":99,\"setDevice\":99",      "device not in range" },   // the later one wins
        { "\"setType\":99,\"setDevice\":0,\"setCueDelay\":77", "type not in range" },
    };

    for (const auto& c : cases)
    {
        const auto reply = settings (c.keys);
        EXPECT_EQ (reply["error"].toString(), c.error) << c.keys;
        EXPECT_EQ (engine.deviceManager.getCurrentAudioDeviceType(), "Left") << c.keys;
        EXPECT_TRUE (reply.hasProperty ("types")) << c.keys << ": the reply still carries the configuration";
    }

    EXPECT_EQ (engine.deviceManager.getCurrentAudioDevice()->getName(), "L1") << "setDevice 0 of the last case applied";
    EXPECT_EQ (engine.cueDelay, 77);
}

// Numbers beyond the int range (1e400 parses to infinity) saturate instead of converting to
// whatever the processor's cast gives: a huge index is out of range, a huge size is the largest.
TEST_F (SettingsCommandTest, NumbersBeyondTheIntRangeSaturate)
{
    EXPECT_EQ (settings ("\"setType\":1e300")["error"].toString(), "type not in range");
    EXPECT_EQ (settings ("\"setDevice\":-1e400")["error"].toString(), "device not in range");

    // 1e400 parses to infinity and saturates to INT_MAX, while -1e300 saturates to INT_MIN.
    const auto reply = settings ("\"setPreBufferSize\":1e400,\"setCueDelay\":-1e300");
    EXPECT_FALSE (reply.hasProperty ("error"));
    EXPECT_EQ (engine.audioSettings.preBufferSize, std::numeric_limits<int>::max());
    EXPECT_EQ (engine.cueDelay, std::numeric_limits<int>::min());
}

TEST_F (SettingsCommandTest, EngineSettingsAreAppliedReportedAndSaved)
{
    // The library folder must exist, or the new path is ignored.
    const auto newLibrary = output.getChildFile ("library");
    ASSERT_TRUE (newLibrary.createDirectory().wasOk());

    // preBufferSize is sent as the text "4096" and applied as an integer.
    auto reply = settings (R"("setLibraryPath":")" + newLibrary.getFullPathName()
                           + R"(","setAudioExtension":"wav","setPreBufferSize":"4096","setCueDelay":250,"setBufferOnInstanciation":false)");
    EXPECT_EQ (engine.libraryPath, newLibrary);
    EXPECT_EQ (engine.audioSettings.audioExtension, "wav");
    EXPECT_EQ (engine.audioSettings.preBufferSize, 4096);
    EXPECT_EQ (engine.cueDelay, 250);
    EXPECT_FALSE (engine.audioSettings.bufferOnInstanciation);
    EXPECT_EQ (reply["libraryPath"].toString(), newLibrary.getFullPathName());
    EXPECT_EQ (reply["preBufferSize"], juce::var (4096));
    EXPECT_EQ (reply["setPreBufferSize"], juce::var ("4096")) << "request keys stay as sent";

    // The file is written (its folder made) and says what the engine now uses.
    ASSERT_TRUE (engine.settingsFile.existsAsFile());
    auto saved = qvtest::parseJSON (engine.settingsFile.loadFileAsString());
    EXPECT_EQ (saved["libraryPath"].toString(), newLibrary.getFullPathName());
    EXPECT_EQ (saved["audioExtension"].toString(), "wav");

    // A library folder that does not exist is ignored; a request changing nothing still saves.
    engine.settingsFile.deleteFile();
    reply = settings (R"("setLibraryPath":")" + output.getChildFile ("nowhere").getFullPathName() + "\"");
    EXPECT_FALSE (reply.hasProperty ("error"));
    EXPECT_EQ (engine.libraryPath, newLibrary);
    EXPECT_EQ (reply["libraryPath"].toString(), newLibrary.getFullPathName());
    EXPECT_TRUE (engine.settingsFile.existsAsFile());
}

TEST_F (SettingsCommandTest, WithoutAnOpenDeviceTheReplyHasNoRatesAndDefaults)
{
    // With the device closed, the reply has no rate list, a sampleRate of 48000.0 and a blockSize
    // of 0.
    engine.deviceManager.closeAudioDevice();
    const auto reply = settings ({});

    EXPECT_FALSE (reply.hasProperty ("sampleRates"));
    EXPECT_EQ (juce::JSON::toString (reply["sampleRate"]), "48000.0");
    EXPECT_EQ (reply["blockSize"], juce::var (0));

    juce::StringArray midiNames;
    // MIDI inputs depend on the machine. With none, midiDevices is void; otherwise it has one
    // entry per input.
    for (const auto& device : juce::MidiInput::getAvailableDevices())
        midiNames.add (device.name);

    if (midiNames.isEmpty())
        EXPECT_TRUE (reply["midiDevices"].isVoid());
    else
        EXPECT_EQ (reply["midiDevices"].size(), midiNames.size());

    // The fixture changes none of these, so the values checked are the engine's starting ones.
    EXPECT_EQ ((int) reply["midiMappings"]["InflectionA"], 21);
    EXPECT_EQ (reply["cueDelay"], juce::var (0));
    EXPECT_EQ (reply["bufferOnInstanciation"], juce::var (true));
}
