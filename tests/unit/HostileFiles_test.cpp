/*
 * Each case makes a good fixture, damages it or writes a hostile configuration around it, then
 * builds a ThemeProcessor or Timeline from it and hands that to playTwoSeconds, which is where the
 * shared checks live. The damage list is shared: the two stem suites cross it with four audio
 * formats, and the soundtrack suite crosses it with two films made by the ffmpeg program.
 * HostileTheme lists its configurations by hand, each with whether the theme should load.
 * HugeProject adds projects far larger than any real one on a library holding a single one-stem
 * theme.
 */
#include "engine/AudioEngine.h"
#include "engine/Timeline.h"
#include "themes/ThemeProcessor.h"
#include "themes/ThemeSource.h"

#include "AudioFixtures.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace QVAudioEngineV4;

// Damaged and hostile theme folders, stems and soundtracks. Each case either loads nothing
// (logged) or plays: in both cases every block comes back, every sample is finite, and the
// process carries on. Damaged files are made from good ones in the test: cut short, bytes
// flipped, the header wiped, or replaced by text.

namespace
{
    // One second at the 48000 Hz every fixture here is written at.
    constexpr int fixtureFrames = 48000;

    /** A stereo tone in the format the extension names (wav, aiff, flac, ogg). */
    bool writeToneFile (const juce::File& file, int numChannels = 2)
    {
        // Channel c turns 0.02 × (c + 1) radians per frame, so channel 0 is about 153 Hz at 48000
        // Hz and each channel differs; the 0.25 amplitude keeps every sample well inside full
        // scale.
        const auto tone = [] (int frame, int channel)
        {
            return 0.25f * std::sin ((float) frame * 0.02f * (float) (channel + 1));
        };

        // Lower-cased so that ".WAV" or ".Ogg" pick the same writer.
        const auto extension = file.getFileExtension().toLowerCase();

        // Ogg goes through the test-support helper and never reaches the format choice below.
        if (extension == ".ogg")
            return qvtest::writeOggVorbis (file, numChannels, fixtureFrames, tone);

        std::unique_ptr<juce::AudioFormat> format;

        // Any other extension gives false, so the calling ASSERT fails before a theme is built on
        // a missing file.
        if (extension == ".wav")        format = std::make_unique<juce::WavAudioFormat>();
        else if (extension == ".aiff")  format = std::make_unique<juce::AiffAudioFormat>();
        else if (extension == ".flac")  format = std::make_unique<juce::FlacAudioFormat>();
        else                            return false;

        juce::AudioBuffer<float> data (numChannels, fixtureFrames);

        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < fixtureFrames; ++i)
                data.setSample (c, i, tone (i, c));

