/*
 * Tests how QVAudioEngine reads, applies and writes its JSON settings file. The file is written in
 * full on first start, unknown or malformed entries are dropped, and a file that cannot be used is
 * left as it was. Saves stay whole when interrupted, blocked or out of disk space. Device set-up
 * is checked on the "Fake" device type. Each test gets a fresh fixture: a temporary folder, a
 * settings path two missing folders deep, a log capture and an engine. Tests that depend on the
 * device call useFakeDevices() before initialiseWithSettings(), so the set-up being read or
 * written is the fake one.
 */
#include <gtest/gtest.h>

#include <limits>

#include "engine/AudioEngine.h"
#include "FakeDeviceType.h"
#include "TestProcessors.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"

using namespace QVAudioEngineV4;

namespace
{
    //==============================================================================
    /** An engine, a settings path in a folder that does not exist yet, and the log. */
    class EngineSettings : public ::testing::Test
    {
    protected:
        // Creates the missing parent folders first, because replaceWithText() alone would fail on
        // the fixture's path. A failing ASSERT here returns only from this helper, not from the
        // test.
        void write (const juce::String& text)
        {
            ASSERT_TRUE (settingsFile.getParentDirectory().createDirectory().wasOk());
            ASSERT_TRUE (settingsFile.replaceWithText (text));
        }

        juce::String read() const { return settingsFile.loadFileAsString(); }
        // Text that does not parse gives a void var, so keysOf() on it returns an empty list
        // rather than throwing.
        juce::var readJSON() const { return juce::JSON::parse (read()); }

        /** Gives the engine the "Fake" device type and opens its default device. */
        void useFakeDevices()
        {
            auto& dm = engine.deviceManager;
            // The second argument to setCurrentAudioDeviceType() asks the manager to open the
            // type's default device. The ASSERT below checks that one was actually opened.
            dm.addAudioDeviceType (std::make_unique<qvtest::FakeDeviceType>());
            dm.setCurrentAudioDeviceType ("Fake", true);
            ASSERT_NE (dm.getCurrentAudioDevice(), nullptr);
        }

        // Yields nullptr when no device is open or the open one is not a fake, so tests check it
        // before dereferencing.
        qvtest::FakeTypeDevice* fakeDevice() { return dynamic_cast<qvtest::FakeTypeDevice*> (engine.deviceManager.getCurrentAudioDevice()); }

        // Declared first so JUCE is set up before the engine member is built and torn down after
        // it, since members are constructed in declaration order.
        juce::ScopedJuceInitialiser_GUI juceInit;
        qvtest::TempFolder scratch;
        // Neither "new" nor "deeper" exists, so any save to this path must create both folders
        // itself.
        juce::File settingsFile = scratch.getChildFile ("new").getChildFile ("deeper").getChildFile ("AE-Settings.json");
        // Declared before the engine so it is already capturing while the engine constructs and
        // starts.
        qvtest::LogCapture log;
        QVAudioEngine engine;
    };

    // Returns property names in their stored order, which lets tests compare key order exactly. A
    // non-object var gives an empty list.
    juce::StringArray keysOf (const juce::var& object)
    {
        juce::StringArray keys;

        if (auto* o = object.getDynamicObject())
            for (const auto& p : o->getProperties())
                keys.add (p.name.toString());

        return keys;
    }

    // The thirteen default mappings, indented as they appear nested in a saved file. Their order
    // fixes the parameter numbers: InflectionA is 1 and Aux8 is 13.
    const char* const defaultMappingsText = R"({
    "InflectionA": 21,
    "InflectionB": 22,
    "InflectionC": 23,
    "SoundTrackVolume": 24,
    "MusicVolume": 25,
    "Aux1": 41,
    "Aux2": 42,
    "Aux3": 43,
    "Aux4": 44,
    "Aux5": 45,
    "Aux6": 46,
    "Aux7": 47,
    "Aux8": 48
  })";
}

