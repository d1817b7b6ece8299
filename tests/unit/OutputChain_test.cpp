/*
 * Tests the output chain from the bottom up: the multichannel ring that queues rendered audio, the
 * player source that runs a processor in whole blocks to refill that ring and serve requests of
 * any size, and the player that bridges the device callback and resamples when the device rate
 * differs. The source tests expect the counting processor's output on channel 0 to run 1, 2, 3 and
 * so on, so any gap, repeat or silence shows up as a wrong sample. A source is given a processor
 * and prepared before it plays, and the player has no resampler until a device starts.
 */
#include <gtest/gtest.h>

#include "engine/OutputChain.h"
#include "TestProcessors.h"

using namespace QVAudioEngineV4;

namespace
{
    // Fills each channel with a count that steps by one per sample and by 1000 per channel, so
    // ramp (2, 5, 0) gives 0..4 on channel 0 and 1000..1004 on channel 1; a misplaced or swapped
    // sample then shows by its value.
    juce::AudioBuffer<float> ramp (int channels, int length, float start)
    {
        juce::AudioBuffer<float> buffer (channels, length);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < length; ++i)
                buffer.setSample (ch, i, start + (float) i + 1000.0f * (float) ch);
        return buffer;
    }
}

TEST (AudioBufferFIFO, WrapsAroundAndKeepsOrder)
{
    // A ring of eight slots: after five are written and read, the next six land in slots 5, 6, 7,
    // 0, 1, 2, so both that write and the later read must split at the end of the ring.
    AudioBufferFIFO<float> fifo (2, 8);

    // 5 in, 5 out, then 6 in crosses the end of the ring.
    fifo.writeToFifo (ramp (2, 5, 0.0f), 5);
    juce::AudioBuffer<float> out (2, 16);
    EXPECT_EQ (fifo.readFromFifo (juce::AudioSourceChannelInfo (&out, 0, 5)), 5);
    fifo.writeToFifo (ramp (2, 6, 100.0f), 6);
    EXPECT_EQ (fifo.getNumReady(), 6);

    out.clear();
    // Asks for ten samples at offset 3 while six are queued: the read returns the six it has and
    // places them at 3..8 of the destination.
    EXPECT_EQ (fifo.readFromFifo (juce::AudioSourceChannelInfo (&out, 3, 10)), 6);

    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (out.getSample (0, 3 + i), 100.0f + (float) i);
        EXPECT_EQ (out.getSample (1, 3 + i), 1100.0f + (float) i);
    }

    EXPECT_EQ (out.getSample (0, 9), 0.0f) << "nothing read beyond what was queued";
}

TEST (AudioBufferFIFO, DropsWhatDoesNotFitAndHoldsAtMostCapacityMinusOne)
{
    AudioBufferFIFO<float> fifo (2, 8);
    // Ten samples go into a capacity of eight. One slot stays empty so that full can be told from
    // empty, so seven are kept (values 0..6) and the last three are lost.
    fifo.writeToFifo (ramp (2, 10, 0.0f), 10);
    EXPECT_EQ (fifo.getNumReady(), 7);

    juce::AudioBuffer<float> out (2, 10);
    out.clear();
    // The third argument caps the read at three although ten were asked for and seven are ready.
    // The oldest data comes first (the third sample is 2), which leaves 4 queued.
    EXPECT_EQ (fifo.readFromFifo (juce::AudioSourceChannelInfo (&out, 0, 10), 3), 3);
    EXPECT_EQ (out.getSample (0, 2), 2.0f);
    EXPECT_EQ (fifo.getNumReady(), 4);

    // reset empties the ring, so a later read returns zero samples and no stale data.
    fifo.reset();
    EXPECT_EQ (fifo.getNumReady(), 0);
    EXPECT_EQ (fifo.readFromFifo (juce::AudioSourceChannelInfo (&out, 0, 10)), 0);
}

TEST (AudioBufferFIFO, NeverWritesBeyondTheDestinationsChannels)
{
    AudioBufferFIFO<float> fifo (2, 16);
    fifo.writeToFifo (ramp (2, 4, 0.0f), 4);

    juce::AudioBuffer<float> mono (1, 4);
    // The ring holds two channels but the destination has one: only channel 0 is copied (its
    // fourth value is 3), and channel 1 is dropped.
    EXPECT_EQ (fifo.readFromFifo (juce::AudioSourceChannelInfo (&mono, 0, 4)), 4);
    EXPECT_EQ (mono.getSample (0, 3), 3.0f);
}