        // JUCE's FileOutputStream appends to an existing file, so a leftover file would otherwise
        // keep its old bytes in front of the new ones.
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);

        if (! stream->openedOk())
            return false;

        std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), 48000.0, (unsigned int) numChannels,
                                                                                 16, {}, 0));
        // On failure the stream is still owned by the unique_ptr and is closed on return.
        if (writer == nullptr)
            return false;

        // The writer owns the stream once created; it is destroyed on return, after the write,
        // which finishes the file and its header.
        stream.release();
        return writer->writeFromAudioSampleBuffer (data, 0, fixtureFrames);
    }

    /** What is done to a good file. */
    struct Damage
    {
        // Used in test names and failure messages, so it must stay alphanumeric.
        const char* name;
        // Changes the file's bytes in place; sizes may shrink to zero.
        std::function<void (juce::MemoryBlock&)> apply;
    };

    const std::vector<Damage>& damages()
    {
        // Built once and shared by every suite; nine damages. HeaderWiped, BytesFlipped and
        // SizesHuge leave the first four bytes alone, which in WAV, AIFF, FLAC and Ogg hold the
        // format's signature, so readers still take the file as theirs and must cope with what
        // follows. SizesHuge writes 0x7f7f7f7f at offsets 4, 20, 36 and so on up to 124 when the
        // file is that long.
        static const std::vector<Damage> all {
            { "Empty",          [] (juce::MemoryBlock& b) { b.setSize (0); } },
            { "HeaderOnly",     [] (juce::MemoryBlock& b) { b.setSize (juce::jmin ((size_t) 48, b.getSize())); } },
            { "CutInHalf",      [] (juce::MemoryBlock& b) { b.setSize (b.getSize() / 2); } },
            { "OneByteShort",   [] (juce::MemoryBlock& b) { b.setSize (b.getSize() - 1); } },
            { "HeaderWiped",    [] (juce::MemoryBlock& b) { std::fill_n (static_cast<char*> (b.getData()) + 4, juce::jmin ((size_t) 60, b.getSize() - 4), (char) 0xff); } },
            { "BytesFlipped",   [] (juce::MemoryBlock& b)
                                {
                                    // Every 37th byte from the fifth on, through header and data alike.
                                    for (size_t i = 4; i < b.getSize(); i += 37)
                                        b[i] = (char) (b[i] ^ 0x5a);
                                } },
            { "SizesHuge",      [] (juce::MemoryBlock& b)
                                {
                                    // Every 32-bit word in the first 128 bytes that could be a size or
                                    // a count becomes huge.
                                    for (size_t i = 4; i + 4 <= juce::jmin ((size_t) 128, b.getSize()); i += 16)
                                        std::fill_n (static_cast<char*> (b.getData()) + i, 4, (char) 0x7f);
                                } },
            { "Garbage",        [] (juce::MemoryBlock& b)
                                {
                                    // A fixed seed gives the same garbage on every run, so a
                                    // failure reproduces.
                                    juce::Random random (1234);
                                    for (size_t i = 0; i < b.getSize(); ++i)
                                        b[i] = (char) random.nextInt (256);
                                } },
            { "TextFile",       [] (juce::MemoryBlock& b) { b.replaceAll ("this is not audio\n", 18); } },
        };

        // Order here is the order of instantiated cases.
        return all;
    }

    // False when the file cannot be read or rewritten, which fails the calling ASSERT rather than
    // testing an undamaged file.
    bool damageFile (const juce::File& file, const Damage& damage)
    {
        juce::MemoryBlock bytes;

        if (! file.loadFileAsData (bytes))
            return false;

        damage.apply (bytes);

        // (replaceWithData deletes the file when given no bytes: an empty file is made here.)
        juce::FileOutputStream stream (file);
        // Seek and truncate because the stream opens at the end of the existing file; the write is
        // skipped for the Empty damage, leaving a file of zero bytes.
        return stream.openedOk() && stream.setPosition (0) && stream.truncate().wasOk()
            && (bytes.isEmpty() || stream.write (bytes.getData(), bytes.getSize()));
    }

    /** Plays the processor for two seconds in 512-sample blocks; fails on a sample that is not
        finite. */
    void playTwoSeconds (AutomatedProcessor& processor, const std::string& what)
    {
        // Non-realtime, prepared at 48000 Hz with 512-sample blocks and started from position 0,
        // matching the buffer below.
        processor.setNonRealtime (true);
        processor.prepareToPlay (48000.0, 512);
        processor.setNextPlaybackPosition (0);

        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;

        // 2 × 48000 / 512 is 187 whole blocks, 95744 samples, just under two seconds.
        for (int block = 0; block < 2 * 48000 / 512; ++block)
        {
            // Cleared each block so a processor that writes nothing gives silence, not the
            // previous block's samples.
            buffer.clear();
            processor.processBlock (buffer, midi);

            // A failed ASSERT returns from this helper at once, so releaseResources is skipped for
            // that case; the test itself still reports the failure.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (c, i))) << what << ": block " << block << " sample " << i;
        }

        processor.releaseResources();
    }

    // The stem name is spliced into the JSON unescaped. Pattern AAA uses stem 0 and BBB stems 0
    // and 1.
    juce::var v3Config (const juce::String& multistem, const juce::String& loopJSON)
    {
        return qvtest::parseJSON (R"({"version": 3, "multistem": ")" + multistem + R"(", "Loop": )" + loopJSON
                                  + R"(, "Patterns": {"AAA": [0], "BBB": [0, 1]}})");
    }

    // 4000 + 20000 + 4000 = 28000 frames, inside the 48000-frame fixtures.
    const juce::String normalLoop = R"({"clean_start_length": 4000, "loop_length": 20000, "ending_length": 4000})";
}

//==============================================================================
// A multistem file of each format, damaged in each way.
namespace
{
    // One format crossed with one damage; the extension also goes to the processor.
    struct StemDamageCase
    {
        juce::String extension;
        Damage damage;
    };

    // Four formats times nine damages: 36 cases per suite.
    std::vector<StemDamageCase> allStemDamages()
    {
        std::vector<StemDamageCase> cases;

        for (const char* extension : { "wav", "aiff", "flac", "ogg" })
            for (const auto& damage : damages())
                cases.push_back ({ extension, damage });

        return cases;
    }

