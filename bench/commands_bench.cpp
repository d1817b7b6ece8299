// Latencies of the commands a front end drives the backend with, measured on the real backend
// (QuilvarnCLI over standard input) playing into a private JACK server on the dummy driver
// (48000 Hz, 256-sample periods).
//
// AuditionToSound: from an "audition" request (theme loaded by the request, cue delay 0) to the
//   first non-silent sample on the server's ports, for an 8-stem version-3 Ogg theme.
// InflectionToMix: from an "inflection" request moving A from 0 to 2 during the audition to the
//   first sample on the ports where the mix changes (the stems it swaps then ramp over a block).
// Both are wall-clock times from just before the request is written to the moment the server's
//   cycle that carries that sample began (plus the sample's place in the cycle): when it is on
//   the ports.
// TimelineRoundTrip: wall time from writing a "timeline" request to reading its reply, with a
//   project of 100 placements of the same theme (stopped): a state query, an update of one
//   placement's times, and a project dump.
// Each figure is one measurement per repetition; the median of 20 is the figure to quote.
// Run on a quiet machine (check `uptime`): the latencies include loading and decoding the theme.

#include "BackendSession.h"
#include "JackServer.h"
#include "ThemeFixtures.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
    constexpr int rate = 48000;
    constexpr int period = 256;
    constexpr int window = 480;   // 10 ms: whole cycles of every stem's tone
    const std::vector<double> stemTones { 200, 300, 400, 500, 600, 700, 800, 900 };

    /** The server, the theme library, the backend and a recorder on its ports, made once. */
    struct Rig
    {
        static Rig& get()
        {
            static Rig rig;
            return rig;
        }

        Rig()
        {
            if (! qvtest::JackServer::isAvailable() || ! server.start (error))
            {
                error = "no JACK server: " + error;
                return;
            }

            // Stems 0-3 sound at A = 0, stems 4-7 at A = 2.
            if (! qvtest::writeToneTheme (library.getChildFile ("Eight"), stemTones, 20.0,
                                          R"({"AAA": [0, 1, 2, 3], "CAA": [4, 5, 6, 7]})", "ogg"))
            {
                error = "the theme could not be written";
                return;
            }

            settingsFile.replaceWithText ("{\"libraryPath\": \"" + library.getFolder().getFullPathName()
                                          + "\", \"deviceSetup\": {\"audioType\": \"JACK\"}}");
            backend = std::make_unique<qvtest::BackendSession> (juce::StringArray(), settingsFile);
            request (R"({"command":"settings"})");

            recorder = std::make_unique<qvtest::JackRecorder> (server.getName(), 2, 10 * rate);

            if (! recorder->isOpen() || recorder->connectFrom ("QuilvarnCLI") != 2)
                error = "the recorder could not connect to the backend";
        }

        ~Rig()
        {
            if (backend != nullptr)
                backend->quit();
        }

        /** Sends the request and reads lines up to its reply (past any callbacks). */
        juce::String request (const juce::String& json)
        {
            backend->send (json);

            for (auto line = backend->readLine (120000); line.isNotEmpty(); line = backend->readLine (120000))
                if (! line.startsWith ("{\"callback\""))
                    return line;

            return {};
        }

        /** Records from now; returns the sample the recording stands at (0). */
        int startRecording()
        {
            recorder->startRecording();
            juce::Thread::sleep (50);
            return recorder->getRecordedCount();
        }

        /** Seconds from the time stamp to the moment the recorded sample was on the ports. */
        double secondsFrom (juce::int64 ticks, int sample) const
        {
            return juce::Time::highResolutionTicksToSeconds (recorder->getTicksOfSample (sample) - ticks);
        }

        /** The first sample at or after from that passes the test, waiting for the recording. */
        template <typename Predicate>
        int waitFor (int from, int step, int span, Predicate predicate)
        {
            const auto deadline = juce::Time::getMillisecondCounter() + 20000;

            for (int i = from; juce::Time::getMillisecondCounter() < deadline;)
            {
                if (i + span > recorder->getRecordedCount())
                {
                    juce::Thread::sleep (1);
                    continue;
                }

                if (predicate (i))
                    return i;

                i += step;

                if (i + span > 10 * rate)
                    break;
            }

            return -1;
        }

        juce::String error;
        qvtest::JackServer server { rate, period };
        qvtest::TempFolder library, settingsFolder;
        juce::File settingsFile = settingsFolder.getChildFile ("AE-Settings.json");
        std::unique_ptr<qvtest::BackendSession> backend;
        std::unique_ptr<qvtest::JackRecorder> recorder;
    };
}

