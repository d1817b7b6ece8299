/*
 * Drives the backend end to end through its JSON line protocol and checks every line each request
 * produces, in order. The CommandSession fixture writes a one-theme library and a settings file
 * naming it, then starts backends that read that file. Most tests run a list of Steps through
 * runSteps, which asks the backend for exactly as many lines as a step expects. Each line is
 * normalised and compared, with "ONE" in the expected text replaced by the theme's configuration.
 * The render tests instead read lines one at a time, because progress callbacks arrive in a number
 * that cannot be known ahead, and then open the written audio file to check it.
 */
#include <gtest/gtest.h>

#include "BackendSession.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"
#include "TransportFixtures.h"

#include <regex>

// The commands as a front end sees them: the real backend over standard input, with a settings
// file naming a generated theme library. Each step sends one request and lists every line it
// brings, callbacks and reply, in order.

namespace
{
    /** A line with its durations ("elapsed") and generated placement ids made comparable. */
    juce::String normalised (const juce::String& line)
    {
        // Compiled once and matches only lowercase hex in the 8-4-4-4-12 form, so ids a test chose
        // itself, such as "u1" or "7", pass through unchanged and only ids the backend generated
        // become "UUID". The expected lines write "elapsed": N, so a comparison only holds if
        // withoutElapsed turns each duration into that form.
        static const std::regex uuid ("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
        return std::regex_replace (qvtest::withoutElapsed (line).toStdString(), uuid, "UUID");
    }

    // One request with the complete, ordered list of lines it must produce; an empty list would
    // read nothing back for that request.
    struct Step
    {
        juce::String request;
        juce::StringArray lines;   // what the request brings, in order; "ONE" stands for One's configuration
    };

    /** A library with the theme "One" (one stem, 44000 frames) and a backend whose settings file
        points at it. */
    class CommandSession : public ::testing::Test
    {
    protected:
        // The theme is written before the settings file so that any backend started from the
        // fixture finds "One" in its library. oneConfig is the theme's config.json parsed and
        // written back on a single line, the same compact form in which the backend embeds a
        // configuration inside a reply line.
        CommandSession()
        {
            EXPECT_TRUE (qvtest::writeOneStemTheme (library.getChildFile ("One"), 44000, 20000, 20000, 4000));
            oneConfig = juce::JSON::toString (qvtest::parseJSON (library.getChildFile ("One/config.json").loadFileAsString()), true);
            writeSettings (library.getFolder());
        }

        // The settings file holds only libraryPath; every other setting is left for the backend to
        // fill with its own values.
        void writeSettings (const juce::File& libraryFolder)
        {
            // The raw DynamicObject is handed to a juce::var, which reference-counts it, so no
            // delete is needed.
            auto* settings = new juce::DynamicObject();
            settings->setProperty ("libraryPath", libraryFolder.getFullPathName());
            EXPECT_TRUE (settingsFile.replaceWithText (juce::JSON::toString (juce::var (settings))));
        }

        /** Runs the steps in order on one backend, then quits it. */
        void runSteps (qvtest::BackendSession& backend, const std::vector<Step>& steps)
        {
            // Each step is checked before the next request is sent, so a failure message names the
            // request that brought the wrong line. Quitting the backend is left to the caller,
            // which does so after the steps.
            for (const auto& step : steps)
            {
                // Asking for exactly the expected number of lines means an extra line would be
                // read as the first line of the next step, where the comparison then fails.
                const auto lines = backend.exchange (step.request, step.lines.size());

                // If fewer lines come back, StringArray's operator[] yields an empty string for a
                // missing index, so the step fails its comparison instead of reading out of range.
                // The replacement acts on the whole expected line, so any "ONE" in it is swapped
                // for the configuration.
                for (int i = 0; i < step.lines.size(); ++i)
                    EXPECT_EQ (normalised (lines[i]), step.lines[i].replace ("ONE", oneConfig))
                        << "line " << i + 1 << " after " << step.request;
            }
        }

        // Each backend starts with no extra arguments and only the fixture's settings file. EXPECT
        // rather than ASSERT lets the test go on and report its own failures when the start fails.
        std::unique_ptr<qvtest::BackendSession> startBackend()
        {
            auto backend = std::make_unique<qvtest::BackendSession> (juce::StringArray(), settingsFile);
            EXPECT_TRUE (backend->started);
            return backend;
        }

        // Root of the generated theme library; the folder is handed to writeSettings as the
        // library path.
        qvtest::TempFolder library;
        qvtest::TempFolder settingsFolder;
        // Declared after settingsFolder, so that folder exists by the time this initialiser runs;
        // reordering these members would break that.
        juce::File settingsFile = settingsFolder.getChildFile ("AE-Settings.json");
        // Filled once in the constructor and used only as the replacement for "ONE" in expected
        // lines.
        juce::String oneConfig;
    };

    // On malformed JSON the failure names the line and a void var comes back, so any later
    // property lookups see nothing.
    juce::var parse (const juce::String& line)
    {
        juce::var value;
        EXPECT_TRUE (juce::JSON::parse (line, value).wasOk()) << line;
        return value;
    }

    // The prefix match depends on the backend's exact key order and its spacing after colons and
    // commas.
    bool isProgress (const juce::String& line)
    {
        return line.startsWith ("{\"callback\": \"rendering\", \"type\": \"progress\"");
    }
}

//==============================================================================
TEST_F (CommandSession, AuditionAndTestRepliesAndPlayStates)
{
    // Audition without a theme reports not playing. "Start" plays like "play". "play" after
    // "unload" does nothing and sends no callback. An unknown action or a missing theme still gets
    // a reply. "Test" with a capital letter is not understood, so command names are case
    // sensitive.
    auto backend = startBackend();

    runSteps (*backend, {
        { R"({"command":"audition"})",
          { R"({"command": "audition", "playing": false, "elapsed": N})" } },
        { R"({"command":"audition","theme":"One","action":"play"})",
          { R"({"callback": "play", "type": "audition", "playing": true})",
            R"({"command": "audition", "theme": "One", "action": "play", "loaded": true, "playing": true, "elapsed": N})" } },
        { R"({"command":"audition","tag":[1]})",
          { R"({"command": "audition", "tag": [1], "elapsed": N})" } },
        { R"({"command":"audition","action":"stop"})",
          { R"({"callback": "play", "type": "audition", "playing": false})",
            R"({"command": "audition", "action": "stop", "playing": false, "elapsed": N})" } },
        { R"({"command":"audition","action":"Start"})",
          { R"({"callback": "play", "type": "audition", "playing": true})",
            R"({"command": "audition", "action": "Start", "playing": true, "elapsed": N})" } },
        { R"({"command":"audition","action":"unload"})",
          { R"({"callback": "play", "type": "audition", "playing": false})",
            R"({"command": "audition", "action": "unload", "playing": false, "loaded": false, "elapsed": N})" } },
        { R"({"command":"audition","action":"play"})",
          { R"({"command": "audition", "action": "play", "playing": false, "elapsed": N})" } },
        { R"({"command":"audition","theme":"Missing","action":"play"})",
          { R"({"command": "audition", "theme": "Missing", "action": "play", "loaded": false, "playing": false, "elapsed": N})" } },
        { R"({"command":"audition","theme":"One","action":"stop"})",
          { R"({"command": "audition", "theme": "One", "action": "stop", "loaded": true, "playing": false, "elapsed": N})" } },
        { R"({"command":"audition","theme":"One","action":"dance"})",
          { R"({"command": "audition", "theme": "One", "action": "dance", "loaded": true, "elapsed": N})" } },
        { R"({"command":"test","theme":"One"})",
          { R"({"command": "test", "theme": "One", "available": true, "elapsed": N})" } },
        { R"({"command":"test","theme":"Missing"})",
          { R"({"command": "test", "theme": "Missing", "available": false, "elapsed": N})" } },
        { R"({"command":"test","name":"One"})",
          { R"({"command": "test", "name": "One", "elapsed": N})" } },
        { R"({"command":"Test","theme":"One"})",
          { R"({"command": "Test", "theme": "One", "error": "Command not understood", "elapsed": N})" } },
    });

    // quit reports whether the backend shut down as expected, after every request above has been
    // answered.
    EXPECT_TRUE (backend->quit());
}

TEST_F (CommandSession, InflectionReplies)
{
    // Inflection is accepted both before and after a theme is playing.
    auto backend = startBackend();

    // A well-formed inflection object is echoed back with every value in the type it was sent in.
    // A missing value, an array or a string all get the same error, echoed with whatever was sent.
    runSteps (*backend, {
        { R"({"command":"inflection","inflection":{"A":0.25}})",
          { R"({"command": "inflection", "inflection": {"A": 0.25}, "elapsed": N})" } },
        { R"({"command":"audition","theme":"One","action":"play"})",
          { R"({"callback": "play", "type": "audition", "playing": true})",
            R"({"command": "audition", "theme": "One", "action": "play", "loaded": true, "playing": true, "elapsed": N})" } },
        { R"({"command":"inflection","inflection":{"A":0.5,"B":1,"C":2,"M":1.0,"V":0.8,"x":true}})",
          { R"({"command": "inflection", "inflection": {"A": 0.5, "B": 1, "C": 2, "M": 1.0, "V": 0.8, "x": true}, "elapsed": N})" } },
        { R"({"command":"inflection"})",
          { R"({"command": "inflection", "error": "Inflection command without inflection object", "elapsed": N})" } },
        { R"({"command":"inflection","inflection":[1]})",
          { R"({"command": "inflection", "inflection": [1], "error": "Inflection command without inflection object", "elapsed": N})" } },
        { R"({"command":"inflection","inflection":"A"})",
          { R"({"command": "inflection", "inflection": "A", "error": "Inflection command without inflection object", "elapsed": N})" } },
    });

    EXPECT_TRUE (backend->quit());
}

TEST_F (CommandSession, TimelineRepliesAndPlayStates)
{
    // The first placement ends at 20, so every reply after it reports length 20.0 until the
    // timeline is cleared.
    auto backend = startBackend();

    // A numeric themeUuid such as 7 comes back as the string "7", and positions come back as
    // floats. After "clear" the length is 0.0, and dumpProject then lists videoFile "". A render
    // to ".mp3" fails with errorCode -3 and a render into a missing folder fails with -2. A uuid
    // given only inside "theme" is refused for removal, while an unknown uuid is accepted without
    // error. A non-object "automs" still gets a normal reply.
    runSteps (*backend, {
        { R"({"command":"timeline","theme":{"themeUuid":"u1","id":"One","startTime":0,"endTime":20}})",
          { R"({"command": "timeline", "theme": {"themeUuid": "u1", "id": "One", "startTime": 0, "endTime": 20, "themeConfig": ONE}, "playing": false, "position": 0.0, "length": 20.0, "autoActive": true, "elapsed": N})" } },
        { R"({"command":"timeline","theme":{"themeUuid":7,"id":"One","startTime":5,"endTime":10}})",
          { R"({"command": "timeline", "theme": {"themeUuid": "7", "id": "One", "startTime": 5, "endTime": 10, "themeConfig": ONE}, "playing": false, "position": 0.0, "length": 20.0, "autoActive": true, "elapsed": N})" } },
        // A cue while stopped stays stopped.
        { R"({"command":"timeline","position":12.5})",
          { R"({"command": "timeline", "position": 12.5, "playing": false, "length": 20.0, "autoActive": true, "elapsed": N})" } },
        // "play" in any letter case.
        { R"({"command":"timeline","action":"PlAy"})",
          { R"({"callback": "play", "type": "timeline", "playing": true, "position": 12.5})",
            R"({"command": "timeline", "action": "PlAy", "playing": true, "position": 12.5, "length": 20.0, "autoActive": true, "elapsed": N})" } },
        // A cue while playing stops, moves and starts again.
        { R"({"command":"timeline","position":2})",
          { R"({"callback": "play", "type": "timeline", "playing": false, "position": 12.5})",
            R"({"callback": "play", "type": "timeline", "playing": true, "position": 2.0})",
            R"({"command": "timeline", "position": 2.0, "playing": true, "length": 20.0, "autoActive": true, "elapsed": N})" } },
        // Any request while playing starts playback again.
        { R"({"command":"timeline"})",
          { R"({"callback": "play", "type": "timeline", "playing": true, "position": 2.0})",
            R"({"command": "timeline", "playing": true, "position": 2.0, "length": 20.0, "autoActive": true, "elapsed": N})" } },
        // "remove" takes the uuid from the request itself.
        { R"({"command":"timeline","action":"remove","theme":{},"themeUuid":"7"})",
          { R"({"callback": "play", "type": "timeline", "playing": true, "position": 2.0})",
            R"({"command": "timeline", "action": "remove", "theme": {}, "themeUuid": "7", "playing": true, "position": 2.0, "length": 20.0, "autoActive": true, "elapsed": N})" } },
        // "Remove" is no removal: the empty theme object is placed (and loads nothing).
        { R"({"command":"timeline","action":"Remove","theme":{},"themeUuid":"u1"})",
          { R"({"callback": "play", "type": "timeline", "playing": true, "position": 2.0})",
            R"({"command": "timeline", "action": "Remove", "theme": {"themeUuid": "UUID"}, "themeUuid": "u1", "playing": true, "position": 2.0, "length": 20.0, "autoActive": true, "elapsed": N})" } },
        { R"({"command":"timeline","action":"dumpProject"})",
          { R"({"automs": {}, "themes": [{"themeUuid": "u1", "id": "One", "startTime": 0, "endTime": 20, "themeConfig": ONE}, {"themeUuid": "UUID"}], "elapsed": N})" } },
        // Clearing while playing keeps the (now silent) timeline playing and says nothing.
        { R"({"command":"timeline","clear":true})",
          { R"({"command": "timeline", "clear": true, "playing": true, "position": 2.0, "length": 0.0, "autoActive": true, "elapsed": N})" } },
        { R"({"command":"timeline","action":"dumpProject"})",
          { R"({"automs": {}, "videoFile": "", "themes": [], "elapsed": N})" } },
        // A refused render still stops playback.
        { R"({"command":"timeline","action":"render","outputFile":"out.mp3"})",
          { R"({"callback": "play", "type": "timeline", "playing": false, "position": 2.0})",
            R"({"command": "timeline", "action": "render", "outputFile": "out.mp3", "errorCode": -3, "error": "Audio format not supported", "playing": false, "position": 2.0, "length": 0.0, "autoActive": true, "elapsed": N})" } },
        { R"({"command":"timeline","action":"render","outputFile":"no/such/folder/out.wav","muteVideo":true})",
          { R"({"command": "timeline", "action": "render", "outputFile": "no/such/folder/out.wav", "muteVideo": true, "errorCode": -2, "error": "Cannot open file for writing", "playing": false, "position": 2.0, "length": 0.0, "autoActive": true, "elapsed": N})" } },
        { R"({"command":"timeline","action":"remove","theme":{"themeUuid":"u1"}})",
          { R"({"command": "timeline", "action": "remove", "theme": {"themeUuid": "u1"}, "error": "Need a themeUuid to remove", "playing": false, "position": 2.0, "length": 0.0, "autoActive": true, "elapsed": N})" } },
        { R"({"command":"timeline","action":"remove","theme":{},"themeUuid":"nobody"})",
          { R"({"command": "timeline", "action": "remove", "theme": {}, "themeUuid": "nobody", "playing": false, "position": 2.0, "length": 0.0, "autoActive": true, "elapsed": N})" } },
        { R"({"command":"timeline","setVideoFile":"missing.mp4"})",
          { R"({"command": "timeline", "setVideoFile": "missing.mp4", "videoLoaded": false, "playing": false, "position": 2.0, "length": 0.0, "autoActive": true, "elapsed": N})" } },
        { R"({"command":"timeline","automs":5,"setAutoActive":false})",
          { R"({"command": "timeline", "automs": 5, "setAutoActive": false, "playing": false, "position": 2.0, "length": 0.0, "autoActive": false, "elapsed": N})" } },
        { R"({"command":"timeline","automs":{"B":[{"ts":1,"v":0.5}]},"action":"stop"})",
          { R"({"command": "timeline", "automs": {"B": [{"ts": 1, "v": 0.5}]}, "action": "stop", "playing": false, "position": 2.0, "length": 0.0, "autoActive": false, "elapsed": N})" } },
        { R"({"command":"timeline","action":"dumpProject"})",
          { R"({"automs": {"B": [{"ts": 1, "v": 0.5}]}, "videoFile": "", "themes": [], "elapsed": N})" } },
    });

    // Every request is answered by now, so quit meets no pending output.
    EXPECT_TRUE (backend->quit());
}

// The "finished" callback is the client's signal that it may take the file: it must already be
// complete on disk when the line is read.
TEST_F (CommandSession, RenderFinishesOnlyWithTheFileComplete)
{
    // Neither this test nor the next has a callback line in between, so exchange and readLine see
    // only the render's own output.
    auto backend = startBackend();
    // The single placement ends at 30, so the render should last 30 seconds, checked below against
    // 48000 frames per second: 1,440,000 samples.
    backend->exchange (R"({"command":"timeline","theme":{"themeUuid":"u1","id":"One","startTime":0,"endTime":30}})", 1);

    // The relative outputFile is expected to land in the backend's scratch folder.
    const auto file = backend->scratch.getChildFile ("render.wav");
    // send is used instead of exchange because the number of progress lines before the end cannot
    // be known.
    ASSERT_TRUE (backend->send (R"({"command":"timeline","action":"render","outputFile":"render.wav"})"));

    juce::String reply, finished;
    // Starting at -1 lets a first progress value of 0 pass the strictly-increasing check.
    float lastProgress = -1.0f;

    while (finished.isEmpty())
    {
        // Each read waits up to 60 seconds, and an empty line from a timeout or a closed stream
        // stops the test at once.
        const auto line = backend->readLine (60000);
        ASSERT_TRUE (line.isNotEmpty());

        // Progress must rise on every line and never reach 100, so completion is reported only by
        // the success callback.
        if (isProgress (line))
        {
            const float progress = parse (line)["value"];
            EXPECT_GT (progress, lastProgress);
            EXPECT_LT (progress, 100.0f);
            lastProgress = progress;
        }
        else if (line.startsWith ("{\"callback\": \"rendering\", \"type\": \"success\""))
        {
            // The success line ends the loop, whether or not the command's reply has been seen
            // yet.
            finished = line;
        }
        else
        {
            // Apart from progress and success lines, only the one reply to the render command may
            // appear.
            EXPECT_TRUE (reply.isEmpty()) << "unexpected line " << line;
            reply = line;
        }
    }

    // Read at once, before anything else can happen to the file.
    const auto sizeAtEnd = file.getSize();
    // The file is opened right after the success line, so it must already hold a readable header
    // and every sample by then.
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 30 * 48000);
    // The reader is closed before quitting so that it does not keep the file open while the
    // backend shuts down.
    reader.reset();

