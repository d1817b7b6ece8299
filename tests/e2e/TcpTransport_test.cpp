#include <gtest/gtest.h>

#include "FrameClient.h"
#include "ThemeFixtures.h"
#include "TransportFixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

// The TCP transport as front ends see it: the real backend on a free port of 127.0.0.1, clients
// on plain sockets writing and reading frames byte for byte.

using qvtest::FrameClient;
using qvtest::TcpBackend;
using qvtest::withoutElapsed;

namespace
{
    constexpr juce::uint32 magic = 0x4C495551;

    /** A library with the theme "One" and a settings file that points at it. */
    class TcpSession : public ::testing::Test
    {
    protected:
        TcpSession()
        {
            EXPECT_TRUE (qvtest::writeOneStemTheme (library.getChildFile ("One"), 44000, 20000, 20000, 4000));
            auto* settings = new juce::DynamicObject();
            settings->setProperty ("libraryPath", library.getFolder().getFullPathName());
            EXPECT_TRUE (settingsFile.replaceWithText (juce::JSON::toString (juce::var (settings))));
        }

        std::unique_ptr<TcpBackend> startBackend (juce::StringArray extraArgs = { "--stay" })
        {
            auto backend = std::make_unique<TcpBackend> (extraArgs, settingsFile);
            EXPECT_TRUE (backend->started);
            return backend;
        }

        qvtest::TempFolder library;
        qvtest::TempFolder settingsFolder;
        juce::File settingsFile = settingsFolder.getChildFile ("AE-Settings.json");
    };

    /** Reads frames until one starts with the prefix; the ones before it are appended to skipped. */
    juce::String readUntil (FrameClient& client, const juce::String& prefix, juce::StringArray* skipped = nullptr,
                            int timeoutMs = 120000)
    {
        for (juce::String payload; client.readFrame (payload, timeoutMs);)
        {
            if (payload.startsWith (prefix))
                return payload;

            if (skipped != nullptr)
                skipped->add (payload);
        }

        ADD_FAILURE() << "no frame starting with " << prefix;
        return {};
    }

    juce::int64 wavLength (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        return reader != nullptr ? reader->lengthInSamples : -1;
    }
}

//==============================================================================
TEST_F (TcpSession, FramesCarryTheMessagesBothWaysByteForByte)
{
    auto backend = startBackend();
    auto client = backend->connect();
    ASSERT_NE (client, nullptr);

    // Multi-byte UTF-8 text is read as such (the length counts bytes, not characters); replies
    // escape what is not ASCII.
    const juce::String request = juce::CharPointer_UTF8 ("{\"command\":\"test\",\"name\":\"Zo\xc3\xab \xe2\x9c\x93\"}");
    ASSERT_TRUE (client->sendFrame (request));

    juce::MemoryBlock frame;
    ASSERT_TRUE (client->readRawFrame (frame));

    const auto* bytes = static_cast<const char*> (frame.getData());
    EXPECT_EQ (std::string (bytes, 4), "QUIL");
    const auto payload = juce::String::fromUTF8 (bytes + 8, (int) frame.getSize() - 8);
    EXPECT_EQ ((size_t) juce::ByteOrder::littleEndianInt (bytes + 4), frame.getSize() - 8);
    EXPECT_EQ (withoutElapsed (payload),
               R"({"command": "test", "name": "Zo\u00eb \u2713", "elapsed": N})");

    EXPECT_TRUE (backend->quit());
}