//==============================================================================
TEST_F (EngineSettings, FirstStartWritesTheCurrentSettingsInTheirOrderAndCreatesTheFolder)
{
    // Opened before reading settings so that deviceSetup is taken from the fake device, making the
    // expected text deterministic.
    useFakeDevices();
    engine.initialiseWithSettings (settingsFile);

    EXPECT_EQ (engine.settingsFile, settingsFile);
    ASSERT_TRUE (settingsFile.existsAsFile());

    // Compared as exact text, so key order, indentation and the trailing newline all matter. The
    // channel masks are hex bit sets: "3" means outputs 0 and 1, and "0" means no inputs.
    const auto expected = juce::String (R"({
  "enginePath": "$ENGINE",
  "libraryPath": "$LIBRARY",
  "audioExtension": "ogg",
  "preBufferSize": 16384,
  "midiMappings": $MAPPINGS,
  "deviceSetup": {
    "audioType": "Fake",
    "inputDeviceName": "",
    "outputDeviceName": "Fake Out",
    "sampleRate": 44100.0,
    "bufferSize": 256,
    "inputChannels": "0",
    "outputChannels": "3"
  }
}
)").replace ("$ENGINE", juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName())
   .replace ("$LIBRARY", QVAudioEngine::getDefaultAudioSettingsFile().getSiblingFile (".themes").getFullPathName())
   .replace ("$MAPPINGS", defaultMappingsText);

    EXPECT_EQ (read(), expected);
    // Only the settings file remains, so the temporary file used for writing was renamed or
    // removed.
    EXPECT_EQ (settingsFile.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1)
        << "no temporary file is left behind";
}

TEST_F (EngineSettings, AppliedSettingsAreWrittenBackAndUnknownKeysDropped)
{
    // "futureKey" is unknown, and "enginePath" from the file is not kept: the save below writes
    // the running executable's path instead.
    write (R"({"futureKey": {"x": 1}, "libraryPath": "/srv/library", "audioExtension": "wav", "preBufferSize": 4096,
               "midiMappings": {"InflectionA": 30, "Unknown": 5, "NoSuchParameter": 6, "Aux8": 49},
               "enginePath": "/elsewhere/QuilvarnCLI"})");
    engine.initialiseWithSettings (settingsFile);

    EXPECT_EQ (engine.libraryPath, juce::File ("/srv/library"));
    EXPECT_EQ (engine.audioSettings.audioExtension, "wav");
    EXPECT_EQ (engine.audioSettings.preBufferSize, 4096);

    // Added to the defaults: 21 still drives InflectionA, 48 still Aux8; "Unknown" and names
    // that are no parameter add nothing.
    struct Case { int controller; int parameter; };
    // Each case pairs a controller with its expected parameter, with -1 meaning unmapped. For
    // example, 30 maps to 1 (InflectionA, first in the defaults) and 49 maps to 13 (Aux8,
    // thirteenth).
    for (const auto& c : { Case { 30, 1 }, Case { 21, 1 }, Case { 49, 13 }, Case { 48, 13 }, Case { 5, -1 }, Case { 6, -1 } })
        EXPECT_EQ (engine.midiMappings.contains (c.controller) ? engine.midiMappings[c.controller] : -1, c.parameter) << c.controller;

    // 13 defaults plus the new controllers 30 and 49 gives 15; the unknown names add none.
    EXPECT_EQ (engine.midiMappings.size(), 15);

    engine.saveSettings (engine.settingsFile);
    const auto saved = readJSON();

    // The saved keys come out in a fixed order, whatever the order in the file that was read, and
    // without "futureKey".
    EXPECT_EQ (keysOf (saved), juce::StringArray ({ "enginePath", "libraryPath", "audioExtension", "preBufferSize", "midiMappings", "deviceSetup" }));
    EXPECT_EQ (saved["enginePath"].toString(), juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName());
    EXPECT_EQ (saved["libraryPath"].toString(), "/srv/library");
    EXPECT_EQ (saved["audioExtension"].toString(), "wav");
    EXPECT_EQ ((int) saved["preBufferSize"], 4096);
    EXPECT_EQ (keysOf (saved["deviceSetup"]), juce::StringArray ({ "audioType", "inputDeviceName", "outputDeviceName", "sampleRate",
                                                                  "bufferSize", "inputChannels", "outputChannels" }));

    // A parameter mapped from two controllers is reported once, in its first place, with the
    // controller of the later slot.
    EXPECT_EQ (juce::JSON::toString (saved["midiMappings"], true),
               R"({"InflectionA": 30, "InflectionB": 22, "InflectionC": 23, "SoundTrackVolume": 24, "MusicVolume": 25, )"
               R"("Aux1": 41, "Aux2": 42, "Aux3": 43, "Aux4": 44, "Aux5": 45, "Aux6": 46, "Aux7": 47, "Aux8": 49})");

    // A second engine reading the saved file ends up with the same settings.
    QVAudioEngine second;
    second.initialiseWithSettings (settingsFile);
    EXPECT_EQ (second.libraryPath, engine.libraryPath);
    EXPECT_EQ (second.audioSettings.audioExtension, "wav");
    EXPECT_EQ (second.audioSettings.preBufferSize, 4096);
    // Comparing the serialised mappings checks both content and order after a round trip through
    // the file.
    EXPECT_EQ (juce::JSON::toString (second.getMidiMappings()), juce::JSON::toString (engine.getMidiMappings()));
}

