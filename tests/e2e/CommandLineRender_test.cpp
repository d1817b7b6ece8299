#include <gtest/gtest.h>

#include "AudioFixtures.h"
#include "MediaProbe.h"
#include "ProcessRunner.h"
#include "TerminalProcess.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"

#include "common/SharedResources.h"

#include <csignal>
#include <regex>

// The real QuilvarnCLI rendering projects from the command line ("--project", "-o", "-f"):
// what it writes, how it ends, what it logs, and how a terminal and signals cancel it.

namespace
{
    constexpr int rate = 48000;

    // The generated themes' tones; every one makes whole cycles in an analysis window of
    // 1200 samples (25 ms), so a window of one tone holds next to nothing of the others.
    constexpr double layout1Tone = 400.0;
    constexpr double layout2Tone = 600.0;
    constexpr double layout3Stem0Tone = 800.0;
    constexpr double layout3Stem1Tone = 1200.0;
    const double allTones[] { layout1Tone, layout2Tone, layout3Stem0Tone, layout3Stem1Tone };
    constexpr int analysisWindow = 1200;
    constexpr float toneAmplitude = 0.25f;

    float toneSample (double frequency, int frame)
    {
        // A cosine: loud from its first sample, so an onset shows at its exact frame.
        return toneAmplitude * (float) std::cos (juce::MathConstants<double>::twoPi * frequency * frame / rate);
    }

    /** Channel pair k of the buffer holds a tone of frequencies[k]. */
    juce::AudioBuffer<float> makeTones (std::initializer_list<double> frequencies, int frames)
    {
        juce::AudioBuffer<float> tones (2 * (int) frequencies.size(), frames);
        int pair = 0;

        for (auto frequency : frequencies)
        {
            for (int i = 0; i < frames; ++i)
                for (int c = 0; c < 2; ++c)
                    tones.setSample (2 * pair + c, i, toneSample (frequency, i));

            ++pair;
        }

        return tones;
    }

    /** Version 1: one stem, "01.ogg" (the default audio extension), one second that loops whole. */
    void writeLayout1Theme (const juce::File& folder)
    {
        ASSERT_TRUE (folder.createDirectory().wasOk());
        ASSERT_TRUE (qvtest::writeOggVorbis (folder.getChildFile ("01.ogg"), 2, rate,
                                             [] (int frame, int) { return toneSample (layout1Tone, frame); }));
        ASSERT_TRUE (qvtest::writeThemeConfig (folder, qvtest::parseJSON (
            R"({"version": 1, "files": ["tone"], "Patterns": {"AAA": [0]}})")));
    }