TEST_F (TcpSession, PayloadsThatAreNoCommandGetTheirErrorReplies)
{
    auto backend = startBackend();
    auto client = backend->connect();
    ASSERT_NE (client, nullptr);

    struct Case { const char* payload; const char* reply; };
    const Case cases[] = {
        { "start",                            R"({"error": "No valid JSON", "origin": "start"})" },
        { "42",                               R"({"error": "No valid JSON", "origin": "42"})" },
        { " \r\n",                            "{\"error\": \"No valid JSON\", \"origin\": \" \\r\\n\"}" },
        { "[1,2]",                            R"(["error", "No JSON object"])" },
        { "{}",                               R"({"error": "Malformed package"})" },
        { R"({"command":"Audition"})",        R"({"command": "Audition", "error": "Command not understood", "elapsed": N})" },
        { R"({"command":"test","n":1}{"command":"test","n":2})", R"({"command": "test", "n": 1, "elapsed": N})" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (withoutElapsed (client->exchange (c.payload)[0]), c.reply) << c.payload;

    // A frame of length 0 carries no message: the next frame answers the request after it.
    ASSERT_TRUE (client->sendBytes (qvtest::makeHeader (magic, 0)));
    EXPECT_EQ (withoutElapsed (client->exchange (R"({"command":"test","after":"empty"})")[0]),
               R"({"command": "test", "after": "empty", "elapsed": N})");

    EXPECT_TRUE (backend->quit());
}

TEST_F (TcpSession, FramesArriveWholeHoweverTheBytesAreSplit)
{
    auto backend = startBackend();
    auto client = backend->connect();
    ASSERT_NE (client, nullptr);

    const auto request = [] (int n, int padding)
    {
        return R"({"command":"test","n":)" + juce::String (n) + R"(,"pad":")" + juce::String::repeatedString ("x", padding) + "\"}";
    };
    const auto reply = [] (int n, int padding)
    {
        return R"({"command": "test", "n": )" + juce::String (n) + R"(, "pad": ")" + juce::String::repeatedString ("x", padding) + R"(", "elapsed": N})";
    };

    // One byte at a time, header included.
    const auto oneFrame = qvtest::makeFrame (request (1, 100));

    for (size_t i = 0; i < oneFrame.getSize(); ++i)
    {
        ASSERT_TRUE (client->sendBytes (static_cast<const char*> (oneFrame.getData()) + i, 1));
        juce::Thread::sleep (1);
    }

    EXPECT_EQ (withoutElapsed (client->readFrameOrFail()), reply (1, 100));

    // Several frames in one write, one of them empty and one spanning many segments.
    juce::MemoryBlock several;
    several.append (qvtest::makeFrame (request (2, 10)).getData(), qvtest::makeFrame (request (2, 10)).getSize());
    several.append (qvtest::makeHeader (magic, 0).getData(), 8);
    several.append (qvtest::makeFrame (request (3, 1 << 20)).getData(), qvtest::makeFrame (request (3, 1 << 20)).getSize());
    several.append (qvtest::makeFrame (request (4, 0)).getData(), qvtest::makeFrame (request (4, 0)).getSize());
    ASSERT_TRUE (client->sendBytes (several));

    EXPECT_EQ (withoutElapsed (client->readFrameOrFail()), reply (2, 10));
    EXPECT_EQ (withoutElapsed (client->readFrameOrFail()), reply (3, 1 << 20));
    EXPECT_EQ (withoutElapsed (client->readFrameOrFail()), reply (4, 0));

    EXPECT_TRUE (backend->quit());
}

// The largest payload a client may send (64 MiB) is read and answered whole.
TEST_F (TcpSession, LargestFrameArrivesWhole)
{
    auto backend = startBackend();
    auto client = backend->connect();
    ASSERT_NE (client, nullptr);

    const juce::String head = R"({"command":"test","pad":")", tail = "\"}";
    const int padding = (64 << 20) - head.length() - tail.length();
    const auto request = head + juce::String::repeatedString ("y", padding) + tail;
    ASSERT_EQ (request.getNumBytesAsUTF8(), (size_t) 64 << 20);
    ASSERT_TRUE (client->sendFrame (request));

    juce::String reply;
    ASSERT_TRUE (client->readFrame (reply, 120000));
    EXPECT_TRUE (withoutElapsed (reply) == R"({"command": "test", "pad": ")" + juce::String::repeatedString ("y", padding) + R"(", "elapsed": N})")
        << "a reply of " << reply.length() << " characters";

    EXPECT_TRUE (backend->quit());
}