TEST_F (EngineSettings, AudioExtensionAloneChangesOnlyTheExtension)
{
    useFakeDevices();
    // These values are captured after the fake device opens and before settings load, so the
    // checks below can show that a file with only "audioExtension" leaves them untouched.
    const auto setupBefore = engine.deviceManager.getAudioDeviceSetup();
    const auto libraryBefore = engine.libraryPath;
    const auto mappingsBefore = juce::JSON::toString (engine.getMidiMappings());

    const juce::String text = R"({"audioExtension": "wav"})";
    write (text);
    engine.initialiseWithSettings (settingsFile);

    EXPECT_EQ (engine.audioSettings.audioExtension, "wav");
    EXPECT_EQ (engine.libraryPath, libraryBefore);
    EXPECT_EQ (engine.audioSettings.preBufferSize, 16384);
    EXPECT_EQ (juce::JSON::toString (engine.getMidiMappings()), mappingsBefore);
    EXPECT_EQ (engine.deviceManager.getCurrentAudioDeviceType(), "Fake");
    EXPECT_TRUE (engine.deviceManager.getAudioDeviceSetup() == setupBefore);
    // Only the first test, where the file is missing, sees a write. Here the file exists, so its
    // text must stay exactly as written.
    EXPECT_EQ (read(), text) << "a file that was read is not rewritten";
}

// A controller number is used as the map's key: one beyond the int range is held at the range's
// end rather than converted by an undefined cast (which gives any number, INT_MIN on x86).
TEST_F (EngineSettings, ControllerNumbersBeyondTheIntRangeSaturate)
{
    // Both numbers are far outside the int range. The checks below expect INT_MAX to map to
    // parameter 2 (InflectionB) and INT_MIN to parameter 3 (InflectionC).
    write (R"({"midiMappings": {"InflectionB": 1e308, "InflectionC": -1e300}})");
    engine.initialiseWithSettings (settingsFile);

    EXPECT_EQ (engine.midiMappings.contains (std::numeric_limits<int>::max()) ? engine.midiMappings[std::numeric_limits<int>::max()] : -1, 2);
    EXPECT_EQ (engine.midiMappings.contains (std::numeric_limits<int>::min()) ? engine.midiMappings[std::numeric_limits<int>::min()] : -1, 3);
}

