// Round trips of a small command through the two transports of the real backend (QuilvarnCLI),
// from writing the request to reading its whole reply.
//
// TcpRoundTrip: one client on 127.0.0.1, 10 000 requests one after another; the counters give
//   the median (p50_us) and the 99th percentile (p99_us) in microseconds.
// StdinRoundTrip: the same over standard input and output, for comparison.
// TcpConcurrentClients: 20 clients at once, each sending its next request as soon as its
//   previous reply arrived (1000 each); requests_per_s counts replies per second of wall time.
// The command is {"command":"test","name":"bench","seq":n}: no theme by that name, so it answers
// at once, and the reply must carry its "seq" back.
// Run on a quiet machine (check `uptime`): other processes share the two cores.

#include "BackendSession.h"
#include "FrameClient.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

namespace
{
    constexpr int roundTrips = 10000;
    constexpr int warmUp = 200;
    constexpr int numClients = 20;
    constexpr int requestsPerClient = 1000;

    juce::String request (int seq)
    {
        return "{\"command\":\"test\",\"name\":\"bench\",\"seq\":" + juce::String (seq) + "}";
    }

    bool answers (const juce::String& reply, int seq)
    {
        return reply.contains ("\"seq\": " + juce::String (seq) + ",");
    }

    /** Times count round trips of exchange (seq -> reply) and reports the median and the 99th
        percentile; false with an error on a wrong reply. */
    template <typename Exchange>
    void measure (benchmark::State& state, Exchange&& exchange)
    {
        for (int i = 0; i < warmUp; ++i)
            if (! answers (exchange (-1 - i), -1 - i))
                return state.SkipWithError ("no reply during warm-up");

        std::vector<double> micros;
        micros.reserve (roundTrips);
        int seq = 0;

        for (auto _ : state)
        {
            const auto start = juce::Time::getHighResolutionTicks();
            const auto reply = exchange (seq);
            const auto seconds = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start);

            if (! answers (reply, seq))
                return state.SkipWithError (("not the reply to request " + juce::String (seq) + ": " + reply).toRawUTF8());

            state.SetIterationTime (seconds);
            micros.push_back (seconds * 1.0e6);
            ++seq;
        }

        std::sort (micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
}

static void TcpRoundTrip (benchmark::State& state)
{
    qvtest::TcpBackend backend;
    auto client = backend.connect();

    if (client == nullptr)
        return state.SkipWithError ("no connection");

    measure (state, [&client] (int seq)
    {
        juce::String reply;
        client->sendFrame (request (seq));
        client->readFrame (reply, 10000);
        return reply;
    });

    backend.quit();
}

static void StdinRoundTrip (benchmark::State& state)
{
    qvtest::BackendSession backend;

    measure (state, [&backend] (int seq)
    {
        juce::String reply;
        backend.send (request (seq));
        backend.process.readLine (reply, 10000);
        return reply;
    });

    backend.quit();
}

static void TcpConcurrentClients (benchmark::State& state)
{
    qvtest::TcpBackend backend;
    std::vector<std::unique_ptr<qvtest::FrameClient>> clients;

    for (int c = 0; c < numClients; ++c)
        if ((clients.emplace_back (backend.connect())) == nullptr)
            return state.SkipWithError ("no connection");

    for (auto _ : state)
    {
        std::atomic<int> wrong { 0 };
        std::vector<std::thread> threads;
        const auto start = juce::Time::getHighResolutionTicks();

        for (auto& client : clients)
        {
            threads.emplace_back ([&client, &wrong]
            {
                for (int seq = 0; seq < requestsPerClient; ++seq)
                {
                    juce::String reply;

                    if (! client->sendFrame (request (seq)) || ! client->readFrame (reply, 10000) || ! answers (reply, seq))
                        ++wrong;
                }
            });
        }

        for (auto& t : threads)
            t.join();

        const auto seconds = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start);

        if (wrong > 0)
            return state.SkipWithError ("wrong or missing replies");

        state.SetIterationTime (seconds);
        state.counters["requests_per_s"] = numClients * requestsPerClient / seconds;
    }

    backend.quit();
}

BENCHMARK (TcpRoundTrip)->UseManualTime()->Iterations (roundTrips)->Unit (benchmark::kMicrosecond);
BENCHMARK (StdinRoundTrip)->UseManualTime()->Iterations (roundTrips)->Unit (benchmark::kMicrosecond);
BENCHMARK (TcpConcurrentClients)->UseManualTime()->Iterations (1)->Repetitions (5)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