//==============================================================================
// A header with another magic number ends that connection; other clients go on.
TEST_F (TcpSession, WrongMagicNumberEndsThatConnectionOnly)
{
    auto backend = startBackend();
    auto bad = backend->connect();
    auto good = backend->connect();
    ASSERT_TRUE (bad != nullptr && good != nullptr);

    auto frame = qvtest::makeHeader (0x4C495552, 2);
    frame.append ("{}", 2);
    ASSERT_TRUE (bad->sendBytes (frame));

    EXPECT_TRUE (bad->waitForClose());
    EXPECT_TRUE (backend->waitForLog ("Frame header with a wrong magic number: closing the connection"));
    EXPECT_TRUE (backend->waitForLog ("Lost connection"));
    EXPECT_EQ (withoutElapsed (good->exchange (R"({"command":"test"})")[0]), R"({"command": "test", "elapsed": N})");

    EXPECT_TRUE (backend->quit());
}

// A header announcing more than 64 MiB is refused before anything is allocated for it: that
// connection closes, the backend's memory stays where it was, and other clients go on.
TEST_F (TcpSession, OversizedFrameClosesThatConnectionWithoutAllocating)
{
    auto backend = startBackend();
    auto good = backend->connect();
    ASSERT_NE (good, nullptr);
    EXPECT_EQ (good->exchange (R"({"command":"test"})").size(), 1);

    const auto residentBefore = backend->getResidentBytes();
    ASSERT_GT (residentBefore, 0);

    const juce::uint32 sizes[] = { (64u << 20) + 1, 0x80000000u, 0xFFFFFFFFu };
    int refused = 0;

    for (const auto size : sizes)
    {
        auto bad = backend->connect();
        ASSERT_NE (bad, nullptr);

        // The header, then some of the payload it announces (the rest never comes).
        auto bytes = qvtest::makeHeader (magic, size);
        bytes.append (juce::String::repeatedString ("z", 1 << 20).toRawUTF8(), 1 << 20);
        bad->sendBytes (bytes);

        EXPECT_TRUE (bad->waitForClose()) << size;
        EXPECT_TRUE (backend->waitForLog ("Frame of " + juce::String ((juce::int64) size) + " bytes refused (at most 67108864): closing the connection"));
        EXPECT_TRUE (backend->waitForLog ("Lost connection", ++refused));
    }

    EXPECT_LT (backend->getResidentBytes() - residentBefore, 16 << 20);
    EXPECT_EQ (withoutElapsed (good->exchange (R"({"command":"test","still":true})")[0]),
               R"({"command": "test", "still": true, "elapsed": N})");

    EXPECT_TRUE (backend->quit());
}


//==============================================================================
// Each client gets the replies to its own requests; every client hears every play state.
TEST_F (TcpSession, EachClientGetsItsRepliesAndEveryoneHearsPlayStates)
{
    auto backend = startBackend();
    auto a = backend->connect();
    auto b = backend->connect();
    ASSERT_TRUE (a != nullptr && b != nullptr);

    const juce::String playing = R"({"callback": "play", "type": "audition", "playing": true})";
    const juce::String stopped = R"({"callback": "play", "type": "audition", "playing": false})";

    const auto fromA = a->exchange (R"({"command":"audition","theme":"One","action":"play"})", 2);
    EXPECT_EQ (fromA[0], playing);
    EXPECT_EQ (withoutElapsed (fromA[1]), R"({"command": "audition", "theme": "One", "action": "play", "loaded": true, "playing": true, "elapsed": N})");
    EXPECT_EQ (b->readFrameOrFail(), playing);

    const auto fromB = b->exchange (R"({"command":"audition","action":"stop"})", 2);
    EXPECT_EQ (fromB[0], stopped);
    EXPECT_EQ (withoutElapsed (fromB[1]), R"({"command": "audition", "action": "stop", "playing": false, "elapsed": N})");
    EXPECT_EQ (a->readFrameOrFail(), stopped);

    // Nothing else waits for either: the next frame each reads answers its own request.
    EXPECT_EQ (withoutElapsed (a->exchange (R"({"command":"test","from":"a"})")[0]), R"({"command": "test", "from": "a", "elapsed": N})");
    EXPECT_EQ (withoutElapsed (b->exchange (R"({"command":"test","from":"b"})")[0]), R"({"command": "test", "from": "b", "elapsed": N})");

    EXPECT_TRUE (backend->quit());
}