    /** Version 2: one stem file laid out as 0.5 s clean start, 0.5 s loop, 0.25 s ending. */
    void writeLayout2Theme (const juce::File& folder)
    {
        ASSERT_TRUE (folder.createDirectory().wasOk());
        ASSERT_TRUE (qvtest::writeWav (folder.getChildFile ("tone.wav"), makeTones ({ layout2Tone }, 60000)));
        ASSERT_TRUE (qvtest::writeThemeConfig (folder, qvtest::parseJSON (
            R"({"version": 2, "files": ["tone.wav"], "Patterns": {"AAA": [0]},
                "Loop": {"clean_start_length": 24000, "loop_length": 24000, "ending_length": 12000}})")));
    }

    /** Version 3: a multistem file of two stems, 0.5 s clean start, 1 s loop, 0.25 s ending.
        Stem 0 sounds at inflection A level 0, stem 1 at level 2. */
    void writeLayout3Theme (const juce::File& folder)
    {
        ASSERT_TRUE (folder.createDirectory().wasOk());
        ASSERT_TRUE (qvtest::writeWav (folder.getChildFile ("multistem.wav"),
                                       makeTones ({ layout3Stem0Tone, layout3Stem1Tone }, 84000)));
        ASSERT_TRUE (qvtest::writeThemeConfig (folder, qvtest::parseJSON (
            R"({"version": 3, "multistem": "multistem.wav", "Patterns": {"AAA": [0], "CAA": [1]},
                "Loop": {"clean_start_length": 24000, "loop_length": 48000, "ending_length": 12000}})")));
    }

    /** Six seconds: each layout's theme in a place of its own with silence between, the music
        volume ramped down from 1.0 (M = 2) at 2.5 s to 0.25 (M = 0.5) at 3.0 s, and inflection
        A switched from level 0 to level 2 at 5 s, which makes the version-3 theme change stems. */
    const char* const threeLayoutsProject = R"({"themes": [
        {"themeUuid": "one", "id": "Layout1", "startTime": 0, "endTime": 1.5},
        {"themeUuid": "two", "id": "Layout2", "startTime": 2, "endTime": 3.5},
        {"themeUuid": "three", "id": "Layout3", "startTime": 4, "endTime": 6}],
        "automs": {"M": [{"ts": 0, "v": 2}, {"ts": 2.5, "v": 2}, {"ts": 3, "v": 0.5}],
                   "A": [{"ts": 0, "v": 0}, {"ts": 5, "v": 0}, {"ts": 5.001, "v": 2}]}})";
    constexpr int threeLayoutsLength = 6 * rate;

    /** What sounds where in the project above: a tone, or silence (0). */
    struct Span { double from, to, tone; };
    const Span threeLayoutsSpans[] {
        { 0.0, 1.5, layout1Tone }, { 1.5, 2.0, 0.0 }, { 2.0, 3.5, layout2Tone }, { 3.5, 4.0, 0.0 },
        { 4.0, 5.0, layout3Stem0Tone }, { 5.0, 6.0, layout3Stem1Tone },
    };

    /** One theme for the given number of seconds: long enough for a render to be cancelled. */
    juce::String longProject (int seconds)
    {
        return R"({"themes": [{"id": "Layout3", "startTime": 0, "endTime": )" + juce::String (seconds) + "}], \"automs\": {}}";
    }

    //==========================================================================
    /** Power of one frequency in the samples (Goertzel). */
    double tonePower (const float* samples, int count, double frequency)
    {
        const double coefficient = 2.0 * std::cos (juce::MathConstants<double>::twoPi * frequency / rate);
        double s1 = 0.0, s2 = 0.0;

        for (int i = 0; i < count; ++i)
        {
            const double s = samples[i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s;
        }

        return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    }

    /** The theme tone that dominates the window by a factor of 100 in power, or 0 if none does. */
    double dominantTone (const float* samples, int count)
    {
        double best = 0.0, bestPower = 0.0, secondPower = 0.0;

        for (auto tone : allTones)
        {
            const auto power = tonePower (samples, count, tone);

            if (power > bestPower)
            {
                secondPower = bestPower;
                bestPower = power;
                best = tone;
            }
            else
            {
                secondPower = juce::jmax (secondPower, power);
            }
        }

        return bestPower > 100.0 * secondPower ? best : 0.0;
    }

    int firstSoundingFrame (const juce::AudioBuffer<float>& audio, int from, int to)
    {
        for (int i = from; i < to; ++i)
            if (audio.getSample (0, i) != 0.0f)
                return i;

        return -1;
    }

    int lastSoundingFrame (const juce::AudioBuffer<float>& audio, int from, int to)
    {
        for (int i = to; --i >= from;)
            if (audio.getSample (0, i) != 0.0f)
                return i;

        return -1;
    }

    /** A rendered file as its reader sees it. */
    struct Rendered
    {
        bool opened = false;
        double sampleRate = 0.0;
        int numChannels = 0, bitsPerSample = 0;
        juce::int64 length = -1;
        juce::AudioBuffer<float> audio;
    };

    Rendered readRendered (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        Rendered result;

        if (reader == nullptr)
            return result;

        result.opened = true;
        result.sampleRate = reader->sampleRate;
        result.numChannels = (int) reader->numChannels;
        result.bitsPerSample = (int) reader->bitsPerSample;
        result.length = reader->lengthInSamples;
        result.audio.setSize (result.numChannels, (int) result.length);
        reader->read (&result.audio, 0, (int) result.length, 0, true, true);
        return result;
    }

    void expectRenderFormat (const Rendered& rendered, juce::int64 length, const juce::String& what)
    {
        ASSERT_TRUE (rendered.opened) << what;
        EXPECT_EQ (rendered.sampleRate, 48000.0) << what;
        EXPECT_EQ (rendered.numChannels, 2) << what;
        EXPECT_EQ (rendered.bitsPerSample, 24) << what;
        EXPECT_EQ (rendered.length, length) << what;
    }

    /** Fails unless every line of expected appears in lines, in that order. */
    void expectInOrder (const juce::StringArray& lines, const juce::StringArray& expected)
    {
        int from = 0;

        for (const auto& line : expected)
        {
            const int at = lines.indexOf (line, false, from);
            ASSERT_GE (at, 0) << "missing, or out of order: \"" << line << "\" in\n" << lines.joinIntoString ("\n");
            from = at + 1;
        }
    }

    //==========================================================================
    /** A scratch folder holding a theme library with the three layouts, a settings file that
        points the backend at it, and the projects and renders of one test. */
    class CommandLineRender : public ::testing::Test
    {
    protected:
        CommandLineRender()
        {
            writeLayout1Theme (library.getChildFile ("Layout1"));
            writeLayout2Theme (library.getChildFile ("Layout2"));
            writeLayout3Theme (library.getChildFile ("Layout3"));

            auto* settings = new juce::DynamicObject();
            settings->setProperty ("libraryPath", library.getFullPathName());
            EXPECT_TRUE (settingsFile.replaceWithText (juce::JSON::toString (juce::var (settings))));
        }

        juce::File file (const juce::String& name) const { return scratch.getChildFile (name); }

        juce::File writeProject (const juce::String& name, const juce::String& json) const
        {
            EXPECT_TRUE (file (name).replaceWithText (json));
            return file (name);
        }

        /** The program's arguments: the settings file, a fresh log file, then the given ones. */
        juce::StringArray arguments (const juce::StringArray& given)
        {
            logFile = file ("run" + juce::String (++runs) + ".log");
            juce::StringArray args { QV_CLI_PATH, "-s", settingsFile.getFullPathName(), "-l", logFile.getFullPathName() };
            args.addArray (given);
            return args;
        }

        /** Runs the program to its end with standard input closed; its exit status. */
        int run (const juce::StringArray& given, int timeoutMs = 120000)
        {
            qvtest::ProcessRunner process;
            EXPECT_TRUE (process.start (arguments (given), scratch.getFolder()));
            process.closeInput();
            const auto status = process.waitForExit (timeoutMs);
            errorOutput = process.getErrorOutput();
            return status;
        }

        /** The last run's log lines after the log file's header. */
        juce::StringArray logLines() const
        {
            juce::StringArray lines;
            lines.addLines (logFile.loadFileAsString());

            while (lines.size() > 0 && lines[lines.size() - 1].isEmpty())
                lines.remove (lines.size() - 1);

            for (int i = 0; i < lines.size(); ++i)
                if (lines[i].startsWith ("Build from: "))
                    return juce::StringArray (lines.begin() + i + 1, lines.size() - i - 1);

            ADD_FAILURE() << "no log header in " << logFile.getFullPathName();
            return lines;
        }

        juce::String logText() const { return logLines().joinIntoString ("\n"); }

        /** Waits until the file being rendered holds more than the given bytes. */
        static bool waitForBytes (const juce::File& output, juce::int64 bytes, int timeoutMs = 60000)
        {
            for (int waited = 0; waited < timeoutMs; waited += 10)
            {
                if (output.getSize() > bytes)
                    return true;

                juce::Thread::sleep (10);
            }

            return false;
        }

        /** A cancelled render: a valid file shorter than the project, whose header was completed
            (the frames it announces fill the file). */
        static void expectCancelledFile (const juce::File& output, juce::int64 projectLength)
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (output));
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ (reader->sampleRate, 48000.0);
            EXPECT_EQ (reader->numChannels, 2u);
            EXPECT_GT (reader->lengthInSamples, 0);
            EXPECT_LT (reader->lengthInSamples, projectLength);
            EXPECT_NEAR ((double) output.getSize(), (double) reader->lengthInSamples * 6.0, 1024.0)
                << "the header announces what the file holds";
        }

        qvtest::TempFolder scratch;
        juce::File library = scratch.getChildFile ("library");
        juce::File settingsFile = scratch.getChildFile ("AE-Settings.json");
        juce::File logFile;
        juce::String errorOutput;
        int runs = 0;
    };
}

