#include <gtest/gtest.h>

#include "QVConnection.h"
#include "engine/AudioEngine.h"

#include "TestSupport.h"
#include "ThemeFixtures.h"
#include "TransportFixtures.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/socket.h>

using namespace QVAudioEngineV4;

namespace
{
    /** A connection of the backend and the client's end of its socket, over 127.0.0.1. */
    struct Pair
    {
        std::unique_ptr<QVConnection> connection;
        std::unique_ptr<juce::StreamingSocket> client;
    };

    class LoopbackListener
    {
    public:
        LoopbackListener() { listener.createListener (0, "127.0.0.1"); }

        /** Connects a client and makes the backend's connection for it, started. */
        Pair connect (QVAudioEngine& engine)
        {
            Pair pair;
            pair.client = std::make_unique<juce::StreamingSocket>();

            if (pair.client->connect ("127.0.0.1", listener.getBoundPort(), 5000))
            {
                std::unique_ptr<juce::StreamingSocket> accepted (listener.waitForNextConnection());
                pair.connection = std::make_unique<QVConnection> (&engine, nullptr, std::move (accepted));
                pair.connection->start();
            }

            return pair;
        }

    private:
        juce::StreamingSocket listener;
    };

    /** Reads the frames a client receives, on a thread of its own, and keeps their payloads. */
    class FrameReader
    {
    public:
        explicit FrameReader (juce::StreamingSocket& s) : socket (s), thread ([this] { run(); }) {}
        /** Shuts the socket down (which ends the reading) and waits for the thread. */
        ~FrameReader()
        {
            ::shutdown (socket.getRawSocketHandle(), SHUT_RDWR);
            thread.join();
        }

        bool waitFor (const juce::String& text, int timeoutMs = 120000)
        {
            for (int waited = 0; waited < timeoutMs; waited += 10)
            {
                {
                    const std::lock_guard<std::mutex> lg (mutex);

                    for (const auto& payload : payloads)
                        if (payload.contains (text))
                            return true;
                }

                juce::Thread::sleep (10);
            }

            return false;
        }

        juce::StringArray getPayloads() { const std::lock_guard<std::mutex> lg (mutex); return payloads; }

    private:
        void run()
        {
            for (;;)
            {
                juce::uint8 header[8];

                if (socket.read (header, 8, true) != 8)
                    return;

                const auto size = (int) juce::ByteOrder::littleEndianInt (header + 4);
                juce::MemoryBlock payload ((size_t) size);

                if (juce::ByteOrder::littleEndianInt (header) != QVConnection::magicNumber
                     || socket.read (payload.getData(), size, true) != size)
                    return;

                const std::lock_guard<std::mutex> lg (mutex);
                payloads.add (payload.toString());
            }
        }

        juce::StreamingSocket& socket;
        std::mutex mutex;
        juce::StringArray payloads;
        std::thread thread;
    };
}

// Connections are created on one thread (as the accepting thread does) and deleted on another
// (as the message thread does) while the MIDI and command threads notify the engine's listeners
// and a render reports to a connection that goes away mid-render. No listener may be called
// after its connection is gone, no notifying thread may wait on a client (none of the transient
// clients reads a byte), the render must complete its file, and a client that reads gets every
// callback whole.
TEST (TcpConnections, ComeAndGoWhileTheEngineNotifies)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder library, output;
    ASSERT_TRUE (qvtest::writeOneStemTheme (library.getChildFile ("One"), 44000, 20000, 20000, 4000));

    QVAudioEngine engine;
    engine.libraryPath = library.getFolder();
    LoopbackListener listener;

    qvtest::CapturingTransport commands (&engine);
    // Long enough to be running when its connection goes.
    for (int i = 0; i < 2; ++i)
        commands.run (R"({"command":"timeline","theme":{"id":"One","startTime":0,"endTime":300}})");

    auto permanent = listener.connect (engine);
    ASSERT_NE (permanent.connection, nullptr);
    FrameReader permanentReader (*permanent.client);

    auto renderer = listener.connect (engine);
    ASSERT_NE (renderer.connection, nullptr);
    auto rendererReader = std::make_unique<FrameReader> (*renderer.client);

    std::atomic<bool> done { false };
    std::atomic<int> notifications { 0 };

    auto notifier = [&] (bool audition)
    {
        while (! done)
        {
            engine.listenerList.call ([audition] (AudioEngineListener& l) { l.playStateChanged (true, audition); });
            engine.listenerList.call ([] (AudioEngineListener& l) { l.auxSliderChanged (1, 0.5f); });
            notifications += 2;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    };

    std::thread midiThread (notifier, true), commandThread (notifier, false);

    // The render reports to one connection, which goes away once the render has made progress.
    const auto file = output.getChildFile ("render.wav");
    ASSERT_EQ (engine.render (file, true, renderer.connection->executor.get()), 0);
    ASSERT_TRUE (rendererReader->waitFor ("\"rendering\""));

    std::mutex handOverLock;
    std::deque<Pair> handOver;
    std::atomic<bool> acceptingDone { false };

    std::thread accepting ([&]
    {
        for (int round = 0; round < 200; ++round)
        {
            auto pair = listener.connect (engine);
            EXPECT_NE (pair.connection, nullptr);

            if (pair.connection == nullptr)
                break;

            const std::lock_guard<std::mutex> lg (handOverLock);
            handOver.push_back (std::move (pair));
        }

        acceptingDone = true;
    });

    std::thread deleting ([&]
    {
        bool rendererDeleted = false;

        for (;;)
        {
            Pair pair;

            {
                const std::lock_guard<std::mutex> lg (handOverLock);

                if (! handOver.empty())
                {
                    pair = std::move (handOver.front());
                    handOver.pop_front();
                }
            }

            if (! rendererDeleted)
            {
                EXPECT_GT (engine.renderPool.getNumJobs(), 0) << "the render ended before its connection went";
                rendererReader.reset();
                renderer.connection.reset();
                rendererDeleted = true;
            }

            if (pair.connection == nullptr)
            {
                if (acceptingDone)
                    return;

                std::this_thread::yield();
                continue;
            }

            juce::Thread::sleep (1);
            pair.connection.reset();
        }
    });

    accepting.join();
    deleting.join();

    // The render goes on without its client and completes its file.
    for (int waited = 0; engine.renderPool.getNumJobs() > 0; waited += 20)
    {
        ASSERT_LT (waited, 300000) << "the render did not end";
        juce::Thread::sleep (20);
    }

    done = true;
    midiThread.join();
    commandThread.join();

    EXPECT_EQ (engine.listenerList.size(), 2) << "the permanent connection and the command transport";
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 300 * 48000);

    // The reading client got callbacks, each one whole.
    ASSERT_TRUE (permanentReader.waitFor ("\"aux\""));
    permanent.connection.reset();

    const auto payloads = permanentReader.getPayloads();
    EXPECT_GT (payloads.size(), 0);
    EXPECT_GT (notifications.load(), 0);

    for (const auto& payload : payloads)
    {
        juce::var parsed;
        ASSERT_TRUE (juce::JSON::parse (payload, parsed).wasOk() && parsed.hasProperty ("callback")) << payload;
    }
}