    class DamagedMultistem : public ::testing::TestWithParam<StemDamageCase> {};
}

// No expectation on isLoaded: a multistem damaged this way may load or not, and only finite blocks
// and a surviving process are required.
TEST_P (DamagedMultistem, LoadsNothingOrPlaysFiniteAudio)
{
    const auto& c = GetParam();
    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder library;
    const auto folder = library.getChildFile ("Theme");
    // Four channels, so each of the config's pattern stems has audio behind it.
    const auto stem = folder.getChildFile ("multistem." + c.extension);

    ASSERT_TRUE (folder.createDirectory().wasOk());
    ASSERT_TRUE (writeToneFile (stem, 4));
    ASSERT_TRUE (damageFile (stem, c.damage));
    ASSERT_TRUE (qvtest::writeThemeConfig (folder, v3Config (stem.getFileName(), normalLoop)));

    ThemeProcessor processor ("Theme", library.getFolder(), c.extension);
    playTwoSeconds (processor, (c.extension + " " + c.damage.name).toStdString());
}

// Case names join extension and damage, for example "oggBytesFlipped".
INSTANTIATE_TEST_SUITE_P (Formats, DamagedMultistem, ::testing::ValuesIn (allStemDamages()),
    [] (const auto& info) { return (info.param.extension + info.param.damage.name).toStdString(); });

//==============================================================================
// Version 2 stems (one file per stem), damaged the same ways.
namespace
{
    class DamagedStem : public ::testing::TestWithParam<StemDamageCase> {};
}

