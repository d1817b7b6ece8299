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

    /** Frequency from the zero crossings, and the largest step between neighbouring samples. */
    std::pair<double, double> frequencyAndLargestStep (const std::vector<float>& samples, double sampleRate)
    {
        int crossings = 0, first = -1, last = -1;
        double largestStep = 0.0;

        for (size_t i = 1; i < samples.size(); ++i)
        {
            if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
            {
                if (first < 0) first = (int) i; else ++crossings;
                last = (int) i;
            }

            largestStep = juce::jmax (largestStep, (double) std::abs (samples[i] - samples[i - 1]));
        }

        return { last > first ? crossings * sampleRate / (last - first) : 0.0, largestStep };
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

    // A second's recording; again if the server reported an xrun meanwhile: the test server
    // runs without real-time priority, so a busy machine can interrupt it, and such a gap
    // would not be the engine's.
    int xrunsDuringRecording = 0;

    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int xrunsBefore = dm.getCurrentAudioDevice()->getXRunCount();
        recorder.startRecording();
        ASSERT_EQ (recorder.waitUntilFull (20000), rate);
        xrunsDuringRecording = dm.getCurrentAudioDevice()->getXRunCount() - xrunsBefore;

        if (xrunsDuringRecording == 0)
            break;
    }

    engine.playerSource->setProcessor (nullptr, false);

    const double maxStep = 0.5 * juce::MathConstants<double>::twoPi * 1000.0 / rate;

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto [frequency, largestStep] = frequencyAndLargestStep (recorder.getChannel (ch), rate);
        EXPECT_NEAR (frequency, 1000.0, 2.0) << "channel " << ch << " (server xruns: " << xrunsDuringRecording << ")";
        EXPECT_LT (largestStep, maxStep * 1.05) << "channel " << ch << ": a click or a gap (server xruns: " << xrunsDuringRecording << ")";
    }

    const auto saved = settingsSaved (engine);
    EXPECT_EQ (saved["deviceSetup"]["audioType"].toString(), "JACK");
    EXPECT_EQ ((double) saved["deviceSetup"]["sampleRate"], (double) rate);
    EXPECT_EQ ((int) saved["deviceSetup"]["bufferSize"], period);
    EXPECT_EQ (saved["deviceSetup"]["outputDeviceName"].toString(), dm.getAudioDeviceSetup().outputDeviceName);
}

INSTANTIATE_TEST_SUITE_P (DeviceRates, JackSettings, ::testing::Values (48000, 44100));

// On a server with four playback ports, "outputChannels": "c" opens the third and fourth once the
// device's set-up no longer uses the default channels; while it does (as a fresh engine's does),
// the first two stay open. The next save writes the mask the device runs with.
TEST (JackChannelMasks, OutputMaskChoosesTheChannelsWhereDefaultsAreOff)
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
    EXPECT_EQ (dm.getCurrentAudioDevice()->getActiveOutputChannels(), juce::BigInteger (3));

    auto explicitChannels = dm.getAudioDeviceSetup();
    explicitChannels.useDefaultOutputChannels = false;
    ASSERT_EQ (dm.setAudioDeviceSetup (explicitChannels, true), juce::String());

    engine.initialiseWithSettings (settings);
    EXPECT_EQ (dm.getCurrentAudioDevice()->getActiveOutputChannels(), juce::BigInteger (0xc));
    EXPECT_TRUE (dm.getCurrentAudioDevice()->getActiveInputChannels().isZero());

    const auto saved = settingsSaved (engine);
    EXPECT_EQ (saved["deviceSetup"]["outputChannels"].toString(), "c");
    EXPECT_EQ (saved["deviceSetup"]["inputChannels"].toString(), "0");
}
