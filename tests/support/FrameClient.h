#pragma once

#include "ProcessRunner.h"
#include "TestSupport.h"

#include <memory>

namespace qvtest
{

/** A TCP port on 127.0.0.1 that was free a moment ago: the system's choice for port 0. */
int findFreePort();

/** The payload in a frame of the backend's TCP transport: the magic number and the payload's
    length (both 32-bit little-endian), then the payload. */
juce::MemoryBlock makeFrame (const juce::String& payload);
/** A header alone, with any magic number and length. */
juce::MemoryBlock makeHeader (juce::uint32 magic, juce::uint32 length);

/**
    A client of the backend's TCP transport on plain sockets, so that a test controls every
    byte it writes and sees every byte it reads. Reads never block longer than their time-out.
*/
class FrameClient
{
public:
    FrameClient() = default;
    ~FrameClient();

    /** Connects to 127.0.0.1:port, retrying until the time-out (the backend may still be
        starting). */
    bool connect (int port, int timeoutMs = 15000);

    bool sendBytes (const void* data, size_t size);
    bool sendBytes (const juce::MemoryBlock& block) { return sendBytes (block.getData(), block.getSize()); }
    bool sendFrame (const juce::String& payload) { return sendBytes (makeFrame (payload)); }

    /** The next whole frame as it came, header included; false when none came in time, the
        connection ended or the header was not the backend's. */
    bool readRawFrame (juce::MemoryBlock& frame, int timeoutMs = 20000);
    /** The next frame's payload as text; false as above. */
    bool readFrame (juce::String& payload, int timeoutMs = 20000);
    /** The next frame's payload, or an empty text and a test failure. */
    juce::String readFrameOrFail (int timeoutMs = 20000);
    /** Sends the payload and returns the next count payloads. */
    juce::StringArray exchange (const juce::String& payload, int count = 1);

    /** True when the backend ends the connection within the time-out; what still arrives before
        the end is skipped. */
    bool waitForClose (int timeoutMs = 10000);

    void close();

private:
    /** Reads until at least size bytes are buffered; false on time-out or end. */
    bool fill (size_t size, int timeoutMs);

    int fd = -1;
    juce::MemoryBlock buffered;
    bool ended = false;
};

/**
    The real backend (QuilvarnCLI) serving TCP on a free port, in a scratch folder of its own,
    with "-s" naming a settings file and its log in a file ("-l"), so that a test reads the log
    while the backend runs.
*/
struct TcpBackend
{
    /** Starts the backend with "-p" a free port, the extra arguments, "-s" the settings file
        (one in the scratch folder when none is given) and "-l" a log file. */
    explicit TcpBackend (juce::StringArray extraArgs = { "--stay" }, juce::File settingsFile = {});

    /** A new client connected to the backend once the backend has taken it (its connection
        object listens to the engine), or null and a test failure. */
    std::unique_ptr<FrameClient> connect();

    /** The log so far. */
    juce::String getLog() const;
    /** Waits until the log holds the text count times; false on time-out. */
    bool waitForLog (const juce::String& text, int count = 1, int timeoutMs = 15000) const;

    /** Sends {"command":"quit"} on a new client, reads its reply and waits for the exit; true
        for status 0. */
    bool quit();

    /** The resident memory of the backend's process, in bytes (0 if it cannot be read). */
    juce::int64 getResidentBytes() const;

    TempFolder scratch;
    juce::File settingsFile;
    juce::File logFile;
    int port = 0;
    int connections = 0;
    ProcessRunner process;
    bool started = false;
};

} // namespace qvtest
