/*
 * Drives the demo tool, the command-line renderer and the theme tool as separate processes and
 * checks only what they print and write to disk. A suite-wide fixture generates the content and
 * renders the default project once into a temporary folder. Every test reads those shared results
 * and renders extra projects into the same folder when it needs them. Helpers decode a rendered
 * WAV into a float buffer, measure RMS over a time window in decibels, and pull the placements out
 * of the project JSON, so audio checks line up with the times each theme plays.
 */
#include <gtest/gtest.h>

#include "ProcessRunner.h"
#include "TestSupport.h"

// The demo from the outside: quilvarn-demo writes its content into a fresh folder, QuilvarnCLI
// renders the demo project from the command line, quilvarn-demo draws the picture; the tests
// read what was written.

namespace
{
    // Sample rate assumed for every time-to-sample conversion below; the render test checks that
    // the file really is at this rate before relying on it.
    constexpr double rate = 48000.0;

    /** Runs a program to its end; a status other than 0 fails the test, with what it said. */
    qvtest::ProgramRun runProgram (const juce::StringArray& arguments, int timeoutMs = 300000)
    {
        const auto run = qvtest::runToEnd (arguments, timeoutMs);

        // ADD_FAILURE is non-fatal, so the run is still returned and the caller can inspect its
        // output or status after a failure.
        if (run.status != 0)
            ADD_FAILURE() << arguments.joinIntoString (" ") << " ended with " << run.status << ":\n"
                          << run.output << run.errors;

        return run;
    }

    // Decodes any format the basic JUCE readers handle into one float buffer holding all channels;
    // when format is given, it also records rate, channel count, bit depth and frame count as
    // strings for exact comparison.
    juce::AudioBuffer<float> readAudio (const juce::File& file, juce::StringPairArray* format = nullptr)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr)
        {
            ADD_FAILURE() << "cannot read " << file.getFullPathName();
            // An empty buffer has zero samples, so callers that assert on the sample count stop
            // there instead of indexing into nothing.
            return {};
        }

        if (format != nullptr)
        {
            format->set ("rate", juce::String (reader->sampleRate));
            format->set ("channels", juce::String (reader->numChannels));
            format->set ("bits", juce::String (reader->bitsPerSample));
            format->set ("frames", juce::String (reader->lengthInSamples));
        }

        juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
        // Reads the whole file from frame 0; both flags ask the reader for its left and right
        // channels.
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        return audio;
    }

    // Root mean square of the per-channel RMS values over the window from..to seconds, so one
    // silent channel lowers the figure rather than hiding behind the other.
    double rmsOf (const juce::AudioBuffer<float>& audio, double from, double to)
    {
        // For example, from 1.25 to 1.75 gives start 60000 and count 24000 samples at 48000 Hz.
        const auto start = (int) (from * rate), count = (int) ((to - from) * rate);
        double squares = 0.0;

        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            squares += juce::square ((double) audio.getRMSLevel (ch, start, count));

        return std::sqrt (squares / audio.getNumChannels());
    }

    // A gain of exactly zero maps to the -200 dB floor instead of minus infinity, so silence still
    // compares as a number.
    double decibels (double gain) { return juce::Decibels::gainToDecibels (gain, -200.0); }

    /** Where a placement of the project plays. */
    struct Span
    {
        juce::String theme;
        double start, end;
    };

    // Returns one span per entry of the project's "themes" array, in file order; a project without
    // that array gives an empty list.
    std::vector<Span> placementsOf (const juce::var& project)
    {
        std::vector<Span> spans;

        if (auto* themes = project["themes"].getArray())
            for (const auto& track : *themes)
                spans.push_back ({ track["id"].toString(), (double) track["startTime"], (double) track["endTime"] });

        return spans;
    }

    /** The demo content, written once for all tests of the suite, and the demo render. */
    class Demo : public ::testing::Test
    {
    protected:
        // Runs once before the first test of the suite: the content is generated first because
        // render reads the settings file and the project from it.
        static void SetUpTestSuite()
        {
            scratch = new qvtest::TempFolder();
            generated = runProgram ({ QV_DEMO_TOOL_PATH, "generate", folder().getFullPathName() });
            // The default project argument of render calls file(), which needs scratch, so the
            // render must follow the allocation above.
            rendered = render ("demo.wav");
        }

        static void TearDownTestSuite()
        {
            delete scratch;
            scratch = nullptr;
        }

        // Both helpers dereference scratch and are only valid between suite setup and teardown.
        static juce::File folder() { return scratch->getChildFile ("demo"); }
        static juce::File file (const juce::String& name) { return folder().getChildFile (name); }

        /** Renders a project from the command line with the demo's settings file. */
        static juce::File render (const juce::String& outputName, const juce::File& project = file ("demo-project.json"))
        {
            // Outputs go beside the demo folder, not inside it, so renders never add files to the
            // generated content.
            const auto output = scratch->getChildFile (outputName);
            // Each render gets its own log file named after the output, such as demo.wav.log.
            runProgram ({ QV_CLI_PATH, "-s", file ("AE-Settings.json").getFullPathName(),
                          "-l", scratch->getChildFile (outputName + ".log").getFullPathName(),
                          "--project", project.getFullPathName(), "-o", output.getFullPathName() });
            return output;
        }

        // Shared by all tests of the suite; a test that renders more files adds them here too.
        static qvtest::TempFolder* scratch;
        static qvtest::ProgramRun generated;
        static juce::File rendered;
    };

    qvtest::TempFolder* Demo::scratch = nullptr;
    qvtest::ProgramRun Demo::generated;
    juce::File Demo::rendered;
}

