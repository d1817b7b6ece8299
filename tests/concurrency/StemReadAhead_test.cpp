#include "themes/StemSource.h"
#include "common/SharedResources.h"

#include "AudioFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace QVAudioEngineV4;

// The audio thread reads a stem in real time while a command thread repositions it (both under
// one lock, as the theme processor's callback lock serialises them) and the read-ahead thread
// fills the rings of the stem's two files behind their backs.
//
// Invariant: a real-time read never gives a wrong sample. Every sample the audio thread gets is
// either silence (not buffered yet) or exactly the file's frame for the position it reads: the
// clean-start companion's on the first pass, the looping main file's after it. No frame of an
// earlier position survives a repositioning, and no frame is torn by the read-ahead thread
// writing the ring while it is read (ThreadSanitizer checks the hand-over of the ring).
TEST (StemReadAheadRealTime, ReadsGiveTheFileOrSilenceWhileAnotherThreadRepositions)
{
    qvtest::TempFolder folder;
    constexpr int fileLength = 3000, companionOffset = 200000, blockSize = 256;
    ASSERT_TRUE (qvtest::writeIndexedWav (folder.getChildFile ("01.wav"), 2, fileLength, 32));
    ASSERT_TRUE (qvtest::writeIndexedWav (folder.getChildFile ("01cs.wav"), 2, fileLength, 32, companionOffset));

    juce::SharedResourcePointer<BufferingThreadsArray> threads;
    ThemeProperties properties;
    properties.realtime = true;

    // A ring a little longer than the file, so that it wraps and the main file loops within it.
    StemSource stem (folder.getChildFile ("01.wav"), properties, threads->getNextThread(), 4096, true, "wav");
    stem.prepareToPlay (blockSize, 48000.0);

    juce::CriticalSection callbackLock;
    std::atomic<bool> done { false };

    std::thread commandThread ([&]
    {
        juce::Random random (7);

        for (int i = 0; i < 400; ++i)
        {
            {
                const juce::ScopedLock sl (callbackLock);
                stem.setNextReadPosition (random.nextInt ({ -600, 5 * fileLength }));
            }

            juce::Thread::sleep (random.nextInt (4));
        }

        done = true;
    });

    const auto expectedValue = [] (juce::int64 position, int channel)
    {
        if (position < 0)
            return 0.0f;

        return qvtest::encodeSample (position < fileLength ? companionOffset + position : position % fileLength, channel);
    };

    juce::AudioBuffer<float> block (2, blockSize);
    int wrongSamples = 0;
    juce::int64 soundingSamples = 0;

    while (! done)
    {
        juce::int64 position;

        {
            const juce::ScopedLock sl (callbackLock);
            position = stem.getNextReadPosition();
            stem.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
        }

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
            {
                const auto value = block.getSample (c, i);

                if (value == 0.0f)
                    continue;

                ++soundingSamples;

                if (value != expectedValue (position + i, c) && ++wrongSamples <= 5)
                    ADD_FAILURE() << "channel " << c << " at position " << position + i << " holds frame "
                                  << qvtest::decodeFrame (value) << " (channel " << qvtest::decodeChannel (value) << ")";
            }

        // About the pace of a device: a block every half millisecond.
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    }

    commandThread.join();
    stem.releaseResources();

    EXPECT_EQ (wrongSamples, 0);
    // Over the whole run the read-ahead thread delivered something: the check above saw audio.
    EXPECT_GT (soundingSamples, 0);
}