TEST_F (EngineSettings, NonObjectMappingsAndRelativeLibraryPathsAreIgnored)
{
    // An array is not accepted for "midiMappings", so it leaves the 13 defaults. A relative
    // "libraryPath" is rejected with a log line, yet "preBufferSize" is still applied.
    write (R"({"midiMappings": [21, 30], "libraryPath": "themes", "preBufferSize": 2048})");
    const auto libraryBefore = engine.libraryPath;
    engine.initialiseWithSettings (settingsFile);

    EXPECT_EQ (engine.midiMappings.size(), 13);
    EXPECT_EQ (engine.libraryPath, libraryBefore);
    EXPECT_TRUE (log.contains ("Settings: \"libraryPath\" is not an absolute path, ignored: themes"));
    EXPECT_EQ (engine.audioSettings.preBufferSize, 2048) << "the rest is still applied";
}

TEST_F (EngineSettings, UnusableFilesAreLeftByteForByteAndNothingIsApplied)
{
    // Five cases: text that is not JSON, an object cut short, an array, a bare string and an empty
    // file. None of them parses to an object.
    const char* const contents[] = {
        "this is not JSON",
        "{\"audioExtension\": \"wav\", \"midiMappings\": {\"InflectionA\": 30}",   // cut short
        "[{\"audioExtension\": \"wav\"}]",
        "\"wav\"",
        "",
    };

    for (const auto* content : contents)
    {
        // A new engine per case keeps one case's partial result from hiding another's.
        QVAudioEngine fresh;
        write (content);
        // The first line this call logs sits at index linesBefore, so the check below reads
        // exactly that line.
        const int linesBefore = log.getLines().size();
        fresh.initialiseWithSettings (settingsFile);

        EXPECT_EQ (read(), juce::String (content));
        EXPECT_EQ (fresh.settingsFile, settingsFile);
        EXPECT_EQ (fresh.audioSettings.audioExtension, "ogg") << content;
        EXPECT_FALSE (fresh.midiMappings.contains (30)) << content;
        EXPECT_EQ (log.getLines()[linesBefore], "Settings file is not a JSON object, left unchanged: " + settingsFile.getFullPathName()) << content;
    }
}

//==============================================================================
namespace
{
    /** An engine whose saves stop after the new settings are on disk in the temporary file and
        before that file replaces the settings file, as a crash at that point would. */
    class InterruptedSaveEngine : public QVAudioEngine
    {
    public:
        // A hook from QVAudioEngine, called with the finished temporary file just before it would
        // replace the settings file. Returning false abandons the save at that point. The method
        // is const, hence the mutable fields below.
        bool readyToReplaceSettingsFile (const juce::File& temporaryFile) const override
        {
            temporaryWritten = temporaryFile.loadFileAsString();
            temporaryName = temporaryFile.getFileName();
            return false;
        }

        mutable juce::String temporaryWritten, temporaryName;
    };
}