//==============================================================================
// The project's themes of all three layouts land where they are placed, each with its own tone,
// with silence between them, and the automation acts where its key frames are, in WAV and AIFF.
TEST_F (CommandLineRender, ThemesOfAllThreeLayoutsSoundWhereTheyArePlaced)
{
    const auto project = writeProject ("three.json", threeLayoutsProject);
    const auto wavFile = file ("three.wav");
    const auto aiffFile = file ("three.aiff");

    ASSERT_EQ (run ({ "--project", project.getFullPathName(), "-o", wavFile.getFullPathName() }), 0) << logText();
    ASSERT_EQ (run ({ "--project", project.getFullPathName(), "-o", aiffFile.getFullPathName() }), 0) << logText();
    EXPECT_EQ (errorOutput, "") << "with a log file nothing reaches standard error, the JACK library's messages included";

    const auto wav = readRendered (wavFile);
    const auto aiff = readRendered (aiffFile);
    expectRenderFormat (wav, threeLayoutsLength, "WAV");
    expectRenderFormat (aiff, threeLayoutsLength, "AIFF");
    ASSERT_FALSE (testing::Test::HasFailure());

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < threeLayoutsLength; ++i)
            ASSERT_EQ (aiff.audio.getSample (c, i), wav.audio.getSample (c, i)) << "AIFF and WAV differ at channel " << c << " frame " << i;

    const auto& audio = wav.audio;

    // Each window that lies inside a span, away from its edges (automation acts per block), holds
    // the span's tone alone, or nothing.
    const int margin = (int) (0.03 * rate);

    for (const auto& span : threeLayoutsSpans)
    {
        const int from = (int) (span.from * rate) + margin;
        const int to = (int) (span.to * rate) - margin;

        for (int start = from; start + analysisWindow <= to; start += analysisWindow)
        {
            for (int c = 0; c < 2; ++c)
            {
                const auto* samples = audio.getReadPointer (c, start);

                if (span.tone == 0.0)
                    ASSERT_LT (audio.getMagnitude (c, start, analysisWindow), 1.0e-5f) << "silence at " << start / (double) rate << " s";
                else
                    ASSERT_EQ (dominantTone (samples, analysisWindow), span.tone) << "channel " << c << " at " << start / (double) rate << " s";
            }
        }
    }

    // Each placement fades in over its first block from the sample it is placed at, and fades
    // out (or stops) within 1024 samples of its end.
    struct Placement { double start, end; };

    for (const auto& placement : { Placement { 0.0, 1.5 }, Placement { 2.0, 3.5 }, Placement { 4.0, 6.0 } })
    {
        const int start = (int) (placement.start * rate), end = (int) (placement.end * rate);
        const int from = juce::jmax (0, start - rate / 4), to = juce::jmin (threeLayoutsLength, end + rate / 4);
        EXPECT_NEAR (firstSoundingFrame (audio, from, to), start, 1) << "placed at " << placement.start << " s";

        if (end < threeLayoutsLength)
            EXPECT_NEAR (lastSoundingFrame (audio, from, to), end, 1024) << "ending at " << placement.end << " s";
    }

    // The music volume falls from 1.0 to 0.25 between 2.5 s and 3 s, and not before.
    const auto rms = [&audio] (double from, double to) { return audio.getRMSLevel (0, (int) (from * rate), (int) ((to - from) * rate)); };
    EXPECT_NEAR (rms (2.05, 2.45) / rms (3.05, 3.45), 4.0, 0.2);
    EXPECT_GT (rms (2.55, 2.65), rms (2.85, 2.95) * 1.5);
    EXPECT_NEAR (rms (2.05, 2.25), rms (2.25, 2.45), 0.02 * rms (2.05, 2.45));

    // Inflection A switches the version-3 theme's stems within a block or two of its key frame.
    const int switchFrame = 5 * rate;
    EXPECT_EQ (dominantTone (audio.getReadPointer (0, switchFrame - analysisWindow), analysisWindow), layout3Stem0Tone);
    EXPECT_EQ (dominantTone (audio.getReadPointer (0, switchFrame + 512), analysisWindow), layout3Stem1Tone);
}

