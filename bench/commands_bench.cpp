// Latencies of the commands a front end drives the backend with, measured on the real backend
// (QuilvarnCLI over standard input) playing into a private JACK server on the dummy driver
// (48000 Hz, 256-sample periods).
//
// AuditionToSound: from an "audition" request (theme loaded by the request, cue delay 0) to the
//   first non-silent sample on the server's ports, for an 8-stem version-3 Ogg theme.
// InflectionToMix: from an "inflection" request moving A from 0 to 2 during the audition to the
//   point where the stems it brings in reach half their level on the ports.
// Both are counted in samples of the server's clock: the request is stamped with the number of
//   samples recorded when it is written, so they are exact to one period (5.3 ms).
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

    double levelAt (const std::vector<float>& samples, int start, double frequency)
    {
        double re = 0.0, im = 0.0;

        for (int i = 0; i < window; ++i)
        {
            const double phase = juce::MathConstants<double>::twoPi * frequency * i / rate;
            re += samples[(size_t) (start + i)] * std::cos (phase);
            im += samples[(size_t) (start + i)] * std::sin (phase);
        }

        return 2.0 * std::sqrt (re * re + im * im) / window;
    }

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

        /** Sends the request and reads lines up to its reply. */
        juce::String request (const juce::String& json)
        {
            backend->send (json);

            for (auto line = backend->readLine (60000); line.isNotEmpty(); line = backend->readLine (60000))
                if (line.startsWith ("{\"command\"") || line.startsWith ("{\"automs\""))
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
        rig.request (R"({"command":"audition","theme":"Eight","action":"play"})");

        const auto& left = rig.recorder->getChannel (0);
        const int sound = rig.waitFor (at, 1, 1, [&] (int i) { return std::abs (left[(size_t) i]) > 1.0e-4f; });

        if (sound < 0)
            return state.SkipWithError ("no sound after the audition request");

        state.SetIterationTime ((double) (sound - at) / rate);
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
        rig.request (R"({"command":"inflection","inflection":{"A":2}})");

        // The window whose level of stem 4 passes half its own: the change reaches its middle.
        const auto& left = rig.recorder->getChannel (0);
        const int changed = rig.waitFor (at, window / 10, window, [&] (int i) { return levelAt (left, i, stemTones[4]) > 0.125; });

        if (changed < 0)
            return state.SkipWithError ("the mix did not change");

        state.SetIterationTime ((double) (changed + window / 2 - at) / rate);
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
    int flip = 0;

    for (auto _ : state)
    {
        juce::String text (requests[state.range (0)]);

        if (state.range (0) == 1 && (flip++ % 2) != 0)
            text = text.replace ("251", "250").replace ("271", "270");

        const auto start = juce::Time::getHighResolutionTicks();

        if (rig.request (text).isEmpty())
            return state.SkipWithError ("no reply");

        state.SetIterationTime (juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start));
    }
}

BENCHMARK (AuditionToSound)->UseManualTime()->Iterations (1)->Repetitions (20)->ReportAggregatesOnly (true)->Unit (benchmark::kMillisecond);
BENCHMARK (InflectionToMix)->UseManualTime()->Iterations (1)->Repetitions (20)->ReportAggregatesOnly (true)->Unit (benchmark::kMillisecond);
BENCHMARK (TimelineRoundTrip)->DenseRange (0, 2)->UseManualTime()->Iterations (1)->Repetitions (20)->ReportAggregatesOnly (true)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