    EXPECT_EQ (finished, R"({"callback": "rendering", "type": "success", "value": true})");
    // The reply may arrive after the success line, and in that case it is read here. Position 0.0
    // shows the render left the timeline where it started.
    EXPECT_EQ (normalised (reply.isNotEmpty() ? reply : backend->readLine()),
               R"({"command": "timeline", "action": "render", "outputFile": "render.wav", "errorCode": 0, "playing": false, "position": 0.0, "length": 30.0, "autoActive": true, "elapsed": N})");
    EXPECT_TRUE (backend->quit());
    // A size that grew after quitting would mean writing went on after success was announced.
    EXPECT_EQ (file.getSize(), sizeAtEnd) << "the file changed after its end was reported";
}

TEST_F (CommandSession, CancelEndsTheRenderWithFailureAndAShorterValidFile)
{
    // The four placements carry no themeUuid and all end at 600, so the timeline is 600 seconds
    // long, well above the time the cancel takes to arrive.
    auto backend = startBackend();

    // Long enough to be running when the cancel arrives.
    for (int i = 0; i < 4; ++i)
        backend->exchange (R"({"command":"timeline","theme":{"id":"One","startTime":0,"endTime":600}})", 1);

    // The render reply with errorCode 0 comes before any progress, because the render runs after
    // the command is answered.
    ASSERT_TRUE (backend->send (R"({"command":"timeline","action":"render","outputFile":"long.wav"})"));

    // Wait until it has made progress, then cancel.
    juce::StringArray before;

    // Lines are collected until the first progress line, which shows the render is under way.
    for (auto line = backend->readLine (60000); ! isProgress (line); line = backend->readLine (60000))
    {
        ASSERT_TRUE (line.isNotEmpty());
        before.add (line);
    }

    // Exactly one line comes before progress: the render command's reply.
    ASSERT_EQ (before.size(), 1);
    EXPECT_TRUE (before[0].contains ("\"errorCode\": 0"));

    // Progress lines already on their way keep arriving until the cancel takes effect, so the loop
    // below skips them.
    ASSERT_TRUE (backend->send (R"({"command":"timeline","action":"cancel"})"));
    juce::String reply, finished;

    // Both the cancel reply and the success callback must arrive, in either order.
    while (reply.isEmpty() || finished.isEmpty())
    {
        // The default timeout is used here; an empty line means nothing arrived in time.
        const auto line = backend->readLine();
        ASSERT_TRUE (line.isNotEmpty());

        if (line.startsWith ("{\"callback\": \"rendering\", \"type\": \"success\""))
            finished = line;
        else if (! isProgress (line))
            reply = line;
    }

    // A success callback with value false is how a cancelled render is reported.
    EXPECT_EQ (finished, R"({"callback": "rendering", "type": "success", "value": false})");
    EXPECT_EQ (normalised (reply), R"({"command": "timeline", "action": "cancel", "playing": false, "position": 0.0, "length": 600.0, "autoActive": true, "elapsed": N})");

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // The cancelled file must still open as valid audio, holding more than nothing but less than
    // the full 28,800,000 samples of 600 seconds at 48000 per second.
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (backend->scratch.getChildFile ("long.wav")));
    ASSERT_NE (reader, nullptr) << "a cancelled render leaves a valid file";
    EXPECT_GT (reader->lengthInSamples, 0);
    EXPECT_LT (reader->lengthInSamples, 600 * 48000);

    // Nothing more comes from the cancelled render.
    EXPECT_TRUE (backend->quit());
}