// AAC: an ADTS stream of AAC-LC, 48000 Hz, stereo, whose frames hold the encoder's priming and
// then the whole project; decoded, each theme's tone is where it was placed.
TEST_F (CommandLineRender, AacRenderHoldsTheWholeProject)
{
    const auto project = writeProject ("three.json", threeLayoutsProject);
    const auto output = file ("three.aac");
    ASSERT_EQ (run ({ "--project", project.getFullPathName(), "-o", output.getFullPathName() }), 0) << logText();

    const auto probe = qvtest::probeMedia (output);
    ASSERT_TRUE (probe.ok) << probe.errorOutput;
    EXPECT_EQ (probe.formatName, "aac");
    EXPECT_EQ (probe.codecName, "aac");
    EXPECT_EQ (probe.sampleRate, 48000);
    EXPECT_EQ (probe.channels, 2);
    // 1024-sample frames: 1024 samples of priming, the project, less than a frame of padding.
    EXPECT_GE (probe.packets * 1024, threeLayoutsLength + 1024);
    EXPECT_LT (probe.packets * 1024, threeLayoutsLength + 2048);

    juce::SharedResourcePointer<QVAudioEngineV4::SharedFormatManager> formats;
    std::unique_ptr<juce::AudioFormatReader> reader (formats->createReaderFor (output));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> audio (2, threeLayoutsLength);
    reader->read (&audio, 0, threeLayoutsLength, 1024, true, true);

    for (const auto& span : threeLayoutsSpans)
    {
        const int middle = (int) ((span.from + span.to) * 0.5 * rate);

        if (span.tone == 0.0)
            EXPECT_LT (audio.getMagnitude (0, middle, analysisWindow), 1.0e-3f) << "silence at " << middle / (double) rate << " s";
        else
            EXPECT_EQ (dominantTone (audio.getReadPointer (0, middle), analysisWindow), span.tone) << "at " << middle / (double) rate << " s";
    }
}

