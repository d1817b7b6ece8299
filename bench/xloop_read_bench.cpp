// Offline read throughput of a 16-channel (8-stem) cross-loop source over an Ogg Vorbis file,
// next to reading the same file straight through its reader. Both counters are in multiples
// of real time; their ratio is the cost of the read-ahead path.

#include "themes/XLoopSource.h"
#include "themes/StemReadAhead.h"
#include "common/SharedResources.h"

#include <benchmark/benchmark.h>

using namespace QVAudioEngineV4;

namespace
{
    // StraightReaderRead and XLoopSourceOfflineRead compare the opened channel count with this and
    // skip when it differs; StemReadAheadOfflineRead only checks that a reader opened.
    constexpr int numChannels = 16;
    // 20 × 48000 = 960000 frames, which the cross-loop properties below split into start, loop and
    // ending.
    constexpr int numFrames = 20 * 48000;      // 20 s
    // 960000 / 512 = 1875 blocks, so each pass reads whole blocks with no partial block at the
    // end.
    constexpr int blockSize = 512;

    /** The Ogg Vorbis fixture, written once per run into a temporary folder. */
    struct Fixture
    {
        // createTempFile only picks an unused name in the temporary directory; the constructor
        // creates the folder under that name.
        juce::File folder = juce::File::createTempFile ("xloop_bench");
        juce::File file;

        Fixture()
        {
            folder.createDirectory();
            file = folder.getChildFile ("multistem.ogg");

            // 16 × 960000 floats, about 61 MB, held only while the file is encoded.
            juce::AudioBuffer<float> data (numChannels, numFrames);
            // The fixed seed makes the noise, and so the encoded file, the same on every run.
            juce::Random random (42);

            for (int c = 0; c < numChannels; ++c)
            {
                auto* d = data.getWritePointer (c);
                // This is the phase step per sample, not a frequency in hertz: channel c plays 110
                // × (c + 1) Hz, so channel 0 plays 110 Hz and channel 15 plays 1760 Hz. Peaks stay
                // within 0.3 + 0.025.
                const float frequency = 110.0f * (float) (c + 1) * juce::MathConstants<float>::twoPi / 48000.0f;

                for (int i = 0; i < numFrames; ++i)
                    d[i] = 0.3f * std::sin (frequency * (float) i) + 0.05f * (random.nextFloat() - 0.5f);
            }

            juce::OggVorbisAudioFormat ogg;
            // 48 kHz, 16 bits, quality option index 5. If no writer is made, nothing is written
            // and the benchmarks skip once their reader fails to open.
            std::unique_ptr<juce::AudioFormatWriter> writer (ogg.createWriterFor (new juce::FileOutputStream (file),
                                                                                 48000.0, numChannels, 16, {}, 5));
            if (writer != nullptr)
                writer->writeFromAudioSampleBuffer (data, 0, numFrames);
        }

        // Runs during static destruction at process exit and removes the fixture folder.
        ~Fixture() { folder.deleteRecursively(); }
    };

    Fixture& fixture()
    {
        // The first benchmark to call this encodes the file. Every call sits before the timing
        // loop, so the encode is never timed.
        static Fixture f;
        return f;
    }

    void reportRealTime (benchmark::State& state, juce::int64 framesPerIteration)
    {
        // kIsRate divides by elapsed time, giving seconds of audio per second. For example, 3
        // iterations × 20 s of audio read in 0.5 s gives 120.
        state.counters["x_realtime"] = benchmark::Counter ((double) framesPerIteration / 48000.0 * (double) state.iterations(),
                                                           benchmark::Counter::kIsRate);
    }
}

static void StraightReaderRead (benchmark::State& state)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (fixture().file));

    if (reader == nullptr || (int) reader->numChannels != numChannels)
    {
        state.SkipWithError ("cannot open the 16-channel Ogg Vorbis fixture");
        return;
    }

    juce::AudioBuffer<float> block (numChannels, blockSize);
    const auto length = reader->lengthInSamples;

    for (auto _ : state)
    {
        for (juce::int64 pos = 0; pos < length; pos += blockSize)
        {
            reader->read (&block, 0, blockSize, pos, true, true);
            // Keeps the decoded block observable so the read cannot be optimised away.
            benchmark::DoNotOptimize (block.getReadPointer (0));
        }
    }

    reportRealTime (state, length);
}

static void XLoopSourceOfflineRead (benchmark::State& state)
{
    // The buffering threads are shared with any other holder and stay alive for the whole
    // benchmark.
    juce::SharedResourcePointer<BufferingThreadsArray> threads;

    ThemeProperties properties;
    properties.realtime = false;
    properties.loopStart = 48000;
    properties.loopEnding = 48000;
    // 48000 + 864000 + 48000 = 960000, so start, loop and ending together cover exactly the whole
    // file.
    properties.loopLength = numFrames - 2 * 48000;

    XLoopSource source (fixture().file, properties, threads->getNextThread(), 16384, true);

    if (source.getReader() == nullptr || source.numChannels != numChannels)
    {
        state.SkipWithError ("cannot open the 16-channel Ogg Vorbis fixture");
        return;
    }

    // Must come before the first getNextAudioBlock call.
    source.prepareToPlay (blockSize, 48000.0);
    juce::AudioBuffer<float> block (numChannels, blockSize);
    const juce::int64 length = numFrames;

    for (auto _ : state)
    {
        // Rewinds before each pass, so every iteration reads the same 960000 frames from the
        // start.
        source.setNextReadPosition (0);

        for (juce::int64 pos = 0; pos < length; pos += blockSize)
        {
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
            benchmark::DoNotOptimize (block.getReadPointer (0));
        }
    }

    source.releaseResources();
    reportRealTime (state, length);
}

// The read-ahead source alone over the same reader, read exactly (offline) at a given read-ahead
// size: where the cost of the stem path comes from.
static void StemReadAheadOfflineRead (benchmark::State& state)
{
    // Takes its value from the Arg(512) and Arg(16384) registrations below.
    const int readAhead = (int) state.range (0);
    juce::SharedResourcePointer<BufferingThreadsArray> threads;
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (fixture().file));

    if (reader == nullptr)
    {
        state.SkipWithError ("cannot open the 16-channel Ogg Vorbis fixture");
        return;
    }

    juce::CriticalSection readerLock;
    StemReadAhead readAheadSource (*reader, readerLock, threads->getNextThread(), numChannels, readAhead,
                                   StemReadAhead::Wrap::none);
    readAheadSource.prepareToPlay (blockSize, 48000.0, true, true);
    juce::AudioBuffer<float> block (numChannels, blockSize);
    const auto length = reader->lengthInSamples;

    for (auto _ : state)
    {
        readAheadSource.setNextReadPosition (0);

        for (juce::int64 pos = 0; pos < length; pos += blockSize)
        {
            readAheadSource.readExactly (juce::AudioSourceChannelInfo (&block, 0, blockSize));
            benchmark::DoNotOptimize (block.getReadPointer (0));
        }
    }

    readAheadSource.releaseResources();
    reportRealTime (state, length);
}

// Each benchmark reads the whole file three times. UseRealTime measures wall time, so work done on
// the buffering threads counts too.
BENCHMARK (StraightReaderRead)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (XLoopSourceOfflineRead)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (StemReadAheadOfflineRead)->Arg (512)->Arg (16384)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);

BENCHMARK_MAIN();
