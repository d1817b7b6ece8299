#pragma once

#include "CliExecutor.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

class QVConnectionServer;

/**
    One TCP client. Every message travels in a frame, the same in both directions: the magic
    number 0x4C495551 ("QUIL" in wire order) and the payload's length, both unsigned 32-bit
    little-endian, then the payload, one JSON value as UTF-8 text. A frame of length 0 carries
    no message.

    Threads:
    - A reading thread of its own assembles frames, however the bytes are split into segments,
      and posts each payload to the message thread, where the shared transport core parses and
      runs it. Commands of every client therefore run on the message thread, one after another.
      A header with another magic number, or announcing more than maxPayloadBytes, ends the
      connection without the payload being allocated. The reading thread stops reading while
      maxUndeliveredBytes of payload wait for the message thread, so a client that sends faster
      than its commands run is held back by TCP instead of filling memory.
    - sendReturnMessage (any thread) writes what the socket takes at once when nothing is
      waiting before it, and queues the rest; a sending thread of its own writes the queue to the
      socket. Whatever the client does, no thread of the engine, the MIDI input, a render or the
      message thread ever waits on the socket. A client that leaves
      maxSendBacklogBytes unwritten behind the frame being written is dropped.
    - connectionMade, connectionLost and messageReceived are delivered on the message thread,
      and never to a deleted connection.
*/
class QVConnection : public CommunicationInterface
{
public:
    static constexpr juce::uint32 magicNumber = 0x4C495551;
    static constexpr size_t headerSize = 8;
    /** The largest payload a client may send: 64 MiB. */
    static constexpr juce::uint32 maxPayloadBytes = 64u * 1024 * 1024;
    /** Payload bytes read but not yet run, past which reading pauses. */
    static constexpr size_t maxUndeliveredBytes = 64u * 1024 * 1024;
    /** Frames queued and not yet written, past which the client is taken for one that does not
        read and is dropped. The frame being written does not count, so one large reply never
        drops a client that reads. */
    static constexpr size_t maxSendBacklogBytes = 64u * 1024 * 1024;

    /** Takes the accepted socket (connected, not null; owned from now on) and puts the executor on the
        engine's listener list, last thing. Reading and sending start with start(). The engine
        and the server (which may be null) must outlive the connection. Any thread (the server's
        accepting thread). */
    QVConnection (QVAudioEngineV4::QVAudioEngine* engine, QVConnectionServer* ownerServer,
                  std::unique_ptr<juce::StreamingSocket> socket);

    /** Takes the executor off the engine first, then stops both threads and closes the socket.
        Any thread but the connection's own; in the backend the message thread. */
    ~QVConnection() override;

    /** Starts the reading and sending threads and posts connectionMade. Once. Any thread. */
    void start();

    /** Stops both threads and shuts the socket down. Frames already queued get up to
        flushTimeoutMs to go out first (a reply to "quit" must reach its client); nothing is
        queued after this call. Idempotent. Any thread but the connection's own. */
    void disconnect (int flushTimeoutMs = 0);

    // Notifications, message thread.
    /** Logs "Got connected". */
    void connectionMade();
    /** Logs "Lost connection" and tells the server, which removes the connection later. */
    void connectionLost();
    /** Runs one frame's payload through the transport core. */
    void messageReceived (const juce::MemoryBlock& payload);

    /** Sends the message as one frame without waiting (what the socket does not take at once
        is queued); ignored once the connection is closed. Any thread. */
    void sendReturnMessage (juce::var message) override;

    /** A frame carrying the payload: header, then the payload's bytes. Any thread. */
    static juce::MemoryBlock makeFrame (const void* payload, size_t size);

    /** Why reading a frame stopped. */
    enum class ReadResult { frame, emptyFrame, closed, wrongMagic, tooLarge };

    /** Fills the whole buffer, or returns false when the bytes have ended. */
    using ByteReader = std::function<bool (void* destination, size_t size)>;

    /** Reads one frame through readExactly: checks the header, then reads the payload into
        payload, growing it with the bytes that arrived rather than with the size the header
        announces. announcedSize is set once the header has been read. Any thread. */
    static ReadResult readFrame (const ByteReader& readExactly, juce::MemoryBlock& payload,
                                 juce::uint32& announcedSize);

private:
    class ReadingThread;
    class SendingThread;
    class Gate;
    class Notification;