TEST_F (Demo, WritesTwoMultistemThemesAndOneOfEachOlderLayoutThatLoadCompletely)
{
    // Every later check reads generated files, so a failed generation stops this test at once.
    ASSERT_EQ (generated.status, 0);

    struct Expected { const char* theme; int version; int stems; };
    // Expected theme name, format version and stem count, matched exactly against the theme tool's
    // one-line report.
    const Expected themes[] { { "Nightfall", 3, 6 }, { "Daybreak", 3, 6 }, { "Harbour", 2, 5 }, { "Drift", 1, 4 } };

    for (const auto& expected : themes)
    {
        SCOPED_TRACE (expected.theme);
        const auto check = runProgram ({ QV_THEME_TOOL_PATH, "check", file ("library").getChildFile (expected.theme).getFullPathName() });
        EXPECT_EQ (check.output.trim(), juce::String (expected.theme) + ": ok (version " + juce::String (expected.version)
                                             + ", " + juce::String (expected.stems) + " stems)");
    }

    for (const auto* name : { "demo-project.json", "demo-video.mp4", "AE-Settings.json" })
        EXPECT_TRUE (file (name).existsAsFile()) << name;

    // A second run finds the content complete and leaves it alone.
    const auto again = runProgram ({ QV_DEMO_TOOL_PATH, "generate", folder().getFullPathName() });
    // The second generate must detect existing content and say so; that message starts its output.
    EXPECT_TRUE (again.output.startsWith ("Demo content is already in ")) << again.output;
}

TEST_F (Demo, RenderIsSixtySecondsOfStereo24BitAndEveryThemeSoundsWhereItIsPlaced)
{
    juce::StringPairArray format;
    const auto audio = readAudio (rendered, &format);
    EXPECT_EQ (format["rate"], "48000");
    EXPECT_EQ (format["channels"], "2");
    EXPECT_EQ (format["bits"], "24");
    // 60 s at 48000 Hz is 2880000 frames.
    EXPECT_EQ (format["frames"], "2880000");
    ASSERT_EQ (audio.getNumSamples(), 2880000);

    // The placements come from the same project the render used, so the checked windows follow the
    // project rather than fixed times.
    const auto placements = placementsOf (juce::JSON::parse (file ("demo-project.json")));
    ASSERT_EQ (placements.size(), 4u);

    // Where one placement plays alone, every half second holds music; where none plays, silence.
    for (const auto& span : placements)
    {
        // The window shrinks to the part where no other placement overlaps: an overlap covering
        // the start moves from up to that placement's end, one covering the end moves to down to
        // its start.
        auto from = span.start, to = span.end;

        for (const auto& other : placements)
        {
            if (other.theme == span.theme)
                continue;

            // For example, span 10–30 with another placement 5–12 moves from to 12.
            if (other.start <= from && other.end > from)
                from = other.end;

            // With another placement 25–40, span 10–30 gets to = 25.
            if (other.start < to && other.end >= to)
                to = other.start;
        }

        // A quarter second is kept clear at each end of the window, then half-second windows step
        // through it; with from 12 and to 25 the first window is 12.25–12.75 and the last ends at
        // 24.75.
        for (double t = from + 0.25; t + 0.5 <= to - 0.25; t += 0.5)
            EXPECT_GT (decibels (rmsOf (audio, t, t + 0.5)), -45.0) << span.theme << " at " << t << " s";
    }

    // Intervals in seconds where the render must be silent.
    const std::pair<double, double> gaps[] { { 28.0, 29.0 }, { 45.8, 46.0 } };

    // Magnitude is the peak absolute sample over all channels; 20 ms is trimmed from each side, so
    // 28.0–29.0 checks 46080 samples starting at sample 1344960.
    for (const auto& [from, to] : gaps)
        EXPECT_LT (audio.getMagnitude ((int) ((from + 0.02) * rate), (int) ((to - from - 0.04) * rate)), 1.0e-6f)
            << "gap from " << from << " s";
}