TEST_F (CommandLineRender, SameProjectRendersToIdenticalFiles)
{
    const auto project = writeProject ("three.json", threeLayoutsProject);

    for (auto* extension : { ".wav", ".aiff" })
    {
        const auto first = file (juce::String ("first") + extension);
        const auto second = file (juce::String ("second") + extension);
        ASSERT_EQ (run ({ "--project", project.getFullPathName(), "-o", first.getFullPathName() }), 0) << logText();
        ASSERT_EQ (run ({ "--project", project.getFullPathName(), "-o", second.getFullPathName() }), 0) << logText();
        EXPECT_GT (first.getSize(), (juce::int64) threeLayoutsLength * 6);
        EXPECT_TRUE (first.hasIdenticalContentTo (second)) << extension;
    }
}

//==============================================================================
// The log lines of a command-line render, byte for byte, in their order.
TEST_F (CommandLineRender, LogsOpeningRenderingAndFinishing)
{
    const auto project = writeProject ("three.json", threeLayoutsProject);
    const auto output = file ("out.wav");

    ASSERT_EQ (run ({ "--project", project.getFullPathName(), "-o", output.getFullPathName() }), 0);
    const auto lines = logLines();

    expectInOrder (lines, { "Opening project file: " + project.getFullPathName(),
                            "Loading theme: Layout1: initialised",
                            "{", "}",
                            "Start to render file: " + output.getFullPathName(),
                            "Press <esc> or Ctrl+c to cancel...",
                            "Rendering parameters:",
                            "Rendering started",
                            "Finished rendering" });

    // The loader's result follows the project's own lines directly, and the two render lines
    // follow it.
    const int start = lines.indexOf ("Start to render file: " + output.getFullPathName());
    EXPECT_EQ (lines[start - 2], "{");
    EXPECT_EQ (lines[start - 1], "}");
    EXPECT_EQ (lines[start + 1], "Press <esc> or Ctrl+c to cancel...");
    EXPECT_EQ (lines[lines.size() - 1], "Finished rendering");
    EXPECT_FALSE (errorOutput.contains ("Finished rendering")) << "with a log file the log goes there";
}

// Without a log file the same lines go to standard error, which is not a terminal here: the
// lines as they are, and no progress line.
TEST_F (CommandLineRender, WithoutLogFileStandardErrorCarriesTheLogLinesOnly)
{
    const auto project = writeProject ("three.json", threeLayoutsProject);
    const auto output = file ("out.wav");

    qvtest::ProcessRunner process;
    ASSERT_TRUE (process.start ({ QV_CLI_PATH, "-s", settingsFile.getFullPathName(),
                                  "--project", project.getFullPathName(), "-o", output.getFullPathName() },
                                scratch.getFolder()));
    process.closeInput();
    EXPECT_EQ (process.readAllOutput (60000), "") << "standard output carries protocol lines only";
    ASSERT_EQ (process.waitForExit (60000), 0);

    const auto error = process.getErrorOutput();
    juce::StringArray lines;
    lines.addLines (error);
    expectInOrder (lines, { "Opening project file: " + project.getFullPathName(),
                            "Start to render file: " + output.getFullPathName(),
                            "Press <esc> or Ctrl+c to cancel...",
                            "Rendering started",
                            "Finished rendering" });
    EXPECT_FALSE (error.contains ("Rendering  ")) << error;
    EXPECT_FALSE (error.contains ("\x1b[K")) << error;
}

//==============================================================================
TEST_F (CommandLineRender, ExistingOutputIsKeptWithoutForceAndReplacedWithIt)
{
    const auto project = writeProject ("three.json", threeLayoutsProject);
    const auto output = file ("out.wav");
    ASSERT_TRUE (output.replaceWithText ("kept"));

    EXPECT_EQ (run ({ "--project", project.getFullPathName(), "-o", output.getFullPathName() }), 255);
    EXPECT_EQ (output.loadFileAsString(), "kept");
    auto lines = logLines();
    ASSERT_GE (lines.size(), 2);
    EXPECT_EQ (lines[lines.size() - 2], "File already exists: " + output.getFullPathName());
    EXPECT_EQ (lines[lines.size() - 1], "Use --force or -f to overwrite");
    EXPECT_FALSE (lines.contains ("Start to render file: " + output.getFullPathName()));

    for (auto* force : { "-f", "--force" })
    {
        ASSERT_TRUE (output.replaceWithText ("kept"));
        EXPECT_EQ (run ({ "--project", project.getFullPathName(), "-o", output.getFullPathName(), force }), 0) << force;
        expectRenderFormat (readRendered (output), threeLayoutsLength, force);
    }
}