    // Reading thread.
    bool readExactly (void* destination, size_t size);
    bool waitForDeliveryRoom();
    void runReading();
    void post (int kind, juce::MemoryBlock payload = {});

    // Sending thread.
    void runSending();
    bool writeAll (const void* data, size_t size);
    /** Writes what the socket takes without blocking; returns the bytes written. Under sendLock. */
    size_t writeWithoutWaiting (const juce::MemoryBlock& frame);

    /** Wakes both threads out of any socket call; the descriptor stays open until the
        destructor. Any thread. */
    void shutdownSocket();

    QVConnectionServer* ownerServer;
    std::unique_ptr<juce::StreamingSocket> socket;
    const int socketHandle;

    std::shared_ptr<Gate> gate;
    std::unique_ptr<ReadingThread> readingThread;
    std::unique_ptr<SendingThread> sendingThread;

    /** Payload bytes posted to the message thread and not yet run. */
    std::atomic<size_t> undeliveredBytes { 0 };

    juce::CriticalSection sendLock;
    std::deque<juce::MemoryBlock> sendQueue;   // under sendLock
    size_t queuedBytes = 0;                    // under sendLock
    bool acceptingFrames = true;               // under sendLock
    bool writing = false;                      // under sendLock: the sending thread writes a frame

    std::atomic<bool> started { false }, disconnected { false };

    JUCE_DECLARE_NON_COPYABLE (QVConnection)
};

/**
    The TCP server: listens on an address and port, makes a QVConnection for every client it
    accepts, removes the connections that were lost, and, unless told to stay, asks the
    application to quit when none is left (once no render is running).

    Threads: construction, beginWaitingForSocket, stop, the destructor and the idle check
    (every 500 ms) run on the message thread; clients are accepted on a thread of the server's
    own, which creates their connections. The list of connections is guarded by its lock.
*/
class QVConnectionServer : private juce::Thread,
                           private juce::Timer
{
public:
    static constexpr int idleCheckIntervalMs = 500;
    /** How long the queued frames of every client together may take to go out at shutdown. */
    static constexpr int shutdownFlushTimeoutMs = 2000;

    /** Starts the idle check at once. The engine must outlive the server. Message thread. */
    QVConnectionServer (QVAudioEngineV4::QVAudioEngine* engine, bool stay);

    /** Stops listening, then disconnects every connection (letting queued frames out) and
        deletes it. Message thread. */
    ~QVConnectionServer() override;

    /** Listens on the address (all interfaces for an empty text or "0.0.0.0") and port, and
        starts accepting clients. False when the socket cannot be opened. Message thread. */
    bool beginWaitingForSocket (int port, const juce::String& address);

    /** Stops accepting clients and closes the listening socket. Message thread. */
    void stop();

    /** The port listened on, or -1. Any thread. */
    int getBoundPort() const;

    /** Connections created and not yet removed. Any thread. */
    int getNumConnections() const;

    /** True for addresses only this machine reaches: 127.0.0.0/8 written as four numbers. An
        empty address or 0.0.0.0 means every interface. */
    static bool isLoopbackAddress (const juce::String& address);

    /** Called by a connection, on the message thread, when it was lost: it is removed at the
        next idle check. */
    void connectionLost (QVConnection* connection);

private:
    /** Accepts clients until stopped. Accepting thread. */
    void run() override;
    /** Logs "Create connection object", creates the connection, lists it and starts it.
        Accepting thread. */
    void createConnectionObject (std::unique_ptr<juce::StreamingSocket> clientSocket);
    /** Removes the lost connections, then quits if none is left and the server may not stay.
        Message thread. */
    void timerCallback() override;

    QVAudioEngineV4::QVAudioEngine* engine;
    mutable juce::CriticalSection connectionsLock;
    juce::OwnedArray<QVConnection> connections;       // under connectionsLock
    juce::Array<QVConnection*> lostConnections;        // message thread
    const bool stay;
    bool waitingForRendersLogged = false;             // message thread
    juce::StreamingSocket listener;

    JUCE_DECLARE_NON_COPYABLE (QVConnectionServer)
};