//==============================================================================
TEST_F (CommandSession, SettingsRepliesAndErrors)
{
    auto backend = startBackend();
    // Each settings request is expected to bring exactly one line, and that line is parsed for
    // property checks.
    const auto reply = [&backend] (const juce::String& request) { return parse (backend->exchange (request, 1)[0]); };

    // A void error means the reply must carry no "error" property, since looking up a missing
    // property also gives void.
    struct Case { const char* request; juce::var error; };
    // Both -1 and 99 are out of range for the type. With type and device both -1, the reply names
    // the device.
    const Case cases[] = {
        { R"({"command":"settings"})",                       {} },
        { R"({"command":"settings","setType":99})",          "type not in range" },
        { R"({"command":"settings","setType":-1})",          "type not in range" },
        { R"({"command":"settings","setDevice":99})",        "device not in range" },
        { R"({"command":"settings","setType":-1,"setDevice":-1})", "device not in range" },
    };

    for (const auto& c : cases)
    {
        const auto r = reply (c.request);
        EXPECT_EQ (r["error"], c.error) << c.request;
        // A rejected setting leaves the library path as the settings file set it.
        EXPECT_EQ (r["libraryPath"].toString(), library.getFolder().getFullPathName()) << c.request;

        // Every reply, with or without an error, must carry the full set of settings keys.
        for (const char* key : { "types", "selectedTypeName", "sampleRate", "blockSize", "midiDevices", "midiMappings",
                                 "audioExtension", "preBufferSize", "cueDelay", "bufferOnInstanciation", "elapsed" })
            EXPECT_TRUE (r.hasProperty (key)) << c.request << " lacks " << key;
    }

    // A library folder that does not exist is ignored.
    const auto ignored = reply (R"({"command":"settings","setLibraryPath":"/no/such/library"})");
    // A path that does not exist is dropped without any error, and the library stays the same.
    EXPECT_FALSE (ignored.hasProperty ("error"));
    EXPECT_EQ (ignored["libraryPath"].toString(), library.getFolder().getFullPathName());
    EXPECT_TRUE (backend->quit());
}