// Renders that are refused leave what is at the output path as it was, end with status 1 and
// still log their end.
TEST_F (CommandLineRender, RefusedRendersEndWithStatusOneAndKeepTheFile)
{
    const auto project = writeProject ("three.json", threeLayoutsProject);
    ASSERT_TRUE (file ("folder.wav").createDirectory().wasOk());

    struct Case { const char* output; bool existing; const char* reason; };
    const Case cases[] {
        { "out.mp3",         true,  "Audio format not supported" },
        { "out",             true,  "Audio format not supported" },
        { "missing/out.wav", false, "Cannot open file for writing" },
        { "folder.wav",      false, "Cannot open file for writing" },
    };

    for (const auto& c : cases)
    {
        const auto output = file (c.output);

        if (c.existing)
            ASSERT_TRUE (output.replaceWithText ("kept"));

        EXPECT_EQ (run ({ "--project", project.getFullPathName(), "-o", output.getFullPathName(), "-f" }), 1) << c.output;
        const auto lines = logLines();
        expectInOrder (lines, { "Start to render file: " + output.getFullPathName(), c.reason, "Finished rendering" });
        EXPECT_FALSE (lines.contains ("Rendering started")) << c.output;

        if (c.existing)
            EXPECT_EQ (output.loadFileAsString(), "kept") << c.output;
    }

    EXPECT_FALSE (file ("missing").exists());
    EXPECT_TRUE (file ("folder.wav").isDirectory());
}

TEST_F (CommandLineRender, WithoutProjectTheEmptyTimelineRendersToAnEmptyFile)
{
    const auto output = file ("empty.wav");
    EXPECT_EQ (run ({ "-o", output.getFullPathName() }), 0);
    expectRenderFormat (readRendered (output), 0, "empty timeline");
    EXPECT_EQ (logLines()[logLines().size() - 1], "Finished rendering");
}

// A project file that cannot be used is logged, and the empty timeline is rendered.
TEST_F (CommandLineRender, UnusableProjectFilesAreLoggedAndTheEmptyTimelineRenders)
{
    ASSERT_TRUE (file ("folder.json").createDirectory().wasOk());
    writeProject ("text.json", "themes: none");
    writeProject ("empty.json", "");

    struct Case { const char* project; juce::StringArray expected; };
    const Case cases[] {
        { "folder.json",  { "Project file doesn't exist: " + file ("folder.json").getFullPathName() } },
        { "missing.json", { "Project file doesn't exist: " + file ("missing.json").getFullPathName() } },
        { "text.json",    { "Opening project file: " + file ("text.json").getFullPathName(), "Project file is not JSON" } },
        { "empty.json",   { "Opening project file: " + file ("empty.json").getFullPathName(), "Project file is not JSON" } },
    };

    for (const auto& c : cases)
    {
        const auto output = file (juce::String (c.project) + ".wav");
        EXPECT_EQ (run ({ "--project", file (c.project).getFullPathName(), "-o", output.getFullPathName() }), 0) << c.project;

        auto expected = c.expected;
        expected.add ("Start to render file: " + output.getFullPathName());
        expectInOrder (logLines(), expected);
        expectRenderFormat (readRendered (output), 0, c.project);
    }
}

// A theme that is not in the library leaves silence in its place; the rest renders.
TEST_F (CommandLineRender, MissingThemeRendersAsSilenceAndIsLogged)
{
    const auto project = writeProject ("gap.json", R"({"themes": [
        {"id": "Nowhere", "startTime": 0, "endTime": 1},
        {"id": "Layout2", "startTime": 1, "endTime": 2}], "automs": {}})");
    const auto output = file ("gap.wav");

    ASSERT_EQ (run ({ "--project", project.getFullPathName(), "-o", output.getFullPathName() }), 0) << logText();
    EXPECT_TRUE (logLines().contains ("Loading theme: Nowhere: initialisation failed")) << logText();

    const auto rendered = readRendered (output);
    expectRenderFormat (rendered, 2 * rate, "gap");
    EXPECT_EQ (rendered.audio.getMagnitude (0, rate), 0.0f);
    EXPECT_NEAR (firstSoundingFrame (rendered.audio, 0, 2 * rate), rate, 1);
    EXPECT_EQ (dominantTone (rendered.audio.getReadPointer (0, rate + rate / 2), analysisWindow), layout2Tone);
}

