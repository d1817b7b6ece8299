#include "audioeffects/QVCompressor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// Compressors (the timeline's master processor and the theme effect) are made, configured and
// deleted on the command, render and MIDI threads while the message thread runs its loop. The
// message loop must never reach into them: a call there while another thread deletes one reads
// freed memory (a backend under a soak crashed that way, on the message thread, when a render
// ended and its private timeline went).
TEST (CompressorThreads, ProcessorsLivingOnOtherThreadsAreNeverReachedByTheMessageLoop)
{
    juce::ScopedJuceInitialiser_GUI juceInit;   // this thread is the message thread

    {
        QVCompressorProcessor compressor;
        EXPECT_FALSE (((juce::Timer&) compressor.parameterState).isTimerRunning())
            << "the parameter state's timer would run on the message thread";
    }

    std::atomic<int> made { 0 };

    // Processors live about 160 ms on average: longer than the state's first timer period
    // (100 ms), so a timer that still ran would be called while its processor is deleted.
    std::thread worker ([&made]
    {
        juce::Random random (7);
        std::vector<std::unique_ptr<QVCompressorProcessor>> alive;
        const auto end = juce::Time::getMillisecondCounter() + 1500;

        while (juce::Time::getMillisecondCounter() < end)
        {
            if (alive.size() < 8)
            {
                alive.push_back (std::make_unique<QVCompressorProcessor>());
                ++made;
            }

            auto& compressor = *alive[(size_t) random.nextInt ((int) alive.size())];
            compressor.setUnNormalisedValue (QVCompressorProcessor::paramRatio, 1.0f + 10.0f * random.nextFloat());
            compressor.loadSettingsFromJSON (juce::JSON::parse (R"({"threshold": -12, "release": 80})"));

            if (random.nextInt (10) == 0)
                alive.erase (alive.begin() + random.nextInt ((int) alive.size()));

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        alive.clear();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    worker.join();

    EXPECT_GT (made.load(), 8);
}
