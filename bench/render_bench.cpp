// Wall-clock time of an offline render through QVAudioEngine::render, on the stems the anchor
// script makes (bash /work/shared/bench/anchor-stems.sh FOLDER: four 8-stem, 16-channel Ogg
// Vorbis files of 120 s, m16_0.ogg ... m16_3.ogg), so that it compares with that script's
// figures for the ffmpeg program mixing and decoding the same files.
//
// Usage: render_bench FOLDER [--decoders]
//   Builds four version-3 themes over FOLDER's files (one per file, every stem in every pattern,
//   one pass through the take with no loop point before the end), a 120 s project in which all
//   four sound at once, and renders it to FOLDER/render_bench.wav, timing from the render call to
//   the end report. Prints the wall time and the real-time factor.
//   --decoders first times one file decoded straight through by the framework's Ogg Vorbis reader
//   and by the FFmpeg path the stems use for multistem files (openFFmpegOggVorbisReader), on this
//   thread alone.
//
// Run it on a quiet machine (load below 1), right after the anchor script, and compare the ratios
// within that one run. Peak memory: /usr/bin/time -v render_bench FOLDER.

#include "engine/AudioEngine.h"
#include "common/FFmpegOggVorbisReader.h"
#include "themes/ThemeSource.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

using namespace QVAudioEngineV4;

namespace
{
    constexpr int numThemes = 4;
    constexpr int numStems = 8;
    constexpr double projectSeconds = 120.0;

    using Clock = std::chrono::steady_clock;

    double secondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    /** Waits for the render's end report. */
    struct EndWaiter : RenderJob::Listener
    {
        void renderProgress (float) override {}

        void renderFinished (bool ok) override
        {
            const std::lock_guard<std::mutex> lg (mutex);
            finished = true;
            success = ok;
            endTime = Clock::now();
            ended.notify_all();
        }

        void wait()
        {
            std::unique_lock<std::mutex> ul (mutex);
            ended.wait (ul, [this] { return finished; });
        }

        std::mutex mutex;
        std::condition_variable ended;
        bool finished = false, success = false;
        Clock::time_point endTime;
    };

    /** Theme folder "T<k>" in the library: config.json and a link to the anchor file. */
    bool writeTheme (const juce::File& library, int k, const juce::File& anchorFile, juce::int64 fileLength)
    {
        const auto folder = library.getChildFile ("T" + juce::String (k));

        if (! folder.createDirectory().wasOk())
            return false;

        const auto link = folder.getChildFile ("multistem.ogg");
        link.deleteFile();

        if (! anchorFile.createSymbolicLink (link, true))
            return false;

        juce::Array<juce::var> allStems;

        for (int s = 0; s < numStems; ++s)
            allStems.add (s);

        // Every stem in every pattern, whatever the inflections.
        auto* patterns = new juce::DynamicObject();

        for (int pattern = 0; pattern < 27; ++pattern)
            patterns->setProperty (ThemeMixVolumes::getInflection (pattern), allStems);

        // One pass through the take: the loop end lies at the file's end, after the project's.
        constexpr int cleanStart = 48000;
        auto* loop = new juce::DynamicObject();
        loop->setProperty (Prop::loopStart, cleanStart);
        loop->setProperty (Prop::loopLength, fileLength - cleanStart);
        loop->setProperty (Prop::loopEnding, 0);

        auto* config = new juce::DynamicObject();
        config->setProperty (Prop::themeVersion, 3);
        config->setProperty ("multistem", "multistem.ogg");
        config->setProperty (Prop::themePatterns, patterns);
        config->setProperty (Prop::themeLoop, loop);
        return folder.getChildFile ("config.json").replaceWithText (juce::JSON::toString (juce::var (config)));
    }

    /** Decodes the whole file through the reader in 4096-frame blocks; returns the seconds. */
    double timeStraightRead (juce::AudioFormatReader& reader)
    {
        juce::AudioBuffer<float> block ((int) reader.numChannels, 4096);
        const auto start = Clock::now();

        for (juce::int64 pos = 0; pos < reader.lengthInSamples; pos += 4096)
            reader.read (&block, 0, 4096, pos, true, true);

        return secondsSince (start);
    }

    void timeDecoders (const juce::File& file)
    {
        juce::OggVorbisAudioFormat ogg;
        std::unique_ptr<juce::AudioFormatReader> oggReader (ogg.createReaderFor (new juce::FileInputStream (file), true));

        if (oggReader != nullptr)
            std::printf ("framework Ogg Vorbis reader: %.3f s for one file (%lld frames, %u channels)\n",
                         timeStraightRead (*oggReader), (long long) oggReader->lengthInSamples, oggReader->numChannels);

        const auto openStart = Clock::now();
        auto ffReader = openFFmpegOggVorbisReader (file);
        const auto openSeconds = secondsSince (openStart);

        if (ffReader != nullptr)
            std::printf ("FFmpeg Ogg Vorbis reader (the multistem path): open %.3f s, straight read %.3f s\n",
                         openSeconds, timeStraightRead (*ffReader));
    }
}

int main (int argc, char* argv[])
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: render_bench FOLDER [--decoders]\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juceInit;
    const juce::File anchor (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));

    if (argc > 2 && juce::String (argv[2]) == "--decoders")
        timeDecoders (anchor.getChildFile ("m16_0.ogg"));

    QVAudioEngine engine;
    const auto library = anchor.getChildFile ("render_bench_library");

    for (int k = 0; k < numThemes; ++k)
    {
        const auto file = anchor.getChildFile ("m16_" + juce::String (k) + ".ogg");
        std::unique_ptr<juce::AudioFormatReader> reader (engine.formatManager->createReaderFor (file));

        if (reader == nullptr || reader->numChannels != 2 * numStems || ! writeTheme (library, k, file, reader->lengthInSamples))
        {
            std::fprintf (stderr, "cannot use %s: run the anchor script on the folder first\n", file.getFullPathName().toRawUTF8());
            return 1;
        }
    }

    engine.libraryPath = library;

    for (int k = 0; k < numThemes; ++k)
    {
        auto* track = new juce::DynamicObject();
        track->setProperty (Prop::themeId, "T" + juce::String (k));
        track->setProperty (Prop::startTime, 0.0);
        track->setProperty (Prop::endTime, projectSeconds);
        juce::var trackVar (track);
        engine.timeline->addTrack (trackVar, &engine);
    }

    const auto output = anchor.getChildFile ("render_bench.wav");
    EndWaiter waiter;
    const auto start = Clock::now();

    if (engine.render (output, true, &waiter) != 0)
    {
        std::fprintf (stderr, "the render was refused\n");
        return 1;
    }

    const auto queuedSeconds = secondsSince (start);
    waiter.wait();
    const auto wall = std::chrono::duration<double> (waiter.endTime - start).count();
    const auto audioSeconds = (double) engine.timeline->timelineLength / 48000.0;

    std::printf ("render: %s, %.1f s of audio, wall %.3f s (%.3f s of it loading the project), %.1fx real time\n",
                 waiter.success ? "complete" : "FAILED", audioSeconds, wall, queuedSeconds, audioSeconds / wall);
    return waiter.success ? 0 : 1;
}