// Settings the file keeps come back after a restart with the same "-s" file; the cue delay and
// the buffer-on-instantiation flag are not kept and start from their defaults.
TEST_F (CommandSession, SettingsPersistAcrossARestart)
{
    // A second library, holding the theme "Other", makes a successful switch of library visible.
    qvtest::TempFolder otherLibrary;
    ASSERT_TRUE (qvtest::writeOneStemTheme (otherLibrary.getChildFile ("Other"), 44000, 20000, 20000, 4000));

    {
        // The braces make the first backend quit before the second starts, so the second one reads
        // the settings file the first left behind.
        auto backend = startBackend();
        // Every setting is changed in one request. The reply already shows the new library path
        // and cue delay in effect for this session.
        const auto changed = parse (backend->exchange (R"({"command":"settings","setLibraryPath":")"
                                                       + otherLibrary.getFolder().getFullPathName()
                                                       + R"(","setAudioExtension":"wav","setPreBufferSize":4096,"setCueDelay":300,"setBufferOnInstanciation":false})", 1)[0]);
        EXPECT_EQ (changed["libraryPath"].toString(), otherLibrary.getFolder().getFullPathName());
        EXPECT_EQ (changed["cueDelay"], juce::var (300));
        EXPECT_TRUE (backend->quit());
    }

    // The same fixture settings file is used, so whatever it kept is all the restart can restore.
    auto backend = startBackend();
    const auto restored = parse (backend->exchange (R"({"command":"settings"})", 1)[0]);
    EXPECT_EQ (restored["libraryPath"].toString(), otherLibrary.getFolder().getFullPathName());
    EXPECT_EQ (restored["audioExtension"].toString(), "wav");
    EXPECT_EQ (restored["preBufferSize"], juce::var (4096));
    // The cue delay was 300 before the restart; 0 shows it was not kept.
    EXPECT_EQ (restored["cueDelay"], juce::var (0));
    // The flag was set to false before the restart; true shows it was not kept.
    EXPECT_EQ (restored["bufferOnInstanciation"], juce::var (true));

    // The library in use is the one restored.
    EXPECT_EQ (normalised (backend->exchange (R"({"command":"test","theme":"Other"})", 1)[0]),
               R"({"command": "test", "theme": "Other", "available": true, "elapsed": N})");
    // The restored backend still shuts down when asked.
    EXPECT_TRUE (backend->quit());
}