TEST_F (TcpSession, RenderCallbacksGoOnlyToTheClientThatAsked)
{
    auto backend = startBackend();
    auto a = backend->connect();
    auto b = backend->connect();
    ASSERT_TRUE (a != nullptr && b != nullptr);

    a->exchange (R"({"command":"timeline","theme":{"themeUuid":"u1","id":"One","startTime":0,"endTime":30}})");
    a->exchange (R"({"command":"timeline","action":"play"})", 2);
    ASSERT_TRUE (a->sendFrame (R"({"command":"timeline","action":"render","outputFile":"render.wav"})"));

    juce::StringArray beforeEnd;
    EXPECT_EQ (readUntil (*a, R"({"callback": "rendering", "type": "success")", &beforeEnd),
               R"({"callback": "rendering", "type": "success", "value": true})");
    EXPECT_TRUE (beforeEnd.joinIntoString ("\n").contains (R"({"command": "timeline", "action": "render")"));
    EXPECT_EQ (wavLength (backend->scratch.getChildFile ("render.wav")), 30 * 48000);

    // B heard the playback start, and its stop that the render caused, and nothing of the render.
    juce::StringArray toB;
    ASSERT_TRUE (b->sendFrame (R"({"command":"test","from":"b"})"));
    readUntil (*b, R"({"command": "test")", &toB);
    ASSERT_EQ (toB.size(), 2) << toB.joinIntoString ("\n");
    EXPECT_TRUE (toB[0].startsWith (R"({"callback": "play", "type": "timeline", "playing": true)")) << toB[0];
    EXPECT_TRUE (toB[1].startsWith (R"({"callback": "play", "type": "timeline", "playing": false)")) << toB[1];

    EXPECT_TRUE (backend->quit());
}

// A client that leaves while its render runs: the render goes on and completes its file; its
// callbacks go nowhere. Without --stay the backend quits once the render has ended.
TEST_F (TcpSession, RenderGoesOnAfterItsClientLeft)
{
    for (const bool stay : { false, true })
    {
        SCOPED_TRACE (stay ? "--stay" : "without --stay");
        auto backend = startBackend (stay ? juce::StringArray { "--stay" } : juce::StringArray());
        auto a = backend->connect();
        ASSERT_NE (a, nullptr);

        // Four overlapping placements: the render lasts well past the next idle check.
        for (int i = 0; i < 4; ++i)
            a->exchange (R"({"command":"timeline","theme":{"id":"One","startTime":0,"endTime":600}})");

        ASSERT_TRUE (a->sendFrame (R"({"command":"timeline","action":"render","outputFile":"long.wav"})"));
        readUntil (*a, R"({"callback": "rendering", "type": "progress")");
        a->close();

        ASSERT_TRUE (backend->waitForLog ("Lost connection"));
        const auto file = backend->scratch.getChildFile ("long.wav");

        if (! stay)
        {
            EXPECT_EQ (backend->process.waitForExit (300000), 0);
            EXPECT_TRUE (backend->getLog().contains ("No client left: quitting once the running render has finished"));
        }
        else
        {
            auto b = backend->connect();
            ASSERT_NE (b, nullptr);
            ASSERT_TRUE (backend->waitForLog ("Time elapsed: ", 1, 300000));
            EXPECT_TRUE (backend->quit());
        }

        EXPECT_EQ (wavLength (file), 600 * 48000);
    }
}