// Without "-o" the project is loaded for the clients, with its themes from the library that the
// settings name, and standard input is served.
TEST_F (CommandLineRender, ProjectWithoutRenderLoadsFromTheSettingsLibrary)
{
    const auto project = writeProject ("two.json", R"({"themes": [{"id": "Layout2", "startTime": 0, "endTime": 1}], "automs": {}})");

    qvtest::ProcessRunner process;
    ASSERT_TRUE (process.start (arguments ({ "--project", project.getFullPathName() }), scratch.getFolder()));
    ASSERT_TRUE (process.write ("{\"command\":\"quit\"}\n"));
    juce::String reply;
    ASSERT_TRUE (process.readLine (reply));
    EXPECT_TRUE (reply.startsWith ("{\"command\": \"quit\"")) << reply;
    EXPECT_EQ (process.waitForExit (10000), 0);

    expectInOrder (logLines(), { "Opening project file: " + project.getFullPathName(),
                                 "Loading theme: Layout2: initialised",
                                 "{", "}" });
}

//==============================================================================
// SIGINT, SIGTERM and SIGHUP cancel a render run from a script (no terminal): the file is valid
// and shorter, the status is 1 and the log says how it ended.
TEST_F (CommandLineRender, SignalsCancelTheRender)
{
    const int projectSeconds = 3600;
    const auto project = writeProject ("long.json", longProject (projectSeconds));

    for (int signal : { SIGINT, SIGTERM, SIGHUP })
    {
        const auto output = file ("long" + juce::String (signal) + ".wav");
        qvtest::ProcessRunner process;
        ASSERT_TRUE (process.start (arguments ({ "--project", project.getFullPathName(), "-o", output.getFullPathName() }),
                                    scratch.getFolder()));
        process.closeInput();
        ASSERT_TRUE (waitForBytes (output, 1 << 20)) << "the render writes";

        process.kill (signal);
        EXPECT_EQ (process.waitForExit (20000), 1) << "signal " << signal;

        expectCancelledFile (output, (juce::int64) projectSeconds * rate);
        const auto lines = logLines();
        EXPECT_EQ (lines[lines.size() - 1], "Finished rendering") << "signal " << signal;
    }
}

// A render started with SIGHUP ignored (as nohup starts it) goes on when the terminal hangs up.
TEST_F (CommandLineRender, IgnoredHangUpLeavesTheRenderRunning)
{
    const auto project = writeProject ("minute.json", longProject (60));
    const auto output = file ("minute.wav");

    // The program inherits the ignored signal, as from nohup.
    const auto previous = std::signal (SIGHUP, SIG_IGN);
    qvtest::ProcessRunner process;
    const bool started = process.start (arguments ({ "--project", project.getFullPathName(), "-o", output.getFullPathName() }),
                                        scratch.getFolder());
    std::signal (SIGHUP, previous);
    ASSERT_TRUE (started);
    process.closeInput();

    ASSERT_TRUE (waitForBytes (output, 1 << 20));
    process.kill (SIGHUP);
    EXPECT_EQ (process.waitForExit (60000), 0);
    expectRenderFormat (readRendered (output), 60 * rate, "after a hang-up");
}

//==============================================================================
namespace
{
    // The progress line: percent, time written of the total, speed factor, time left.
    const std::regex progressLine (R"(Rendering +\d+%  \d+:\d\d of \d+:\d\d  (--|\d+\.\d)x  (-:--|\d+:\d\d) left)");
    const std::regex progressWithSpeed (R"(\rRendering +\d+%  \d+:\d\d of 60:00  \d+\.\dx  \d+:\d\d left\x1b\[K)");

    int countMatches (const std::string& text, const std::regex& pattern)
    {
        return (int) std::distance (std::sregex_iterator (text.begin(), text.end(), pattern), std::sregex_iterator());
    }

    bool sameMode (const termios& a, const termios& b)
    {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag
            && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
    }
}