//==============================================================================
namespace
{
    // One table row gives the processor block size and the sizes pulled one after another. For
    // each pull it also gives the total blocks the processor has run so far and the samples left
    // queued in the ring.
    struct PullCase
    {
        const char* what;
        int blockSize;
        std::vector<int> requests;
        std::vector<int> blocksAfterEach;
        std::vector<int> queuedAfterEach;
    };

    class PlayerSourcePulls : public ::testing::TestWithParam<PullCase> {};
}

TEST_P (PlayerSourcePulls, RunsWholeBlocksOnlyWhenTheFifoRunsDry)
{
    const auto& c = GetParam();
    qvtest::CountingProcessor processor;
    AudioProcessorPlayerSource source (2, 4096);
    source.setProcessor (&processor, false);
    // Preparing the source must pass the block size and rate on to its processor, as the next two
    // checks expect.
    source.prepareToPlay (c.blockSize, 48000.0);

    EXPECT_EQ (processor.preparedBlockSize, c.blockSize);
    EXPECT_EQ (processor.preparedRate, 48000.0);

    juce::AudioBuffer<float> out (2, 10000);
    float expectedNext = 1.0f;

    for (size_t r = 0; r < c.requests.size(); ++r)
    {
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, c.requests[r]));
        EXPECT_EQ (processor.blocksProcessed, c.blocksAfterEach[r]) << c.what << " request " << r;
        EXPECT_EQ (source.getNumQueued(), c.queuedAfterEach[r]) << c.what << " request " << r;

        // The output continues the rendered stream with no gap and no repeat.
        for (int i = 0; i < c.requests[r]; ++i, expectedNext += 1.0f)
            ASSERT_EQ (out.getSample (0, i), expectedNext) << c.what << " request " << r << " sample " << i;
    }
}

// Worked rows at block 512: five pulls of 100 are served from one block (512 − 500 = 12 left); the
// sixth pull finds only 12, runs a second block and leaves 12 + 512 − 100 = 424. A pull of 1000
// runs two blocks (1024, 24 left). A pull of 9000 from a 4096 ring runs 18 blocks (9216, 216
// left), so blocks are rendered and drained in turn rather than all queued first.
INSTANTIATE_TEST_SUITE_P (Requests, PlayerSourcePulls, ::testing::Values (
    PullCase { "HundredsFrom512", 512, { 100, 100, 100, 100, 100, 100 }, { 1, 1, 1, 1, 1, 2 }, { 412, 312, 212, 112, 12, 424 } },
    PullCase { "ThousandFrom512", 512, { 1000 }, { 2 }, { 24 } },
    PullCase { "LargerThanTheFifo", 512, { 9000 }, { 18 }, { 216 } },
    PullCase { "BlockEqualToRequest", 256, { 256, 256 }, { 1, 2 }, { 0, 0 } }),
    [] (const ::testing::TestParamInfo<PullCase>& info) { return std::string (info.param.what); });

TEST (AudioProcessorPlayerSource, PlaysSilenceWithoutProcessorOrWithBlockSizeZero)
{
    AudioProcessorPlayerSource source (2, 4096);
    juce::AudioBuffer<float> out (2, 64);

    // applyGain (0) zeroes the buffer, then channel 0 is set to 1, so silence written by the
    // source can be told apart from untouched samples.
    out.applyGain (0.0f);
    for (int i = 0; i < 64; ++i) out.setSample (0, i, 1.0f);
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 64));
    EXPECT_EQ (out.getMagnitude (0, 64), 0.0f);

    // Prepared with block size 0 (no device): answered with silence, and the call returns.
    qvtest::CountingProcessor processor;
    source.setProcessor (&processor, false);
    // With a block size of 0 nothing can be rendered. The source must answer with silence and
    // return instead of looping to fill the request, and the processor is never run.
    source.prepareToPlay (0, 48000.0);
    for (int i = 0; i < 64; ++i) out.setSample (0, i, 1.0f);
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 64));
    EXPECT_EQ (out.getMagnitude (0, 64), 0.0f);
    EXPECT_EQ (processor.blocksProcessed, 0);
}