// Only the second of two stems is damaged; the good first stem lets the theme load, which this
// suite requires, unlike the multistem one.
TEST_P (DamagedStem, LoadsNothingOrPlaysFiniteAudio)
{
    const auto& c = GetParam();
    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder library;
    const auto folder = library.getChildFile ("Theme");
    ASSERT_TRUE (folder.createDirectory().wasOk());

    const auto good = folder.getChildFile ("01." + c.extension);
    const auto bad = folder.getChildFile ("02." + c.extension);
    ASSERT_TRUE (writeToneFile (good));
    ASSERT_TRUE (writeToneFile (bad));
    ASSERT_TRUE (damageFile (bad, c.damage));

    ASSERT_TRUE (qvtest::writeThemeConfig (folder, qvtest::parseJSON (
        R"({"version": 2, "files": [")" + good.getFileName() + R"(", ")" + bad.getFileName() + R"("],
            "Loop": )" + normalLoop + R"(, "Patterns": {"AAA": [0], "BBB": [0, 1]}})")));

    ThemeProcessor processor ("Theme", library.getFolder(), c.extension);
    EXPECT_TRUE (processor.isLoaded()) << "one damaged stem does not take the theme down";
    processor.themeSource->setInflection (1, 2.0);   // both stems sound
    playTwoSeconds (processor, (c.extension + " " + c.damage.name).toStdString());
}

INSTANTIATE_TEST_SUITE_P (Formats, DamagedStem, ::testing::ValuesIn (allStemDamages()),
    [] (const auto& info) { return (info.param.extension + info.param.damage.name).toStdString(); });

//==============================================================================
// Theme folders and configurations that are wrong in shape or in their numbers.
namespace
{
    // One hostile theme folder and whether ThemeProcessor should report it loaded.
    struct HostileThemeCase
    {
        const char* name;
        // The folder passed is library/Theme and need not exist yet; cases that want it missing or
        // a file build it themselves.
        std::function<void (const juce::File& folder)> make;   // writes the theme "Theme" into the folder
        bool loads;
    };

    class HostileTheme : public ::testing::TestWithParam<HostileThemeCase> {};

    // An ASSERT failing here returns only from this helper; the test then goes on and fails on the
    // missing theme instead.
    void writeMultistemTheme (const juce::File& folder, const juce::String& loopJSON, int numChannels = 4)
    {
        ASSERT_TRUE (folder.createDirectory().wasOk());
        ASSERT_TRUE (qvtest::writeIndexedWav (folder.getChildFile ("multistem.wav"), numChannels, fixtureFrames));
        ASSERT_TRUE (qvtest::writeThemeConfig (folder, v3Config ("multistem.wav", loopJSON)));
    }

    // Values are spliced in as typed, so a number too large for 64 bits, 1e300 or a quoted string
    // reaches the JSON parser unchanged.
    juce::String loopOf (const juce::String& cleanStart, const juce::String& loop, const juce::String& ending)
    {
        return R"({"clean_start_length": )" + cleanStart + R"(, "loop_length": )" + loop + R"(, "ending_length": )" + ending + "}";
    }
}

TEST_P (HostileTheme, LoadsAsExpectedAndPlaysFiniteAudio)
{
    const auto& c = GetParam();
    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder library;
    c.make (library.getChildFile ("Theme"));

    // Captured before the processor is built so its load messages are seen.
    qvtest::LogCapture log;
    ThemeProcessor processor ("Theme", library.getFolder(), "wav");
    EXPECT_EQ (processor.isLoaded(), c.loads) << c.name;

    // Checks that a refused theme says so in the log rather than failing silently.
    if (! c.loads)
        EXPECT_TRUE (log.contains ("Loading theme: Theme: initialisation failed")) << c.name;

    // Placed with an ending, so that the loop and ending paths both run.
    processor.setPropertiesFromJSON (qvtest::parseJSON (R"({"startTime": 0, "endTime": 1.5, "ending": true})"));
    // Played even when nothing loaded: an empty processor must still return finite blocks.
    playTwoSeconds (processor, c.name);
}

// 4611686018427387904 is 2 to the 62, so sums of the three lengths can pass the 64-bit range.
INSTANTIATE_TEST_SUITE_P (Themes, HostileTheme, ::testing::Values (
    HostileThemeCase { "FolderIsAFile", [] (const juce::File& f) { ASSERT_TRUE (f.replaceWithText ("theme")); }, false },
    HostileThemeCase { "ConfigIsAFolder", [] (const juce::File& f) { ASSERT_TRUE (f.getChildFile ("config.json").createDirectory().wasOk()); }, false },
    HostileThemeCase { "ConfigIsText", [] (const juce::File& f) { ASSERT_TRUE (f.createDirectory().wasOk());
                                                                  // Cut off mid-key: JSON that does not parse.
                                                                  ASSERT_TRUE (f.getChildFile ("config.json").replaceWithText ("{\"version\": 3, \"multi")); }, false },
    HostileThemeCase { "ConfigIsAnArray", [] (const juce::File& f) { ASSERT_TRUE (qvtest::writeThemeConfig (f, qvtest::parseJSON ("[3, 2, 1]"))); }, false },
    HostileThemeCase { "VersionIsText", [] (const juce::File& f) { ASSERT_TRUE (qvtest::writeThemeConfig (f, qvtest::parseJSON (R"({"version": "three"})"))); }, false },
    HostileThemeCase { "MultistemMissing", [] (const juce::File& f) { ASSERT_TRUE (qvtest::writeThemeConfig (f, v3Config ("gone.wav", normalLoop))); }, false },
    // A stem file that is there but unreadable leaves that stem silent; the theme loads.
    HostileThemeCase { "MultistemIsAFolder", [] (const juce::File& f) { ASSERT_TRUE (f.getChildFile ("multistem.wav").createDirectory().wasOk());
                                                                        // The path exists but is a folder, unlike
                                                                        // MultistemMissing, so the theme still loads.
                                                                        ASSERT_TRUE (qvtest::writeThemeConfig (f, v3Config ("multistem.wav", normalLoop))); }, true },
    // A configuration cannot reach files outside its own folder, even a good theme's.
    HostileThemeCase { "MultistemInAnotherFolder", [] (const juce::File& f) { writeMultistemTheme (f.getSiblingFile ("Other"), normalLoop);
                                                                              // A good theme is written into the sibling folder,
                                                                              // so the refusal comes from the path leaving the
                                                                              // theme's folder, not from a missing file.
                                                                              ASSERT_TRUE (qvtest::writeThemeConfig (f, v3Config ("../Other/multistem.wav", normalLoop))); }, false },
    HostileThemeCase { "MultistemByAbsolutePath", [] (const juce::File& f) { writeMultistemTheme (f.getSiblingFile ("Other"), normalLoop);
                                                                             // The same file reached by its absolute path; an
                                                                             // absolute path that is kept rather than refused
                                                                             // would fail this case.
                                                                             ASSERT_TRUE (qvtest::writeThemeConfig (f, v3Config (f.getSiblingFile ("Other/multistem.wav").getFullPathName(), normalLoop))); }, false },
    HostileThemeCase { "StemInAnotherFolder", [] (const juce::File& f) { writeMultistemTheme (f.getSiblingFile ("Other"), normalLoop);
                                                                         // The same escape through a version 2 file list.
                                                                         ASSERT_TRUE (qvtest::writeThemeConfig (f, qvtest::parseJSON (R"({"version": 2, "files": ["../Other/multistem.wav"],
                                                                             "Loop": )" + normalLoop + R"(, "Patterns": {"AAA": [0]}})"))); }, false },
    HostileThemeCase { "MultistemOfThreeChannels", [] (const juce::File& f) { writeMultistemTheme (f, normalLoop, 3); }, true },
    HostileThemeCase { "MultistemOfOneChannel", [] (const juce::File& f) { writeMultistemTheme (f, normalLoop, 1); }, true },
    HostileThemeCase { "LoopLengthZero", [] (const juce::File& f) { writeMultistemTheme (f, loopOf ("4000", "0", "4000")); }, false },
    HostileThemeCase { "LoopLengthNegative", [] (const juce::File& f) { writeMultistemTheme (f, loopOf ("4000", "-20000", "4000")); }, false },
    HostileThemeCase { "LoopBeyondTheFile", [] (const juce::File& f) { writeMultistemTheme (f, loopOf ("4000", "400000", "4000")); }, true },
    HostileThemeCase { "LoopOfTwoToThe62", [] (const juce::File& f) { writeMultistemTheme (f, loopOf ("4000", "4611686018427387904", "4000")); }, true },
    HostileThemeCase { "CleanStartOfTwoToThe62", [] (const juce::File& f) { writeMultistemTheme (f, loopOf ("4611686018427387904", "20000", "4000")); }, true },
    HostileThemeCase { "CleanStartNegative", [] (const juce::File& f) { writeMultistemTheme (f, loopOf ("-4000", "20000", "4000")); }, true },
    HostileThemeCase { "EndingOfTwoToThe62", [] (const juce::File& f) { writeMultistemTheme (f, loopOf ("4000", "20000", "4611686018427387904")); }, true },
    HostileThemeCase { "EndingNegative", [] (const juce::File& f) { writeMultistemTheme (f, loopOf ("4000", "20000", "-4000")); }, true },
    HostileThemeCase { "LengthsOfOneE300", [] (const juce::File& f) { writeMultistemTheme (f, loopOf ("1e300", "1e300", "1e300")); }, true },
    HostileThemeCase { "LengthsAsText", [] (const juce::File& f) { writeMultistemTheme (f, loopOf ("\"x\"", "\"y\"", "\"z\"")); }, false }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// The video's soundtrack, damaged: the timeline keeps playing (the soundtrack silent when it
// cannot be read).
namespace
{
    // Returns true only when the program starts, finishes within 60 seconds and exits with 0. Its
    // stderr is drained before waiting so a full pipe cannot stall the child; the comma expression
    // drops the text and yields true.
    bool runFfmpeg (const juce::StringArray& args)
    {
        juce::StringArray command { "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y" };
        command.addArray (args);
        juce::ChildProcess process;
        return process.start (command, juce::ChildProcess::wantStdErr) && (process.readAllProcessOutput(), true)
            && process.waitForProcessToFinish (60000) && process.getExitCode() == 0;
    }

    /** Two seconds of a tone and a small picture, with the audio codec given. */
    bool makeFilm (const juce::File& file, const char* audioCodec)
    {
        // Two inputs from FFmpeg's lavfi generators, a 440 Hz sine and a 64×48 test picture at 10
        // frames a second, muxed with the given audio codec as stereo.
        return runFfmpeg ({ "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
                            "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2",
                            "-c:v", "mpeg4", "-c:a", audioCodec, "-ac", "2", file.getFullPathName() });
    }

    struct FilmDamageCase
    {
        juce::String extension;
        const char* audioCodec;
        Damage damage;
    };

    // Two films, MP4 with AAC and Matroska with FLAC, times nine damages: 18 cases.
    std::vector<FilmDamageCase> allFilmDamages()
    {
        std::vector<FilmDamageCase> cases;

        for (const auto& film : { std::make_pair ("mp4", "aac"), std::make_pair ("mkv", "flac") })
            for (const auto& damage : damages())
                cases.push_back ({ film.first, film.second, damage });

        return cases;
    }

    class DamagedSoundtrack : public ::testing::TestWithParam<FilmDamageCase> {};
}

TEST_P (DamagedSoundtrack, LoadsNothingOrPlaysFiniteAudio)
{
    const auto& c = GetParam();
    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder folder;
    const auto film = folder.getChildFile ("film." + c.extension);

    // Skipped rather than failed when the program or that codec is absent on the machine.
    if (! makeFilm (film, c.audioCodec))
        GTEST_SKIP() << "the ffmpeg program (with " << c.audioCodec << ") is not available; it makes this film";

    ASSERT_TRUE (damageFile (film, c.damage));

    // Prepared before the video is loaded; playTwoSeconds prepares it again at the same rate and
    // block size.
    Timeline timeline;
    timeline.setNonRealtime (true);
    timeline.prepareToPlay (48000.0, 512);
    timeline.loadVideoFile (film);
    timeline.videoMuted = false;
    timeline.applyParameter (Prop::video, 2.0f);
    playTwoSeconds (timeline, (c.extension + " " + c.damage.name).toStdString());
}

INSTANTIATE_TEST_SUITE_P (Films, DamagedSoundtrack, ::testing::ValuesIn (allFilmDamages()),
    [] (const auto& info) { return (info.param.extension + info.param.damage.name).toStdString(); });

//==============================================================================
// Projects far larger than any real one: they load, play and leave the engine usable.
namespace
{
    // A library holding only the theme "One", set as the engine's library for each test.
    class HugeProject : public ::testing::Test
    {
    protected:
        HugeProject()
        {
            EXPECT_TRUE (qvtest::writeOneStemTheme (library.getChildFile ("One"), 44000, 20000, 20000, 4000));
            engine.libraryPath = library.getFolder();
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        qvtest::TempFolder library;
        QVAudioEngine engine;
    };
}

// Placements of a theme the library does not hold: the project's own bookkeeping (tracks,
// length, the per-block walk over the tracks) at ten thousand placements, without the cost of
// loading a theme for each (bench/timeline_bench measures that).
TEST_F (HugeProject, TenThousandPlacementsLoadAndPlaySilence)
{
    // Every placement names "Absent", which the library does not hold, so no theme loads and the
    // blocks stay silent.
    juce::Array<juce::var> themes;

    for (int i = 0; i < 10000; ++i)
    {
        auto* placement = new juce::DynamicObject();
        placement->setProperty ("themeUuid", "u" + juce::String (i));
        placement->setProperty ("id", "Absent");
        placement->setProperty ("startTime", i);
        placement->setProperty ("endTime", i + 1);
        themes.add (juce::var (placement));
    }

    auto* project = new juce::DynamicObject();
    project->setProperty ("themes", themes);
    project->setProperty ("automs", juce::var (new juce::DynamicObject()));

    Timeline timeline;
    timeline.loadFromJSON (juce::var (project), &engine);
    // Placement i runs from i to i + 1, so the last ends at 10000; the expected length is that
    // times 48000, 480,000,000.
    EXPECT_EQ (timeline.timelineLength, 10000LL * 48000);
    // Saving keeps every placement, none dropped for their missing theme.
    EXPECT_EQ (timeline.saveToJSON()["themes"].size(), 10000);

    playTwoSeconds (timeline, "ten thousand placements");
}

TEST_F (HugeProject, MillionKeyFramesLoadAndPlay)
{
    juce::Array<juce::var> keyFrames;
    // Reserved up front so a million adds do not regrow the array.
    keyFrames.ensureStorageAllocated (1000000);

    for (int i = 0; i < 1000000; ++i)
    {
        auto* keyFrame = new juce::DynamicObject();
        // Times step by 0.001 from 0 to 999.999; values cycle through 0, 0.5 and 1.0.
        keyFrame->setProperty ("ts", i * 0.001);
        keyFrame->setProperty ("v", (i % 3) * 0.5);
        keyFrames.add (juce::var (keyFrame));
    }

    auto* automs = new juce::DynamicObject();
    automs->setProperty ("A", keyFrames);
    auto* project = new juce::DynamicObject();
    // The one real theme, placed over the two seconds that are played.
    project->setProperty ("themes", qvtest::parseJSON (R"([{"themeUuid": "u", "id": "One", "startTime": 0, "endTime": 2}])"));
    project->setProperty ("automs", juce::var (automs));

    Timeline timeline;
    timeline.loadFromJSON (juce::var (project), &engine);
    playTwoSeconds (timeline, "a million key frames");
}