//==============================================================================
TEST_F (TcpSession, QuitIsAnsweredBeforeTheProcessEnds)
{
    auto backend = startBackend();
    auto other = backend->connect();
    auto client = backend->connect();
    ASSERT_TRUE (other != nullptr && client != nullptr);
    EXPECT_EQ (other->exchange (R"({"command":"test"})").size(), 1);

    EXPECT_EQ (withoutElapsed (client->exchange (R"({"command":"quit"})")[0]), R"({"command": "quit", "elapsed": N})");
    EXPECT_TRUE (client->waitForClose());
    EXPECT_TRUE (other->waitForClose());
    EXPECT_EQ (backend->process.waitForExit(), 0);
}

// Without --stay the backend quits once no client is connected (also when none ever came);
// with it, it stays and serves the clients that come later.
TEST_F (TcpSession, IdleBackendQuitsUnlessToldToStay)
{
    {
        SCOPED_TRACE ("no client ever");
        auto backend = startBackend ({});
        EXPECT_EQ (backend->process.waitForExit(), 0);
        EXPECT_TRUE (backend->getLog().contains ("Start listening for 127.0.0.1 on port " + juce::String (backend->port)));
    }

    {
        SCOPED_TRACE ("the last client leaves");
        auto backend = startBackend ({});
        auto client = backend->connect();
        ASSERT_NE (client, nullptr);
        EXPECT_EQ (client->exchange (R"({"command":"test"})").size(), 1);
        client->close();
        EXPECT_EQ (backend->process.waitForExit(), 0);

        const auto log = backend->getLog();
        const int created = log.indexOf ("Create connection object"), connected = log.indexOf ("Got connected"),
                  lost = log.indexOf ("Lost connection");
        EXPECT_TRUE (created >= 0 && created < connected && connected < lost) << log;
    }

    {
        SCOPED_TRACE ("--stay");
        auto backend = startBackend ({ "--stay" });
        auto client = backend->connect();
        ASSERT_NE (client, nullptr);
        client->close();
        ASSERT_TRUE (backend->waitForLog ("Lost connection"));

        juce::Thread::sleep (3 * 500);
        EXPECT_TRUE (backend->process.isRunning());

        auto later = backend->connect();
        ASSERT_NE (later, nullptr);
        EXPECT_EQ (withoutElapsed (later->exchange (R"({"command":"test"})")[0]), R"({"command": "test", "elapsed": N})");
        EXPECT_TRUE (backend->quit());
    }
}

TEST_F (TcpSession, PortInUseEndsWithStatus255)
{
    // Keep a port busy with a listener of the test's own.
    const int busy = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    ASSERT_EQ (::bind (busy, (sockaddr*) &address, sizeof (address)), 0);
    ASSERT_EQ (::listen (busy, 1), 0);
    ASSERT_EQ (::getsockname (busy, (sockaddr*) &address, &length), 0);
    const int port = ntohs (address.sin_port);

    qvtest::TempFolder scratch;
    const auto log = scratch.getChildFile ("backend.log");
    qvtest::ProcessRunner process;
    ASSERT_TRUE (process.start ({ QV_CLI_PATH, "-p", juce::String (port), "-s", settingsFile.getFullPathName(),
                                  "-l", log.getFullPathName() }, scratch.getFolder()));
    process.closeInput();

    EXPECT_EQ (process.readAllOutput(), "");
    EXPECT_EQ (process.waitForExit(), 255);
    EXPECT_TRUE (log.loadFileAsString().contains ("Cannot listen on port " + juce::String (port) + " with address 127.0.0.1"));
    ::close (busy);
}