TEST (AudioProcessorPlayerSource, BlockTooLargeForTheFifoGivesSilenceNotAHang)
{
    qvtest::CountingProcessor processor;
    // A 64-sample ring cannot hold one 128-sample block, so the source plays silence instead of
    // waiting for room that never comes.
    AudioProcessorPlayerSource source (2, 64);
    source.setProcessor (&processor, false);
    source.prepareToPlay (128, 48000.0);

    juce::AudioBuffer<float> out (2, 32);
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 32));
    EXPECT_EQ (out.getMagnitude (0, 32), 0.0f);
}

// The ring holds one sample less than its capacity: a block of exactly the capacity would lose
// its last sample every time, so it is refused (silence); one sample smaller plays gap-free.
namespace
{
    struct FifoBoundaryCase
    {
        const char* what;
        int blockSize;
        bool plays;
    };

    class PlayerSourceFifoBoundary : public ::testing::TestWithParam<FifoBoundaryCase> {};
}

TEST_P (PlayerSourceFifoBoundary, BlockMustFitTheRingWhole)
{
    constexpr int capacity = 64;
    const auto& c = GetParam();
    qvtest::CountingProcessor processor;
    AudioProcessorPlayerSource source (2, capacity);
    source.setProcessor (&processor, false);
    source.prepareToPlay (c.blockSize, 48000.0);

    // Several pulls of odd sizes, so that blocks straddle the reads and the ring wraps.
    float expectedNext = 1.0f;
    juce::AudioBuffer<float> out (2, 200);

    // Requests of 200, 64 and 65 meet or exceed the ring's usable 63 samples, so with block 63 the
    // source must refill several times within one pull; 1 and 37 leave part of a block queued
    // across pulls.
    for (int request : { 1, 37, 200, 63, 64, 65 })
    {
        for (int i = 0; i < request; ++i)
            out.setSample (0, i, -1.0f);

        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, request));

        for (int i = 0; i < request; ++i, expectedNext += 1.0f)
        {
            if (c.plays)
                ASSERT_EQ (out.getSample (0, i), expectedNext) << c.what << " request " << request << " sample " << i;
            else
                ASSERT_EQ (out.getSample (0, i), 0.0f) << c.what << " request " << request << " sample " << i;
        }
    }

    // A refused block size must also keep the processor from running at all.
    EXPECT_EQ (processor.blocksProcessed > 0, c.plays) << c.what;
}

INSTANTIATE_TEST_SUITE_P (Sizes, PlayerSourceFifoBoundary, ::testing::Values (
    FifoBoundaryCase { "OneSmallerThanTheRing", 63, true },
    FifoBoundaryCase { "ExactlyTheRing", 64, false }),
    [] (const ::testing::TestParamInfo<FifoBoundaryCase>& info) { return std::string (info.param.what); });

TEST (AudioProcessorPlayerSource, SwitchingProcessorDiscardsQueuedAudio)
{
    qvtest::CountingProcessor first, second;
    second.counter = 5000.0f;

    AudioProcessorPlayerSource source (2, 4096);
    // The source is prepared before any processor is set; the processor installed afterwards still
    // plays, with no further prepare call.
    source.prepareToPlay (512, 48000.0);
    source.setProcessor (&first, false);

    juce::AudioBuffer<float> out (2, 100);
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 100));
    // One 512-sample block rendered for 100 samples leaves 412 samples from the first processor.
    ASSERT_EQ (source.getNumQueued(), 412);

    source.setProcessor (&second, false);
    // Installing another processor empties the ring, so none of the first processor's queued
    // samples reach the output.
    EXPECT_EQ (source.getNumQueued(), 0);

    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 100));
    EXPECT_EQ (out.getSample (0, 0), 5001.0f) << "the first sample after a switch comes from the new processor";
    EXPECT_EQ (first.blocksProcessed, 1);
}

