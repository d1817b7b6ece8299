/*
 * Speaks the backend's length-prefixed TCP framing from a test, and runs the backend to speak it
 * with. makeHeader and makeFrame build frames byte by byte. FrameClient sends them over a blocking
 * socket and reads into its own buffer through fill(), from which readRawFrame cuts one whole
 * frame at a time, so the bytes of a later frame stay buffered for the next read. TcpBackend
 * starts the backend on a port from findFreePort, hands out clients once its log shows it took
 * each one, and ends it with a quit command.
 */
#include "FrameClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest
{

namespace
{
    constexpr juce::uint32 frameMagic = 0x4C495551;

    sockaddr_in loopback (int port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        return address;
    }
}

int findFreePort()
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    auto address = loopback (0);
    socklen_t length = sizeof (address);
    int port = -1;

    // Binding to port 0 lets the system pick a free port, which getsockname then reports; the
    // socket is closed again so the backend can bind that port, and -1 means no port was found.
    if (::bind (fd, (sockaddr*) &address, sizeof (address)) == 0
         && ::getsockname (fd, (sockaddr*) &address, &length) == 0)
        port = ntohs (address.sin_port);

    ::close (fd);
    return port;
}

juce::MemoryBlock makeHeader (juce::uint32 magic, juce::uint32 length)
{
    juce::uint8 bytes[8];

    for (int i = 0; i < 4; ++i)
    {
        // Byte i holds bits 8i to 8i+7, least significant first: a length of 300 gives the bytes
        // 2C 01 00 00.
        bytes[i] = (juce::uint8) (magic >> (8 * i));
        bytes[4 + i] = (juce::uint8) (length >> (8 * i));
    }

    return { bytes, sizeof (bytes) };
}

juce::MemoryBlock makeFrame (const juce::String& payload)
{
    auto frame = makeHeader (frameMagic, (juce::uint32) payload.getNumBytesAsUTF8());
    frame.append (payload.toRawUTF8(), payload.getNumBytesAsUTF8());
    return frame;
}

//==============================================================================
FrameClient::~FrameClient()
{
    close();
}

bool FrameClient::connect (int port, int timeoutMs)
{
    close();
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        // A socket whose connect failed is closed, and a fresh one is made on each try, every 10
        // ms until the deadline.
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        const auto address = loopback (port);

        if (::connect (fd, (const sockaddr*) &address, sizeof (address)) == 0)
        {
            // Disabling Nagle's algorithm sends each small frame at once instead of holding it
            // back to join later writes.
            const int one = 1;
            ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
            return true;
        }

        close();

        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;

        juce::Thread::sleep (10);
    }
}

void FrameClient::close()
{
    if (fd >= 0)
        ::close (fd);

    fd = -1;
    // Clearing the buffer and the end flag lets the same client connect again without bytes or
    // state from the last connection.
    buffered.reset();
    ended = false;
}

bool FrameClient::sendBytes (const void* data, size_t size)
{
    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process; partial writes advance the pointer and loop.
        const auto written = ::send (fd, bytes, size, MSG_NOSIGNAL);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return false;

        bytes += written;
        size -= (size_t) written;
    }

    return true;
}

bool FrameClient::fill (size_t size, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (buffered.getSize() < size)
    {
        const auto now = juce::Time::getMillisecondCounter();

        if (ended || fd < 0 || now >= deadline)
            return false;

        pollfd pfd { fd, POLLIN, 0 };

        // A poll that times out or is interrupted goes round again, and the deadline check above
        // ends the loop.
        if (::poll (&pfd, 1, (int) (deadline - now)) <= 0)
            continue;

        char chunk[65536];
        const auto received = ::recv (fd, chunk, sizeof (chunk), 0);

        if (received < 0 && errno == EINTR)
            continue;

        // Zero bytes means the peer closed, and any other error is treated the same way; bytes
        // already buffered are kept.
        if (received <= 0)
            ended = true;
        else
            buffered.append (chunk, (size_t) received);
    }

    return true;
}