// Listening beyond the loopback addresses is logged as a warning: every client can then render
// to and read from any path the backend reaches.
TEST_F (TcpSession, ListeningBeyondLoopbackIsWarnedOf)
{
    struct Case { const char* address; bool warned; };

    for (const Case c : { Case { "127.0.0.1", false }, Case { "0.0.0.0", true } })
    {
        auto backend = startBackend ({ "-n", c.address });
        EXPECT_EQ (backend->process.waitForExit(), 0) << c.address;

        const auto log = backend->getLog();
        EXPECT_TRUE (log.contains ("Start listening for " + juce::String (c.address) + " on port " + juce::String (backend->port))) << log;
        EXPECT_EQ (log.contains ("Warning: listening on " + juce::String (c.address) + ", not on a loopback address"), c.warned) << log;
    }
}

//==============================================================================
// A client that sends but never reads: its replies pile up until the backend drops it, while
// every other client is served throughout.
TEST_F (TcpSession, ClientThatDoesNotReadIsDroppedAndOthersGoOn)
{
    auto backend = startBackend();
    auto silent = backend->connect();
    auto other = backend->connect();
    ASSERT_TRUE (silent != nullptr && other != nullptr);

    // 80 requests of 1 MiB each, echoed back: more than the 64 MiB a client may leave unread.
    std::thread flood ([&silent]
    {
        const auto frame = qvtest::makeFrame (R"({"command":"test","pad":")" + juce::String::repeatedString ("p", 1 << 20) + "\"}");

        for (int i = 0; i < 80; ++i)
            if (! silent->sendBytes (frame))
                break;
    });

    EXPECT_EQ (withoutElapsed (other->exchange (R"({"command":"test","during":true})")[0]), R"({"command": "test", "during": true, "elapsed": N})");
    EXPECT_TRUE (backend->waitForLog ("Client does not read its messages", 1, 60000));
    flood.join();
    EXPECT_TRUE (silent->waitForClose (30000));
    EXPECT_EQ (withoutElapsed (other->exchange (R"({"command":"test","after":true})")[0]), R"({"command": "test", "after": true, "elapsed": N})");

    EXPECT_TRUE (backend->quit());
}

// 20 clients send 50 requests each at the same time: every client gets exactly its own replies,
// in its order, and the backend is still there afterwards.
TEST_F (TcpSession, BurstOfClientsEachGetsItsOwnReplies)
{
    constexpr int numClients = 20, requestsPerClient = 50;
    auto backend = startBackend();

    std::vector<std::unique_ptr<FrameClient>> clients;

    for (int c = 0; c < numClients; ++c)
    {
        clients.push_back (backend->connect());
        ASSERT_NE (clients.back(), nullptr);
    }

    std::vector<juce::StringArray> received (numClients);
    std::vector<std::thread> threads;

    for (int c = 0; c < numClients; ++c)
    {
        threads.emplace_back ([c, &clients, &received]
        {
            for (int r = 0; r < requestsPerClient; ++r)
                clients[(size_t) c]->sendFrame (R"({"command":"test","client":)" + juce::String (c) + R"(,"request":)" + juce::String (r) + "}");

            for (juce::String payload; received[(size_t) c].size() < requestsPerClient && clients[(size_t) c]->readFrame (payload, 60000);)
                received[(size_t) c].add (withoutElapsed (payload));
        });
    }

    for (auto& t : threads)
        t.join();

    for (int c = 0; c < numClients; ++c)
    {
        ASSERT_EQ (received[(size_t) c].size(), requestsPerClient) << "client " << c;

        for (int r = 0; r < requestsPerClient; ++r)
            EXPECT_EQ (received[(size_t) c][r], R"({"command": "test", "client": )" + juce::String (c) + R"(, "request": )" + juce::String (r) + R"(, "elapsed": N})");
    }

    EXPECT_TRUE (backend->quit());
}