TEST (AudioProcessorPlayerSource, OwnedProcessorIsDeletedWhenReplaced)
{
    struct Tracked : qvtest::CountingProcessor
    {
        explicit Tracked (bool& flag) : deleted (flag) {}
        ~Tracked() override { deleted = true; }
        bool& deleted;
    };

    bool deleted = false;
    AudioProcessorPlayerSource source (2, 4096);
    // The second argument hands ownership to the source. Replacing the processor, here with
    // nullptr, must delete the owned one, which the destructor records through the flag.
    source.setProcessor (new Tracked (deleted), true);
    source.setProcessor (nullptr, false);
    EXPECT_TRUE (deleted);
}

//==============================================================================
namespace
{
    // Drives one device callback with no inputs, the buffer's channels as outputs and a default
    // context.
    void runCallback (OutputSourcePlayer& player, juce::AudioBuffer<float>& out)
    {
        player.audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), out.getNumChannels(),
                                                 out.getNumSamples(), {});
    }
}

TEST (OutputSourcePlayer, FollowsTheDeviceRateBeyondOneHertz)
{
    qvtest::CountingProcessor processor;
    AudioProcessorPlayerSource source (2, 4096);
    source.setProcessor (&processor, false);

    OutputSourcePlayer player;
    player.setSource (&source);
    EXPECT_FALSE (player.hasResampler()) << "no resampler before a device starts";

    qvtest::FakeDevice device (48000.0, 256);
    // Starting the device creates the resampler, at ratio 1 for a 48000 Hz device.
    player.audioDeviceAboutToStart (&device);
    ASSERT_TRUE (player.hasResampler());
    EXPECT_EQ (player.getResamplingRatio(), 1.0);

    juce::AudioBuffer<float> out (2, 256);
    // The device rate is read again in each callback; a change of 0.9 Hz stays within the 1 Hz
    // tolerance and keeps the ratio.
    device.rate = 48000.9;
    runCallback (player, out);
    EXPECT_EQ (player.getResamplingRatio(), 1.0) << "jitter of up to 1 Hz is ignored";

    device.rate = 44100.0;
    // A real change to 44100 sets the ratio to 48000 / 44100, about 1.088.
    runCallback (player, out);
    EXPECT_DOUBLE_EQ (player.getResamplingRatio(), 48000.0 / 44100.0);

    // Stopping the device drops the resampler, and the source is detached while the local source
    // still exists.
    player.audioDeviceStopped();
    EXPECT_FALSE (player.hasResampler());
    player.setSource (nullptr);
}

TEST (OutputSourcePlayer, PassesAudioThroughAtRatioOneAndSilenceWithoutSource)
{
    qvtest::CountingProcessor processor;
    AudioProcessorPlayerSource source (2, 4096);
    source.setProcessor (&processor, false);

    OutputSourcePlayer player;
    qvtest::FakeDevice device (48000.0, 256);
    player.audioDeviceAboutToStart (&device);

    juce::AudioBuffer<float> out (2, 256);
    for (int i = 0; i < 256; ++i) out.setSample (0, i, 7.0f);
    // No source is set, so the callback overwrites the 7s with silence.
    runCallback (player, out);
    EXPECT_EQ (out.getMagnitude (0, 256), 0.0f);

    // A source set after the device has started gets a resampler straight away.
    player.setSource (&source);
    ASSERT_TRUE (player.hasResampler());

    // Warm up: the interpolator has a few samples of delay, after which the ramp passes through.
    for (int i = 0; i < 4; ++i)
        runCallback (player, out);

    // After the warm-up each output sample is one more than the one before, so the counting stream
    // passes through at ratio 1 without gaps.
    for (int i = 1; i < 256; ++i)
        ASSERT_NEAR (out.getSample (0, i) - out.getSample (0, i - 1), 1.0f, 1.0e-3f) << i;

    // A device with more outputs than the chain: the extra ones are silent.
    juce::AudioBuffer<float> wide (3, 256);
    for (int i = 0; i < 256; ++i) wide.setSample (2, i, 7.0f);
    // Three device outputs against a two-channel source: the third output is cleared and not left
    // at 7.
    runCallback (player, wide);
    EXPECT_EQ (wide.getMagnitude (2, 0, 256), 0.0f);

    player.audioDeviceStopped();
    player.setSource (nullptr);
}