TEST_F (Demo, RenderIsTheSameByteForByteEveryTime)
{
    const auto again = render ("again.wav");
    juce::MemoryBlock first, second;
    ASSERT_TRUE (rendered.loadFileAsData (first));
    ASSERT_TRUE (again.loadFileAsData (second));
    // Stereo 24-bit is 6 bytes per frame, so the file must exceed 2880000 × 6 bytes of audio data.
    EXPECT_GT (first.getSize(), 2880000u * 6u);
    // MemoryBlock equality compares size and every byte, headers included.
    EXPECT_TRUE (first == second) << "the two renders differ";
}

TEST_F (Demo, EachInflectionChangesTheArrangementOfEveryTheme)
{
    // Each theme alone for 8 s at fixed levels: all at 0, then one inflection at level 2. The
    // stems an inflection adds show as the difference between the two renders.
    const auto renderAt = [] (const juce::String& theme, int a, int b, int c)
    {
        // The file name encodes theme and levels, for example Nightfall200, so each combination
        // gets its own project, log and WAV.
        const auto name = theme + juce::String (a) + juce::String (b) + juce::String (c);
        const auto project = scratch->getChildFile (name + ".json");
        // Writes a project with a single placement from 0 to 8 s and one automation point per
        // inflection at time 0, holding that level for the whole render.
        EXPECT_TRUE (project.replaceWithText (
            R"({"themes": [{"id": ")" + theme + R"(", "startTime": 0, "endTime": 8}], "automs": {"A": [{"ts": 0, "v": )"
            + juce::String (a) + R"(}], "B": [{"ts": 0, "v": )" + juce::String (b) + R"(}], "C": [{"ts": 0, "v": )"
            + juce::String (c) + "}]}}"));
        return readAudio (render (name + ".wav", project));
    };

    for (const auto* theme : { "Nightfall", "Daybreak", "Harbour", "Drift" })
    {
        const auto base = renderAt (theme, 0, 0, 0);
        // 8 s at 48000 Hz is 384000 samples.
        ASSERT_EQ (base.getNumSamples(), 8 * 48000);
        const auto baseLevel = rmsOf (base, 0.0, 8.0);
        // The base must be clearly audible, or the relative comparison below would divide by a
        // near-silent level.
        EXPECT_GT (decibels (baseLevel), -40.0) << theme;

        for (int inflection = 0; inflection < 3; ++inflection)
        {
            // Exactly one of A, B and C is set to 2 in each pass; the others stay at 0.
            auto changed = renderAt (theme, inflection == 0 ? 2 : 0, inflection == 1 ? 2 : 0, inflection == 2 ? 2 : 0);
            ASSERT_EQ (changed.getNumSamples(), base.getNumSamples());

            // Subtracting the base leaves only what the inflection changed.
            for (int ch = 0; ch < 2; ++ch)
                changed.addFrom (ch, 0, base, ch, 0, base.getNumSamples(), -1.0f);

            // The difference must be within 10 dB of the base level, that is, its RMS above about
            // 0.32 times the base RMS.
            EXPECT_GT (decibels (rmsOf (changed, 0.0, 8.0) / baseLevel), -10.0)
                << theme << ": inflection " << "ABC"[inflection] << " at level 2 changes little";
        }
    }
}

TEST_F (Demo, PictureOfTheRenderIsA1600By900Png)
{
    const auto png = scratch->getChildFile ("demo.png");
    const auto run = runProgram ({ QV_DEMO_TOOL_PATH, "picture", rendered.getFullPathName(),
                                   file ("demo-project.json").getFullPathName(), png.getFullPathName() });
    // The tool's summary line must report the rendered file's length and format.
    EXPECT_TRUE (run.output.contains ("(60.0 s, 48000 Hz, 2 channels, 24-bit)")) << run.output;

    juce::MemoryBlock data;
    ASSERT_TRUE (png.loadFileAsData (data));
    // At least 24 bytes are needed to read the signature, the first chunk type and both header
    // fields.
    ASSERT_GT (data.getSize(), 24u);
    const auto* bytes = static_cast<const unsigned char*> (data.getData());
    const unsigned char signature[] { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    EXPECT_EQ (std::memcmp (bytes, signature, sizeof (signature)), 0);
    // After the 8-byte signature comes the 4-byte length of the first chunk, so its type starts at
    // byte 12 and must be the image header.
    EXPECT_EQ (std::memcmp (bytes + 12, "IHDR", 4), 0);

    // PNG stores integers most significant byte first.
    const auto bigEndian = [bytes] (int at) { return (bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]; };
    // The header data starts at byte 16 with the width, followed by the height at byte 20.
    EXPECT_EQ (bigEndian (16), 1600);
    EXPECT_EQ (bigEndian (20), 900);
}