static void AuditionToSound (benchmark::State& state)
{
    auto& rig = Rig::get();

    if (rig.error.isNotEmpty())
        return state.SkipWithError (rig.error.toRawUTF8());

    for (auto _ : state)
    {
        rig.request (R"({"command":"audition","action":"unload"})");
        juce::Thread::sleep (100);
        const int at = rig.startRecording();
        const auto sent = juce::Time::getHighResolutionTicks();
        rig.request (R"({"command":"audition","theme":"Eight","action":"play"})");

        const auto& left = rig.recorder->getChannel (0);
        const int sound = rig.waitFor (at, 1, 1, [&] (int i) { return std::abs (left[(size_t) i]) > 1.0e-4f; });

        if (sound < 0)
            return state.SkipWithError ("no sound after the audition request");

        state.SetIterationTime (rig.secondsFrom (sent, sound));
    }
}

static void InflectionToMix (benchmark::State& state)
{
    auto& rig = Rig::get();

    if (rig.error.isNotEmpty())
        return state.SkipWithError (rig.error.toRawUTF8());

    rig.request (R"({"command":"audition","theme":"Eight","action":"play"})");

    for (auto _ : state)
    {
        rig.request (R"({"command":"inflection","inflection":{"A":0}})");
        juce::Thread::sleep (200);
        const int at = rig.startRecording();
        const auto sent = juce::Time::getHighResolutionTicks();
        rig.request (R"({"command":"inflection","inflection":{"A":2}})");

        // Every stem's tone is a multiple of 100 Hz, so an unchanged mix repeats every 480
        // samples: the change starts at the first sample that differs from the one a cycle
        // earlier by more than the codec's noise. The new volumes ramp in over one block.
        const auto& left = rig.recorder->getChannel (0);
        const int changed = rig.waitFor (juce::jmax (at, window), 1, 1, [&] (int i)
        {
            return std::abs (left[(size_t) i] - left[(size_t) (i - window)]) > 0.02f;
        });

        if (changed < 0)
            return state.SkipWithError ("the mix did not change");

        // What the codec leaves of the repetition before the request: must stay below the
        // threshold, or the change found is noise.
        float noise = 0.0f;

        for (int i = window; i < at; ++i)
            noise = juce::jmax (noise, std::abs (left[(size_t) i] - left[(size_t) (i - window)]));

        state.counters["noise_before"] = benchmark::Counter (noise, benchmark::Counter::kAvgIterations);
        state.SetIterationTime (rig.secondsFrom (sent, changed));
    }

    rig.request (R"({"command":"audition","action":"unload"})");
}

static void TimelineRoundTrip (benchmark::State& state)
{
    auto& rig = Rig::get();

    if (rig.error.isNotEmpty())
        return state.SkipWithError (rig.error.toRawUTF8());

    static const bool loaded = [&rig]
    {
        juce::String themes;

        for (int i = 0; i < 100; ++i)
            themes << (i > 0 ? "," : "") << R"({"themeUuid":"p)" << i << R"(","id":"Eight","startTime":)" << i * 5
                   << R"(,"endTime":)" << i * 5 + 20 << "}";

        rig.request (R"({"command":"timeline","clear":true})");
        return rig.request (R"({"themes":[)" + themes + R"(],"automs":{}})").isNotEmpty();
    }();

    if (! loaded)
        return state.SkipWithError ("the project did not load");

    static const char* const requests[] = {
        R"({"command":"timeline"})",
        R"({"command":"timeline","theme":{"themeUuid":"p50","id":"Eight","startTime":251,"endTime":271}})",
        R"({"command":"timeline","action":"dumpProject"})",
    };

    static const char* const labels[] = { "state query", "placement update", "project dump" };
    state.SetLabel (labels[state.range (0)]);

    // Counts across repetitions, so that each request's tag is new.
    static int flip = 0;

    for (auto _ : state)
    {
        // A tag that the reply must carry back (the dump answers with the project instead).
        const auto tag = "\"tag\": " + juce::String (flip);
        juce::String text (requests[state.range (0)]);
        text = text.dropLastCharacters (1) + ",\"tag\":" + juce::String (flip) + "}";

        if (state.range (0) == 1 && (flip % 2) != 0)
            text = text.replace ("251", "250").replace ("271", "270");

        ++flip;
        const auto start = juce::Time::getHighResolutionTicks();
        const auto reply = rig.request (text);
        const auto end = juce::Time::getHighResolutionTicks();

        if (state.range (0) == 2 ? ! reply.startsWith ("{\"automs\"") : ! reply.contains (tag))
            return state.SkipWithError (("not the reply to " + text + ": " + reply.substring (0, 200)).toRawUTF8());

        state.SetIterationTime (juce::Time::highResolutionTicksToSeconds (end - start));
        state.counters["reply_bytes"] = reply.getNumBytesAsUTF8();
    }
}

BENCHMARK (AuditionToSound)->UseManualTime()->Iterations (1)->Repetitions (20)->ReportAggregatesOnly (true)->Unit (benchmark::kMillisecond);
BENCHMARK (InflectionToMix)->UseManualTime()->Iterations (1)->Repetitions (20)->ReportAggregatesOnly (true)->Unit (benchmark::kMillisecond);
BENCHMARK (TimelineRoundTrip)->DenseRange (0, 2)->UseManualTime()->Iterations (1)->Repetitions (20)->ReportAggregatesOnly (true)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