// On a terminal the progress line redraws itself on standard error while the terminal takes
// keys without echo; Escape and Ctrl+C typed there, or SIGTERM, cancel the render, and the
// terminal's mode is back as it was when the program has ended, also after a SIGQUIT, which
// ends the program at once.
TEST_F (CommandLineRender, OnATerminalProgressRedrawsAndKeysCancel)
{
    const auto project = writeProject ("long.json", longProject (3600));

    struct Case { const char* name; std::string keys; int signal; int status; };
    const Case cases[] {
        { "Escape",  "\x1b", 0,       1 },
        { "Ctrl+C",  "\x03", 0,       1 },
        { "SIGTERM", "",     SIGTERM, 1 },
        { "SIGQUIT", "",     SIGQUIT, -SIGQUIT },
    };

    for (const auto& c : cases)
    {
        // A space in the name, as the framework quotes it on the command line.
        const auto output = file (juce::String ("cancelled by ") + c.name + ".wav");
        qvtest::TerminalProcess terminal;
        ASSERT_TRUE (terminal.start (arguments ({ "--project", project.getFullPathName(), "-o", output.getFullPathName() }),
                                     scratch.getFolder()));

        ASSERT_TRUE (terminal.waitForOutput ([] (const std::string& out) { return countMatches (out, progressWithSpeed) >= 2; }, 60000))
            << c.name << ": " << terminal.getOutput();

        const auto duringRender = terminal.getMode();
        EXPECT_EQ (duringRender.c_lflag & (ICANON | ECHO), 0u) << c.name << ": keys are read one by one, without echo";
        EXPECT_NE (duringRender.c_lflag & ISIG, 0u) << c.name << ": Ctrl+C still raises SIGINT";

        if (c.signal != 0)
            terminal.kill (c.signal);
        else
            ASSERT_TRUE (terminal.type (c.keys));

        EXPECT_EQ (terminal.waitForExit (20000), c.status) << c.name;
        EXPECT_TRUE (sameMode (terminal.getMode(), terminal.getInitialMode())) << c.name << ": the terminal's mode is restored";

        if (c.status != 1)
            continue;

        // The terminal is left at the start of a new line, below the last progress line.
        const auto out = terminal.getOutput();
        const auto lastDraw = out.rfind ("\rRendering");
        ASSERT_NE (lastDraw, std::string::npos);
        EXPECT_NE (out.find ('\n', lastDraw), std::string::npos) << c.name;
        EXPECT_EQ (out.back(), '\n') << c.name;

        expectCancelledFile (output, (juce::int64) 3600 * rate);
        const auto lines = logLines();
        EXPECT_EQ (lines[lines.size() - 1], "Finished rendering") << c.name;
    }
}

// Without a log file, log lines and the progress line share the terminal: every log line shows
// whole on a line of its own, the final progress line (100%) stays below them, and the last
// log line follows on a fresh line.
TEST_F (CommandLineRender, OnATerminalLogLinesNeverBreakIntoTheProgressLine)
{
    const auto project = writeProject ("minute.json", longProject (60));
    const auto output = file ("minute.wav");

    qvtest::TerminalProcess terminal;
    ASSERT_TRUE (terminal.start ({ QV_CLI_PATH, "-s", settingsFile.getFullPathName(),
                                   "--project", project.getFullPathName(), "-o", output.getFullPathName() },
                                 scratch.getFolder()));
    ASSERT_EQ (terminal.waitForExit (120000), 0) << terminal.getOutput();
    EXPECT_TRUE (sameMode (terminal.getMode(), terminal.getInitialMode()));

    const auto out = terminal.getOutput();
    EXPECT_GE (countMatches (out, std::regex ("\rRendering ")), 2) << "the line is drawn and redrawn";

    const auto screen = qvtest::TerminalProcess::getScreenLines (out);
    juce::StringArray progressLines, logged;

    for (const auto& line : screen)
    {
        const auto text = line.toStdString();

        if (std::regex_match (text, progressLine))
            progressLines.add (line);
        else if (line.contains ("Rendering ") && line.contains ("%"))
            ADD_FAILURE() << "a log line broke into the progress line: \"" << line << "\"";
        else
            logged.add (line);
    }

    ASSERT_EQ (progressLines.size(), 1) << screen.joinIntoString ("\n");
    EXPECT_TRUE (progressLines[0].startsWith ("Rendering 100%  1:00 of 1:00")) << progressLines[0];
    ASSERT_GE (screen.size(), 2);
    EXPECT_EQ (screen[screen.size() - 2], progressLines[0]);
    EXPECT_EQ (screen[screen.size() - 1], "Finished rendering");
    EXPECT_EQ (out.back(), '\n');

    expectInOrder (logged, { "Start to render file: " + output.getFullPathName(),
                               "Press <esc> or Ctrl+c to cancel...",
                               "Rendering started",
                               "Finished rendering" });
    EXPECT_TRUE (logged.contains ("Rendered in no time") || logged.joinIntoString ("\n").contains ("Speed factor: "));
}