TEST_F (EngineSettings, ASaveInterruptedBeforeTheRenameLeavesThePreviousFileWhole)
{
    // The ordinary engine saves first, so there is a complete previous file whose survival can be
    // checked.
    engine.saveSettings (settingsFile);
    const auto previous = read();
    ASSERT_TRUE (previous.contains ("\"ogg\""));

    InterruptedSaveEngine interrupted;
    interrupted.audioSettings.audioExtension = "wav";
    interrupted.saveSettings (settingsFile);

    EXPECT_TRUE (interrupted.temporaryWritten.contains ("\"audioExtension\": \"wav\"")) << "the new settings were written in full";
    // Ending with "}\n" shows the temporary file holds the whole document, not a partial one.
    EXPECT_TRUE (interrupted.temporaryWritten.endsWith ("}\n"));
    EXPECT_EQ (interrupted.temporaryName.substring (0, 1), ".") << "beside the file, hidden";
    EXPECT_EQ (read(), previous);
    // A single entry means the abandoned temporary file was removed.
    EXPECT_EQ (settingsFile.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
    EXPECT_TRUE (log.contains ("Settings could not be saved to " + settingsFile.getFullPathName()
                               + ": save abandoned before replacing the file"));
}

TEST_F (EngineSettings, AnUnwritablePlaceLeavesNoFileAndLogsOneLine)
{
    // A regular file called "blocker" makes any path beneath it impossible to create. The second
    // target is an existing folder, so no file can be written at its path.
    const auto blocker = scratch.getChildFile ("blocker");
    ASSERT_TRUE (blocker.replaceWithText ("a file where a folder would be"));
    const auto folderAtPath = scratch.getChildFile ("folder");
    ASSERT_TRUE (folderAtPath.createDirectory().wasOk());

    for (const auto& target : { blocker.getChildFile ("AE-Settings.json"), folderAtPath })
    {
        const int linesBefore = log.getLines().size();
        engine.initialiseWithSettings (target);

        EXPECT_FALSE (target.existsAsFile());
        // Exactly one new line per failure: the error is reported once, not once per step that
        // failed.
        EXPECT_EQ (log.getLines().size(), linesBefore + 1);
        EXPECT_TRUE (log.getLines()[linesBefore].startsWith ("Settings could not be saved to " + target.getFullPathName()));
    }

    EXPECT_EQ (blocker.loadFileAsString(), "a file where a folder would be");
    EXPECT_EQ (folderAtPath.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0) << "no temporary file left";
    // The scratch folder still holds only "blocker" and "folder".
    EXPECT_EQ (scratch.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2);
}

//==============================================================================
// Device set-up, on the "Fake" device type: the device opened by a settings file must be the one
// it names (when listed), at 48000 Hz when the device can, with its buffer size, and the chain
// must then play at 48000 Hz in blocks of the device's size.

TEST_F (EngineSettings, UnlistedOutputKeepsTheCurrentOneAndStillAppliesBufferSizeAnd48k)
{
    useFakeDevices();
    // The fake type's default device first opens at 44100 Hz, so a later 48000 Hz can only come
    // from the engine's preference.
    ASSERT_EQ (engine.getDeviceSampleRate(), 44100.0);

    // "Missing Out" is not listed, so "Fake Out" stays open. The 44100 Hz asked for is overridden
    // by 48000 Hz, which this device supports, while bufferSize 512 is applied.
    write (R"({"deviceSetup": {"audioType": "Fake", "outputDeviceName": "Missing Out", "sampleRate": 44100, "bufferSize": 512}})");
    // Only what the settings bring counts (the engine's own start may have logged the JACK
    // library's messages on a machine without a JACK server).
    const auto linesBefore = log.getLines().size();
    engine.initialiseWithSettings (settingsFile);

    const auto setup = engine.deviceManager.getAudioDeviceSetup();
    EXPECT_EQ (setup.outputDeviceName, "Fake Out");
    EXPECT_EQ (setup.sampleRate, 48000.0);
    EXPECT_EQ (setup.bufferSize, 512);
    // No new log lines: an unlisted output name is passed over quietly.
    EXPECT_EQ (log.getLines().size(), linesBefore) << log.getLines().joinIntoString ("\n");

    // The chain follows the device: 48000 Hz processing in 512-sample blocks, no resampling.
    EXPECT_EQ (engine.playerSource->getBlockSize(), 512);
    EXPECT_EQ (engine.timeline->getSampleRate(), 48000.0);
    EXPECT_EQ (engine.timeline->getBlockSize(), 512);
    // Device rate and processing rate are both 48000 Hz, so the ratio is 48000 / 48000 = 1.
    EXPECT_DOUBLE_EQ (engine.outputPlayer->getResamplingRatio(), 1.0);

    qvtest::CountingProcessor counting;
    // The expected samples show that this processor fills block position i with i + 1. Pulling one
    // device buffer then shows a single 512-sample block passed straight through.
    engine.playerSource->setProcessor (&counting, false);
    const auto out = fakeDevice()->pull();
    // Detached before the local processor goes out of scope, so the engine never holds a pointer
    // to a destroyed object.
    engine.playerSource->setProcessor (nullptr, false);

    ASSERT_EQ (out.getNumSamples(), 512);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (out.getSample (0, i), (float) (i + 1)) << "sample " << i;
    EXPECT_EQ (counting.lastBlockLength.load(), 512);

    engine.saveSettings (engine.settingsFile);
    // The save records the rate actually running, 48000, rather than the 44100 that was read.
    EXPECT_EQ ((double) readJSON()["deviceSetup"]["sampleRate"], 48000.0);
    EXPECT_EQ ((int) readJSON()["deviceSetup"]["bufferSize"], 512);
}

TEST_F (EngineSettings, ADeviceWithout48kRunsAtItsOwnRateAndTheNextSaveSaysSo)
{
    useFakeDevices();
    // This device cannot run at 48000 Hz, so it keeps 44100 Hz and the output stage resamples.
    write (R"({"deviceSetup": {"outputDeviceName": "Fake Out 44k", "sampleRate": 48000, "bufferSize": 1024}})");
    engine.initialiseWithSettings (settingsFile);

    EXPECT_EQ (engine.deviceManager.getAudioDeviceSetup().outputDeviceName, "Fake Out 44k");
    EXPECT_EQ (engine.getDeviceSampleRate(), 44100.0);
    EXPECT_EQ (engine.timeline->getSampleRate(), 48000.0) << "processing stays at 48000 Hz";
    EXPECT_EQ (engine.playerSource->getBlockSize(), 1024);

    // Processing at 48000 Hz into a 44100 Hz device gives a ratio of 48000 / 44100, about 1.088.
    EXPECT_DOUBLE_EQ (engine.outputPlayer->getResamplingRatio(), 48000.0 / 44100.0);

    engine.saveSettings (engine.settingsFile);
    // The saved rate is the device's real 44100, not the 48000 the file asked for.
    EXPECT_EQ ((double) readJSON()["deviceSetup"]["sampleRate"], 44100.0);
    EXPECT_EQ (readJSON()["deviceSetup"]["outputDeviceName"].toString(), "Fake Out 44k");
}

TEST_F (EngineSettings, DeviceTypeIsChosenByNameAndAnUnknownNameKeepsTheCurrentOne)
{
    // The type is only registered, not selected, so choosing "Fake" below is left to the settings
    // file.
    engine.deviceManager.addAudioDeviceType (std::make_unique<qvtest::FakeDeviceType>());

    write (R"({"deviceSetup": {"audioType": "Fake"}})");
    engine.initialiseWithSettings (settingsFile);
    EXPECT_EQ (engine.deviceManager.getCurrentAudioDeviceType(), "Fake");
    ASSERT_NE (fakeDevice(), nullptr);
    EXPECT_EQ (engine.getDeviceSampleRate(), 48000.0);
    // With no "outputChannels" in the file, the mask is 3, the first two outputs.
    EXPECT_EQ (fakeDevice()->getActiveOutputChannels(), juce::BigInteger (3));

    write (R"({"deviceSetup": {"audioType": "No Such Type", "bufferSize": 128}})");
    // An unknown type name keeps "Fake", and the file's bufferSize of 128 is still applied to it.
    engine.initialiseWithSettings (settingsFile);
    EXPECT_EQ (engine.deviceManager.getCurrentAudioDeviceType(), "Fake");
    EXPECT_EQ (engine.getDeviceBufferSize(), 128);
}

TEST_F (EngineSettings, DeviceErrorsAreLoggedAndTheEngineRunsOnWithoutDevice)
{
    useFakeDevices();
    write (R"({"deviceSetup": {"outputDeviceName": "Broken Out"}})");
    // "Broken Out" fails to open, and the engine logs the device's own error text.
    engine.initialiseWithSettings (settingsFile);

    EXPECT_TRUE (log.contains ("Error restoring audio settings: the device is broken")) << log.getLines().joinIntoString ("\n");
    EXPECT_EQ (engine.deviceManager.getCurrentAudioDevice(), nullptr);
    // With no device, no block size was ever prepared, while processing stays set to 48000 Hz.
    EXPECT_EQ (engine.playerSource->getBlockSize(), 0);
    EXPECT_EQ (engine.timeline->getSampleRate(), 48000.0);
}

TEST_F (EngineSettings, ChannelMasksFromTheFileChooseTheChannelsUnlessTheyWouldSilenceTheDevice)
{
    useFakeDevices();

    // Hex mask "c" is 0b1100, so outputs 2 and 3 are opened. Input mask "0" opens an input device
    // with no active channels.
    write (R"({"deviceSetup": {"inputDeviceName": "Fake In", "inputChannels": "0", "outputChannels": "c"}})");
    engine.initialiseWithSettings (settingsFile);
    EXPECT_EQ (fakeDevice()->getActiveOutputChannels(), juce::BigInteger (0xc));
    EXPECT_TRUE (fakeDevice()->getActiveInputChannels().isZero());
    EXPECT_EQ (engine.deviceManager.getAudioDeviceSetup().inputDeviceName, "Fake In");

    engine.saveSettings (engine.settingsFile);
    EXPECT_EQ (readJSON()["deviceSetup"]["outputChannels"].toString(), "c");
    EXPECT_EQ (readJSON()["deviceSetup"]["inputChannels"].toString(), "0");

    // Masks that open no output of the device (none at all, or only channels 5 and 6 of a
    // four-output device) give the first two outputs instead of a silent device.
    struct Case { const char* mask; bool logged; };
    // "0" selects nothing and falls back without a log line. "30" is 0x30, bits 4 and 5, which a
    // four-output device lacks, so the fallback is logged.
    const Case cases[] = { { "0", false }, { "30", true } };

    for (const auto& c : cases)
    {
        // Splices the mask into a one-key deviceSetup object, giving for example {"deviceSetup":
        // {"outputChannels": "30"}}.
        write (juce::String (R"({"deviceSetup": {"outputChannels": ")") + c.mask + "\"}}");
        engine.initialiseWithSettings (settingsFile);
        ASSERT_NE (fakeDevice(), nullptr) << c.mask;
        EXPECT_EQ (fakeDevice()->getActiveOutputChannels(), juce::BigInteger (3)) << c.mask;
        EXPECT_EQ (log.contains (juce::String ("Output channels ") + c.mask + " are not on the device: its first outputs are used"),
                   c.logged) << c.mask;
    }
}

TEST_F (EngineSettings, AFullDiskLeavesThePreviousFileWholeAndLogsTheReason)
{
    // The test needs a small mounted filesystem it can fill, and is skipped with the reason when
    // mounting is not possible.
    qvtest::ScopedTmpfs disk (64);

    if (! disk.isMounted())
        GTEST_SKIP() << disk.whyNot().toStdString();

    const auto file = disk.getChildFile ("AE-Settings.json");
    engine.saveSettings (file);
    const auto previous = file.loadFileAsString();
    ASSERT_TRUE (previous.contains ("\"ogg\""));

    // Once the disk is full, the next save cannot write its temporary file.
    ASSERT_TRUE (disk.fill());
    engine.audioSettings.audioExtension = "wav";
    engine.saveSettings (file);

    EXPECT_EQ (file.loadFileAsString(), previous);
    // The count of two shows the failed save added no leftover temporary file.
    EXPECT_EQ (disk.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2) << "no temporary file left";
    const auto lines = log.getLines();
    ASSERT_FALSE (lines.isEmpty());
    // The reason follows the ": ". Only the prefix is checked because the wording comes from the
    // failed write.
    EXPECT_TRUE (lines[lines.size() - 1].startsWith ("Settings could not be saved to " + file.getFullPathName() + ": "))
        << lines.joinIntoString ("\n");
}
