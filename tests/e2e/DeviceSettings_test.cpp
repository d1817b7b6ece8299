#include <gtest/gtest.h>

#include "engine/AudioEngine.h"
#include "JackServer.h"
#include "TestProcessors.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"

using namespace QVAudioEngineV4;

namespace
{
    constexpr int period = 1024;

    juce::var settingsSaved (const QVAudioEngine& engine)
    {
        engine.saveSettings (engine.settingsFile);
        return juce::JSON::parse (engine.settingsFile.loadFileAsString());
    }

    class JackSettings : public ::testing::TestWithParam<int> {};
}

// A settings file names the JACK type and an output device that does not exist: the engine
// keeps JACK's default output, asks for 48000 Hz and the buffer size, and the device it opened
// plays a 1 kHz sine through the chain the settings prepared, at its pitch and without a click,
// whether the server runs at 48000 Hz or at 44100 Hz (which JACK cannot change). The next save
// writes the rate the device really runs at.
TEST_P (JackSettings, UnknownOutputKeepsTheDefaultAndTheDevicePlays)
{
    if (! qvtest::JackServer::isAvailable())
        GTEST_SKIP() << "jackd is not installed";

    const int rate = GetParam();
    qvtest::JackServer server (rate, period);
    juce::String error;
    ASSERT_TRUE (server.start (error)) << error.toStdString();

    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder scratch;
    const auto settings = scratch.getChildFile ("AE-Settings.json");
    ASSERT_TRUE (settings.replaceWithText (R"({"deviceSetup": {"audioType": "JACK", "outputDeviceName": "No Such Device",
                                                              "sampleRate": 44100, "bufferSize": 1024}})"));
    qvtest::LogCapture log;
    QVAudioEngine engine;
    engine.initialiseWithSettings (settings);

    auto& dm = engine.deviceManager;
    ASSERT_EQ (dm.getCurrentAudioDeviceType(), "JACK");
    auto* type = dm.getCurrentDeviceTypeObject();
    ASSERT_NE (type, nullptr);
    ASSERT_NE (dm.getCurrentAudioDevice(), nullptr) << log.getLines().joinIntoString ("\n");
    EXPECT_EQ (dm.getAudioDeviceSetup().outputDeviceName, type->getDeviceNames (false)[type->getDefaultDeviceIndex (false)]);
    EXPECT_EQ (engine.getDeviceSampleRate(), (double) rate);
    EXPECT_EQ (engine.getDeviceBufferSize(), period);
    EXPECT_FALSE (log.getLines().joinIntoString ("\n").contains ("Error restoring audio settings"));

    // Nothing prepared by hand: the chain is as the settings left it.
    EXPECT_EQ (engine.playerSource->getBlockSize(), period);
    EXPECT_EQ (engine.timeline->getSampleRate(), 48000.0);

    qvtest::SineProcessor sine (1000.0, 0.5f);
    engine.playerSource->setProcessor (&sine, false);

    qvtest::JackRecorder recorder (server.getName(), 2, rate);
    ASSERT_TRUE (recorder.isOpen());
    ASSERT_EQ (recorder.connectFrom ("QuilvarnCLI"), 2);
    juce::Thread::sleep (300);

    ASSERT_TRUE (recorder.recordTakeWithoutXruns (20000));
    engine.playerSource->setProcessor (nullptr, false);

    const double maxStep = 0.5 * juce::MathConstants<double>::twoPi * 1000.0 / rate;

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto figures = qvtest::measureSine (recorder.getChannel (ch), rate);
        const auto xruns = " (server xruns: " + std::to_string (recorder.getXrunsInLastTake()) + ")";
        EXPECT_NEAR (figures.frequency, 1000.0, 2.0) << "channel " << ch << xruns;
        EXPECT_LT (figures.largestStep, maxStep * 1.05) << "channel " << ch << ": a click or a gap" << xruns;
    }

    const auto saved = settingsSaved (engine);
    EXPECT_EQ (saved["deviceSetup"]["audioType"].toString(), "JACK");
    EXPECT_EQ ((double) saved["deviceSetup"]["sampleRate"], (double) rate);
    EXPECT_EQ ((int) saved["deviceSetup"]["bufferSize"], period);
    EXPECT_EQ (saved["deviceSetup"]["outputDeviceName"].toString(), dm.getAudioDeviceSetup().outputDeviceName);
}

INSTANTIATE_TEST_SUITE_P (DeviceRates, JackSettings, ::testing::Values (48000, 44100));

// On a server with four playback ports, "outputChannels": "c" opens the third and fourth; the
// next save writes the mask the device runs with.
TEST (JackChannelMasks, OutputMaskChoosesTheChannels)
{
    if (! qvtest::JackServer::isAvailable())
        GTEST_SKIP() << "jackd is not installed";

    qvtest::JackServer server (48000, period, 4);
    juce::String error;
    ASSERT_TRUE (server.start (error)) << error.toStdString();

    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder scratch;
    const auto settings = scratch.getChildFile ("AE-Settings.json");
    ASSERT_TRUE (settings.replaceWithText (R"({"deviceSetup": {"audioType": "JACK", "outputChannels": "c", "inputChannels": "0"}})"));
    QVAudioEngine engine;
    engine.initialiseWithSettings (settings);

    auto& dm = engine.deviceManager;
    ASSERT_NE (dm.getCurrentAudioDevice(), nullptr);
    ASSERT_EQ (dm.getCurrentAudioDevice()->getOutputChannelNames().size(), 4);
    EXPECT_EQ (dm.getCurrentAudioDevice()->getActiveOutputChannels(), juce::BigInteger (0xc));
    EXPECT_TRUE (dm.getCurrentAudioDevice()->getActiveInputChannels().isZero());

    const auto saved = settingsSaved (engine);
    EXPECT_EQ (saved["deviceSetup"]["outputChannels"].toString(), "c");
    EXPECT_EQ (saved["deviceSetup"]["inputChannels"].toString(), "0");
}
