#include <gtest/gtest.h>

#include "BackendSession.h"
#include "JackServer.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"
#include "TransportFixtures.h"

#include <cmath>

namespace
{
    constexpr int rate = 48000;
    constexpr int period = 256;
    constexpr double lowTone = 500.0, highTone = 1500.0;
    constexpr int window = 480;   // 10 ms: whole cycles of both tones

    /** Level of one frequency in samples [start, start + window), by correlation with a sine
        and a cosine (a single-bin Fourier transform): the sine's amplitude. */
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

    /** First window start at or after from where the predicate holds, or -1. */
    template <typename Predicate>
    int findWindow (const std::vector<float>& samples, int from, int to, Predicate predicate)
    {
        for (int i = from; i + window <= to; i += window / 4)
            if (predicate (i))
                return i;

        return -1;
    }

    /** True when the samples [start, start + window) are one pure sine of the frequency: each
        sample follows from the two before it as a sine's do. Another stem sounding, a gap or a
        jump breaks it. */
    bool isPureTone (const std::vector<float>& samples, int start, double frequency)
    {
        const double twoCos = 2.0 * std::cos (juce::MathConstants<double>::twoPi * frequency / rate);

        for (int i = start + 2; i < start + window; ++i)
            if (std::abs (samples[(size_t) i] - (twoCos * samples[(size_t) i - 1] - samples[(size_t) i - 2])) > 1.0e-3)
                return false;

        return true;
    }

    /** Checks that the windows of [from, to) hold the one stem's tone alone, at its level (0.25).
        A loaded machine may drop a server cycle now and then (the recorder then misses a period
        and the tone jumps, or the chain plays silence for a block rather than wait): a few
        windows may be broken so, nine in ten must be clean. The other stem sounding breaks
        every window it is in. */
    void expectOnlyStem (const std::vector<float>& samples, int from, int to, double heard)
    {
        int windows = 0, clean = 0;

        for (int i = from; i + window <= to; i += window, ++windows)
            if (isPureTone (samples, i, heard) && std::abs (levelAt (samples, i, heard) - 0.25) < 0.01)
                ++clean;

        ASSERT_GT (windows, 0);
        EXPECT_GE (clean, windows * 9 / 10) << "only " << clean << " of " << windows << " windows are " << heard << " Hz alone";
    }

    bool isSilent (const std::vector<float>& samples, int from, int to)
    {
        for (int i = from; i < to; ++i)
            if (std::abs (samples[(size_t) i]) > 1.0e-4f)
                return false;

        return true;
    }
}

// The real backend plays an audition into a private JACK server, driven over standard input. The
// theme's inflection template puts the 500 Hz stem in pattern "AAA" and the 1500 Hz stem in
// "CAA": the audition must sound the first alone, an inflection to A = 2 must swap them within a
// few device blocks, and "stop" must silence the ports.
TEST (AuditionOnJack, InflectionsSelectTheStemsHeardAndStopSilences)
{
    if (! qvtest::JackServer::isAvailable())
        GTEST_SKIP() << "jackd is not installed";

    qvtest::JackServer server (rate, period);
    juce::String error;
    ASSERT_TRUE (server.start (error)) << error.toStdString();

    qvtest::TempFolder library;
    ASSERT_TRUE (qvtest::writeToneTheme (library.getChildFile ("Tones"), { lowTone, highTone }, 6.0,
                                         R"({"AAA": [0], "CAA": [1]})"));

    // The server's name reaches the backend through the environment JackServer::start set.
    qvtest::TempFolder settingsFolder;
    const auto settingsFile = settingsFolder.getChildFile ("AE-Settings.json");
    ASSERT_TRUE (settingsFile.replaceWithText ("{\"libraryPath\": \"" + library.getFolder().getFullPathName()
                                               + "\", \"deviceSetup\": {\"audioType\": \"JACK\"}}"));

    qvtest::BackendSession backend ({}, settingsFile);
    ASSERT_TRUE (backend.started);

    juce::var settings;
    ASSERT_TRUE (juce::JSON::parse (backend.exchange (R"({"command":"settings"})", 1)[0], settings).wasOk());
    ASSERT_EQ (settings["selectedTypeName"].toString(), "JACK");
    ASSERT_EQ ((double) settings["sampleRate"], (double) rate);

    qvtest::JackRecorder recorder (server.getName(), 2, 6 * rate);
    ASSERT_TRUE (recorder.isOpen());
    ASSERT_EQ (recorder.connectFrom ("QuilvarnCLI"), 2);
    recorder.startRecording();
    juce::Thread::sleep (300);

    const int playAt = recorder.getRecordedCount();
    const auto play = backend.exchange (R"({"command":"audition","theme":"Tones","action":"play"})", 2);
    EXPECT_EQ (play[0], R"({"callback": "play", "type": "audition", "playing": true})");
    EXPECT_TRUE (play[1].contains (R"("loaded": true, "playing": true)")) << play[1];
    juce::Thread::sleep (1500);

    const int inflectAt = recorder.getRecordedCount();
    EXPECT_EQ (qvtest::withoutElapsed (backend.exchange (R"({"command":"inflection","inflection":{"A":2}})", 1)[0]),
               R"({"command": "inflection", "inflection": {"A": 2}, "elapsed": N})");
    juce::Thread::sleep (1500);

    const int stopAt = recorder.getRecordedCount();
    const auto stop = backend.exchange (R"({"command":"audition","action":"stop"})", 2);
    EXPECT_EQ (stop[0], R"({"callback": "play", "type": "audition", "playing": false})");

    ASSERT_EQ (recorder.waitUntilFull (20000), 6 * rate);
    EXPECT_TRUE (backend.quit());

    for (int channel = 0; channel < 2; ++channel)
    {
        const auto& samples = recorder.getChannel (channel);
        SCOPED_TRACE ("channel " + std::to_string (channel));

        EXPECT_TRUE (isSilent (samples, 0, playAt)) << "sound before the audition started";

        // Sound starts after the request; then only the low stem plays.
        const int onset = findWindow (samples, playAt, inflectAt, [&] (int i) { return levelAt (samples, i, lowTone) > 0.1; });
        ASSERT_GE (onset, 0) << "the audition was not heard";

        expectOnlyStem (samples, onset + window, inflectAt, lowTone);

        // The inflection swaps the stems within a few blocks.
        const int swapped = findWindow (samples, inflectAt, stopAt, [&] (int i)
        {
            return levelAt (samples, i, highTone) > 0.2 && levelAt (samples, i, lowTone) < 0.01;
        });

        ASSERT_GE (swapped, 0) << "the inflection did not change the mix";
        EXPECT_LT (swapped - inflectAt, 8 * period) << "the mix changed " << swapped - inflectAt << " samples after the request";

        expectOnlyStem (samples, swapped + window, stopAt, highTone);

        // "stop" silences the ports.
        const int silentFrom = findWindow (samples, stopAt, 6 * rate, [&] (int i) { return isSilent (samples, i, i + window); });
        ASSERT_GE (silentFrom, 0) << "still sounding after stop";
        EXPECT_LT (silentFrom - stopAt, 8 * period);
        EXPECT_TRUE (isSilent (samples, silentFrom, 6 * rate)) << "sound after the audition stopped";
    }
}
