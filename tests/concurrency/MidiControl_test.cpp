#include <gtest/gtest.h>

#include "engine/AudioEngine.h"
#include "FakeDeviceType.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"

#include <thread>

using namespace QVAudioEngineV4;

namespace
{
    /** Counts the slider reports, from any thread. */
    struct CountingListener : AudioEngineListener
    {
        void inflectionSliderChanged (int, float) override { ++sliders; }
        void musicVolumeChanged (float) override           { ++sliders; }
        void movieVolumeChanged (float) override           { ++sliders; }
        void auxSliderChanged (int, float) override        { ++sliders; }
        void playStateChanged (bool, bool) override        { ++playStates; }

        std::atomic<int> sliders { 0 }, playStates { 0 };
    };

    void send (QVAudioEngine& engine, const juce::MidiMessage& message)
    {
        engine.handleIncomingMidiMessage (nullptr, message);
    }
}

// The MIDI thread moves the inflection and volume controllers and sends panic notes and
// machine control stops while the command thread loads, starts, stops and unloads auditions.
// A controller move during an audition reaches the audition theme: it must never reach a theme
// that the command thread is replacing or deleting (ThreadSanitizer and AddressSanitizer see
// that), and every mapped move must reach the listeners.
TEST (MidiControl, ControllerMovesNeverReachADeletedAuditionTheme)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder library;
    ASSERT_TRUE (qvtest::writeOneStemTheme (library.getChildFile ("One"), 8000, 2000, 4000, 2000));

    QVAudioEngine engine;
    engine.libraryPath = library.getFolder();
    CountingListener listener;
    engine.addListener (&listener);

    std::atomic<bool> commandsDone { false };
    int mappedMoves = 0;

    std::thread midiThread ([&]
    {
        juce::Random random (3);

        while (! commandsDone)
        {
            const int choice = random.nextInt (20);

            if (choice == 0)
                send (engine, juce::MidiMessage::noteOn (16, 9, (juce::uint8) 100));
            else if (choice == 1)
                send (engine, juce::MidiMessage::midiMachineControlCommand (juce::MidiMessage::mmc_stop));
            else
            {
                send (engine, juce::MidiMessage::controllerEvent (1 + random.nextInt (16), 21 + random.nextInt (5), random.nextInt (128)));
                ++mappedMoves;
            }
        }
    });

    std::thread commandThread ([&]
    {
        juce::Random random (4);

        for (int i = 0; i < 60; ++i)
        {
            switch (random.nextInt (5))
            {
                case 0:  engine.startAudition (engine.loadAudition ("One")); break;
                case 1:  engine.loadAudition ("Missing"); break;
                case 2:  engine.unloadAudition(); break;
                case 3:  engine.startAudition (false); break;
                default: engine.stopAudition(); break;
            }
        }

        commandsDone = true;
    });

    commandThread.join();
    midiThread.join();

    EXPECT_EQ (listener.sliders.load(), mappedMoves);
    EXPECT_GT (mappedMoves, 0);
    EXPECT_GT (listener.playStates.load(), 0);

    // Afterwards a move still reaches a playing audition theme.
    ASSERT_TRUE (engine.loadAudition ("One"));
    engine.startAudition (false);
    std::thread ([&] { send (engine, juce::MidiMessage::controllerEvent (1, 21, 127)); }).join();
    EXPECT_EQ (engine.themeProcessor->themeSource->mixVolumes.inflectionA.load(), 2.0);

    engine.removeListener (&listener);
}

// The settings load adds mappings while the MIDI thread looks controllers up and another thread
// reports the whole map (as the settings command does): every access goes through the map's lock.
TEST (MidiControl, MappingsAreReadWhileASettingsFileAddsThem)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder scratch;
    QVAudioEngine engine;
    CountingListener listener;
    engine.addListener (&listener);

    std::atomic<bool> loadsDone { false };

    std::thread midiThread ([&]
    {
        for (int controller = 0; ! loadsDone; controller = (controller + 1) % 128)
            send (engine, juce::MidiMessage::controllerEvent (1, controller, 64));
    });

    std::thread reportingThread ([&]
    {
        while (! loadsDone)
            if (! engine.getMidiMappings().hasProperty ("Aux8"))
                ADD_FAILURE() << "a report without Aux8";
    });

    std::thread loadingThread ([&]
    {
        for (int i = 0; i < 100; ++i)
        {
            const auto file = scratch.getChildFile ("settings" + juce::String (i) + ".json");
            file.replaceWithText ("{\"midiMappings\": {\"Aux" + juce::String (1 + i % 8) + "\": " + juce::String (50 + i) + "}}");
            engine.initialiseWithSettings (file);
        }

        loadsDone = true;
    });

    loadingThread.join();
    reportingThread.join();
    midiThread.join();
    engine.removeListener (&listener);

    EXPECT_EQ (engine.midiMappings.size(), 13 + 100);
    EXPECT_GT (listener.sliders.load(), 0);
}

// Machine control from the MIDI thread starts and stops the timeline, which reads the device and
// prepares the chain for it, while a settings file replaces the device on another thread: the
// device must never be replaced or deleted under a playback operation, and the chain ends up
// prepared for the device that is open.
TEST (MidiControl, MachineControlWhileASettingsFileReplacesTheDevice)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder scratch;
    QVAudioEngine engine;
    engine.libraryPath = scratch.getFolder();
    engine.deviceManager.addAudioDeviceType (std::make_unique<qvtest::FakeDeviceType>());
    engine.timeline->loadFromJSON (qvtest::parseJSON (R"({"themes": [{"themeUuid": "t", "id": "Missing"}], "automs": {}})"), &engine);

    std::atomic<bool> loadsDone { false };

    std::thread midiThread ([&]
    {
        for (int i = 0; ! loadsDone; ++i)
            send (engine, juce::MidiMessage::midiMachineControlCommand (i % 2 == 0 ? juce::MidiMessage::mmc_play
                                                                                 : juce::MidiMessage::mmc_stop));
    });

    std::thread loadingThread ([&]
    {
        for (int i = 0; i < 40; ++i)
        {
            const auto file = scratch.getChildFile ("settings" + juce::String (i) + ".json");
            file.replaceWithText (juce::String (R"({"deviceSetup": {"audioType": "Fake", "outputDeviceName": "OUT", "bufferSize": SIZE}})")
                                      .replace ("OUT", i % 2 == 0 ? "Fake Out" : "Fake Out 44k")
                                      .replace ("SIZE", i % 3 == 0 ? "512" : "128"));
            engine.initialiseWithSettings (file);
        }

        loadsDone = true;
    });

    loadingThread.join();
    midiThread.join();

    ASSERT_NE (engine.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (engine.deviceManager.getAudioDeviceSetup().outputDeviceName, "Fake Out 44k");
    EXPECT_EQ (engine.playerSource->getBlockSize(), engine.getDeviceBufferSize());
    EXPECT_EQ (engine.timeline->getBlockSize(), engine.getDeviceBufferSize());
}