bool FrameClient::readRawFrame (juce::MemoryBlock& frame, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    if (! fill (8, timeoutMs))
        return false;

    const auto* bytes = static_cast<const juce::uint8*> (buffered.getData());

    if (juce::ByteOrder::littleEndianInt (bytes) != frameMagic)
    {
        ADD_FAILURE() << "a frame header without the magic number";
        return false;
    }

    const size_t size = 8 + (size_t) juce::ByteOrder::littleEndianInt (bytes + 4);

    // Both fills share one deadline, so header and body together wait at most timeoutMs. Nothing
    // leaves the buffer until the whole frame is there, so a time-out leaves a partial frame in
    // place. A length of 17 needs 25 buffered bytes.
    if (! fill (size, (int) juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounter()))))
        return false;

    frame = juce::MemoryBlock (buffered.getData(), size);
    buffered.removeSection (0, size);
    return true;
}

bool FrameClient::readFrame (juce::String& payload, int timeoutMs)
{
    juce::MemoryBlock frame;

    if (! readRawFrame (frame, timeoutMs))
        return false;

    payload = juce::String::fromUTF8 (static_cast<const char*> (frame.getData()) + 8, (int) frame.getSize() - 8);
    return true;
}

juce::String FrameClient::readFrameOrFail (int timeoutMs)
{
    juce::String payload;

    if (! readFrame (payload, timeoutMs))
        ADD_FAILURE() << "no frame from the backend within " << timeoutMs << " ms";

    return payload;
}

juce::StringArray FrameClient::exchange (const juce::String& payload, int count)
{
    juce::StringArray payloads;

    if (! sendFrame (payload))
    {
        ADD_FAILURE() << "could not send " << payload;
        return payloads;
    }

    // Each missing frame adds an empty entry, so after a successful send the result always holds
    // count entries.
    for (int i = 0; i < count; ++i)
        payloads.add (readFrameOrFail());

    return payloads;
}

bool FrameClient::waitForClose (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! ended && juce::Time::getMillisecondCounter() < deadline)
    {
        // Buffered bytes are thrown away on each pass, and the socket is read in 50 ms slices
        // until it ends or the time runs out.
        buffered.reset();
        fill (1, 50);
    }

    return ended;
}

//==============================================================================
TcpBackend::TcpBackend (juce::StringArray extraArgs, juce::File settings)
    : settingsFile (settings != juce::File() ? settings : scratch.getChildFile ("AE-Settings.json")),
      logFile (scratch.getChildFile ("backend.log")),
      port (findFreePort())
{
    // settingsFile can fall back to a file in scratch because scratch is declared before it and so
    // is constructed first. started stays false when no port was found or the process did not
    // start.
    juce::StringArray args { QV_CLI_PATH, "-p", juce::String (port), "-s", settingsFile.getFullPathName(),
                             "-l", logFile.getFullPathName() };
    args.addArray (extraArgs);
    started = port > 0 && process.start (args, scratch.getFolder());
}

std::unique_ptr<FrameClient> TcpBackend::connect()
{
    auto client = std::make_unique<FrameClient>();

    if (! client->connect (port))
    {
        ADD_FAILURE() << "could not connect to the backend on port " << port;
        return nullptr;
    }

    // The kernel completes a connection before the backend accepts it: wait until the backend
    // has made its connection object, so that the client hears every callback from now on.
    if (! waitForLog ("Got connected", ++connections))
        ADD_FAILURE() << "the backend did not take connection " << connections;

    return client;
}

juce::String TcpBackend::getLog() const
{
    return logFile.loadFileAsString();
}

bool TcpBackend::waitForLog (const juce::String& text, int count, int timeoutMs) const
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        const auto log = getLog();
        int found = 0;

        // Each search resumes one character past the last match; the whole log is reread and
        // counted afresh every 20 ms.
        for (int at = log.indexOf (text); at >= 0; at = log.indexOf (at + 1, text))
            ++found;

        if (found >= count)
            return true;

        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;

        juce::Thread::sleep (20);
    }
}

bool TcpBackend::quit()
{
    auto client = connect();

    // quit() uses a new client of its own, which also raises the connection count that connect()
    // waits for.
    if (client == nullptr || ! client->sendFrame ("{\"command\":\"quit\"}"))
        return false;

    // Quitting stops what plays: its play-state callbacks come first.
    for (juce::String payload; client->readFrame (payload);)
        if (payload.startsWith ("{\"command\": \"quit\""))
            return process.waitForExit (10000) == 0;

    return false;
}

juce::int64 TcpBackend::getResidentBytes() const
{
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/" + juce::String (process.getPid()) + "/status").loadFileAsString());

    for (const auto& line : lines)
        if (line.startsWith ("VmRSS:"))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() * 1024;

    return 0;
}

} // namespace qvtest
