#include "QVConnection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

#ifndef MSG_NOSIGNAL
 #define MSG_NOSIGNAL 0   // Apple: SO_NOSIGPIPE is set on the socket instead
#endif

namespace
{
    /** What a delivered payload counts against maxUndeliveredBytes besides its bytes: the
        message that carries it to the message thread. */
    constexpr size_t deliveryOverheadBytes = 256;

    /** Payload bytes read per socket call, and the first allocation of a payload: memory grows
        with the bytes that arrived, not with the size a header announces. */
    constexpr size_t readChunkBytes = 65536;

    /** Long enough for a thread woken by a shut-down socket to finish; never reached in practice. */
    constexpr int threadStopTimeoutMs = 4000;

    enum NotificationKind { made, lost, message };
}

//==============================================================================
/** The connection as the messages posted to the message thread see it: null once the
    connection is being deleted, so a late message reaches nothing. */
class QVConnection::Gate
{
public:
    explicit Gate (QVConnection& c) : owner (&c) {}

    /** Any thread; waits for a notification in progress. */
    void close()
    {
        const juce::ScopedLock sl (lock);
        owner = nullptr;
    }

    /** Calls fn with the connection unless it is gone; holds the lock meanwhile. */
    template <typename Fn>
    void ifOpen (Fn&& fn)
    {
        const juce::ScopedLock sl (lock);

        if (owner != nullptr)
            fn (*owner);
    }

private:
    juce::CriticalSection lock;
    QVConnection* owner;
};

class QVConnection::ReadingThread : public juce::Thread
{
public:
    explicit ReadingThread (QVConnection& c) : juce::Thread ("TCP Connection"), owner (c) {}
    void run() override { owner.runReading(); }

private:
    QVConnection& owner;
};

class QVConnection::SendingThread : public juce::Thread
{
public:
    explicit SendingThread (QVConnection& c) : juce::Thread ("TCP Sender"), owner (c) {}
    void run() override { owner.runSending(); }

private:
    QVConnection& owner;
};

/** One notification on its way to the message thread. */
class QVConnection::Notification : public juce::MessageManager::MessageBase
{
public:
    Notification (std::shared_ptr<Gate> g, int k, juce::MemoryBlock p)
        : gate (std::move (g)), kind (k), payload (std::move (p)) {}

    void messageCallback() override
    {
        gate->ifOpen ([this] (QVConnection& connection)
        {
            switch (kind)
            {
                case made:  connection.connectionMade(); break;
                case lost:  connection.connectionLost(); break;
                default:
                    connection.undeliveredBytes -= payload.getSize() + deliveryOverheadBytes;
                    connection.readingThread->notify();
                    connection.messageReceived (payload);
                    break;
            }
        });
    }

private:
    std::shared_ptr<Gate> gate;
    int kind;
    juce::MemoryBlock payload;
};

//==============================================================================
QVConnection::QVConnection (QVAudioEngineV4::QVAudioEngine* e, QVConnectionServer* server,
                            std::unique_ptr<juce::StreamingSocket> s)
    : CommunicationInterface (e),
      ownerServer (server),
      socket (std::move (s)),
      socketHandle (socket != nullptr ? socket->getRawSocketHandle() : -1),
      gate (std::make_shared<Gate> (*this)),
      readingThread (std::make_unique<ReadingThread> (*this)),
      sendingThread (std::make_unique<SendingThread> (*this))
{
   #ifdef SO_NOSIGPIPE
    const int one = 1;
    ::setsockopt (socketHandle, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof (one));
   #endif

    attachToEngine();
}

QVConnection::~QVConnection()
{
    detachFromEngine();
    gate->close();
    disconnect();
    // The socket is closed by its destructor, after both threads have ended: no thread can
    // use its descriptor after it was closed and perhaps given to another file.
}

void QVConnection::start()
{
    if (socket == nullptr || started.exchange (true) || disconnected)
        return;

    post (made);
    readingThread->startThread();
    sendingThread->startThread();
}

void QVConnection::disconnect (int flushTimeoutMs)
{
    if (disconnected.exchange (true))
        return;

    {
        const juce::ScopedLock sl (sendLock);
        acceptingFrames = false;
    }

    readingThread->signalThreadShouldExit();
    readingThread->notify();

    // The sending thread ends once the queue is empty: give it the time to write what is queued.
    sendingThread->signalThreadShouldExit();
    sendingThread->notify();

    if (flushTimeoutMs > 0)
        sendingThread->waitForThreadToExit (flushTimeoutMs);

    shutdownSocket();
    readingThread->stopThread (threadStopTimeoutMs);
    sendingThread->stopThread (threadStopTimeoutMs);
}

void QVConnection::shutdownSocket()
{
    if (socketHandle >= 0)
        ::shutdown (socketHandle, SHUT_RDWR);
}

//==============================================================================
void QVConnection::connectionMade()
{
    juce::Logger::writeToLog ("Got connected");
}

void QVConnection::connectionLost()
{
    juce::Logger::writeToLog ("Lost connection");

    if (ownerServer != nullptr)
        ownerServer->connectionLost (this);
}

void QVConnection::messageReceived (const juce::MemoryBlock& payload)
{
    handleIncomingMessage (payload.getData(), payload.getSize());
}

void QVConnection::post (int kind, juce::MemoryBlock payload)
{
    (new Notification (gate, kind, std::move (payload)))->post();
}

//==============================================================================
juce::MemoryBlock QVConnection::makeFrame (const void* payload, size_t size)
{
    juce::MemoryBlock frame (headerSize + size);
    auto* bytes = static_cast<juce::uint8*> (frame.getData());

    const juce::uint32 header[2] = { juce::ByteOrder::swapIfBigEndian (magicNumber),
                                     juce::ByteOrder::swapIfBigEndian ((juce::uint32) size) };
    std::memcpy (bytes, header, headerSize);

    if (size > 0)
        std::memcpy (bytes + headerSize, payload, size);

    return frame;
}

void QVConnection::sendReturnMessage (juce::var message)
{
    const auto text = toWireText (message);
    auto frame = makeFrame (text.toRawUTF8(), text.getNumBytesAsUTF8());

    std::deque<juce::MemoryBlock> dropped;   // freed outside the lock
    size_t backlog = 0;
    bool queued = false;

    {
        const juce::ScopedLock sl (sendLock);

        if (! acceptingFrames)
            return;

        if (queuedBytes < maxSendBacklogBytes)
        {
            // With nothing queued or being written, as much as the socket takes at once goes
            // out now, saving the sending thread's wake-up; that never waits.
            const auto written = (sendQueue.empty() && ! writing) ? writeWithoutWaiting (frame) : 0;

            if (written < frame.getSize())
            {
                if (written > 0)
                    frame.removeSection (0, written);

                queuedBytes += frame.getSize();
                sendQueue.push_back (std::move (frame));
                queued = true;
            }
        }
        else
        {
            // The client has not read for a long while: drop it rather than hold more for it.
            backlog = queuedBytes;
            acceptingFrames = false;
            dropped.swap (sendQueue);
            queuedBytes = 0;
        }
    }

    if (queued)
        sendingThread->notify();

    if (backlog == 0)
        return;

    juce::Logger::writeToLog ("Client does not read its messages (" + juce::String ((juce::int64) backlog)
                              + " bytes waiting): closing the connection");
    shutdownSocket();
}

//==============================================================================
void QVConnection::runSending()
{
    for (;;)
    {
        juce::MemoryBlock frame;

        {
            const juce::ScopedLock sl (sendLock);

            if (! sendQueue.empty())
            {
                frame = std::move (sendQueue.front());
                sendQueue.pop_front();
                queuedBytes -= frame.getSize();
                writing = true;
            }
        }

        if (frame.isEmpty())
        {
            if (sendingThread->threadShouldExit())
                return;

            sendingThread->wait (500);
            continue;
        }

        const bool written = writeAll (frame.getData(), frame.getSize());
        const juce::ScopedLock sl (sendLock);
        writing = false;

        if (! written)
        {
            // The client is gone: the reading thread sees it too and reports the loss.
            acceptingFrames = false;
            sendQueue.clear();
            queuedBytes = 0;
            shutdownSocket();
            return;
        }
    }
}

size_t QVConnection::writeWithoutWaiting (const juce::MemoryBlock& frame)
{
    const auto written = ::send (socketHandle, frame.getData(), frame.getSize(), MSG_DONTWAIT | MSG_NOSIGNAL);

    // Nothing written (a full socket, or an error the sending thread will meet and report).
    return written > 0 ? (size_t) written : 0;
}

bool QVConnection::writeAll (const void* data, size_t size)
{
    // Written on the socket's descriptor rather than with StreamingSocket::write, which makes a
    // single send call and lets a client that vanished raise SIGPIPE, ending the process.
    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto written = ::send (socketHandle, bytes, size, MSG_NOSIGNAL);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return false;

        bytes += written;
        size -= (size_t) written;
    }

    return true;
}

//==============================================================================
void QVConnection::runReading()
{
    for (;;)
    {
        if (! waitForDeliveryRoom())
            return;

        juce::MemoryBlock payload;
        juce::uint32 announcedSize = 0;
        const auto result = readFrame ([this] (void* destination, size_t size) { return readExactly (destination, size); },
                                       payload, announcedSize);

        if (result == ReadResult::frame)
        {
            undeliveredBytes += payload.getSize() + deliveryOverheadBytes;
            post (message, std::move (payload));
            continue;
        }

        if (result == ReadResult::emptyFrame)
            continue;

        if (result == ReadResult::wrongMagic)
            juce::Logger::writeToLog ("Frame header with a wrong magic number: closing the connection");
        else if (result == ReadResult::tooLarge)
            juce::Logger::writeToLog ("Frame of " + juce::String ((juce::int64) announcedSize) + " bytes refused (at most "
                                      + juce::String ((juce::int64) maxPayloadBytes) + "): closing the connection");

        break;
    }

    shutdownSocket();

    // A connection ended on purpose (disconnect) is not reported as lost.
    if (! readingThread->threadShouldExit())
        post (lost);
}

bool QVConnection::waitForDeliveryRoom()
{
    while (undeliveredBytes.load() >= maxUndeliveredBytes)
    {
        if (readingThread->threadShouldExit())
            return false;

        readingThread->wait (100);
    }

    return ! readingThread->threadShouldExit();
}

QVConnection::ReadResult QVConnection::readFrame (const ByteReader& readExactly, juce::MemoryBlock& payload,
                                                  juce::uint32& announcedSize)
{
    juce::uint8 header[headerSize];

    if (! readExactly (header, headerSize))
        return ReadResult::closed;

    if (juce::ByteOrder::littleEndianInt (header) != magicNumber)
        return ReadResult::wrongMagic;

    announcedSize = juce::ByteOrder::littleEndianInt (header + 4);

    // Refused before anything is allocated for it.
    if (announcedSize > maxPayloadBytes)
        return ReadResult::tooLarge;

    if (announcedSize == 0)
        return ReadResult::emptyFrame;

    // The buffer grows with what arrived (doubling), so a header alone costs little.
    const size_t size = announcedSize;
    size_t received = 0;

    while (received < size)
    {
        const auto chunk = juce::jmin (size - received, readChunkBytes);

        if (payload.getSize() < received + chunk)
            payload.setSize (juce::jmin (size, juce::jmax (received + chunk, payload.getSize() * 2)));

        if (! readExactly (static_cast<char*> (payload.getData()) + received, chunk))
            return ReadResult::closed;

        received += chunk;
    }

    return ReadResult::frame;
}

bool QVConnection::readExactly (void* destination, size_t size)
{
    // A blocking read that returns once all the bytes arrived, however they were split; it
    // returns early only when the client is gone or the socket was shut down.
    if (readingThread->threadShouldExit())
        return false;

    return socket->read (destination, (int) size, true) == (int) size;
}

//==============================================================================
QVConnectionServer::QVConnectionServer (QVAudioEngineV4::QVAudioEngine* e, bool shouldStay)
    : juce::Thread ("TCP Server"),
      engine (e),
      stay (shouldStay)
{
    startTimer (idleCheckIntervalMs);
}

QVConnectionServer::~QVConnectionServer()
{
    stop();
    stopTimer();

    juce::OwnedArray<QVConnection> remaining;

    {
        const juce::ScopedLock sl (connectionsLock);
        remaining.swapWith (connections);
    }

    // Every client gets the frames queued for it (the reply to "quit" among them), within one
    // shared time limit.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) shutdownFlushTimeoutMs;

    for (auto* connection : remaining)
        connection->disconnect (juce::jmax (1, (int) (deadline - juce::Time::getMillisecondCounter())));

    lostConnections.clear();
    remaining.clear (true);
}

bool QVConnectionServer::beginWaitingForSocket (int port, const juce::String& address)
{
    stop();

    if (port < 0 || port > 65535 || ! listener.createListener (port, address))
        return false;

    const int handle = listener.getRawSocketHandle();

    // A backlog of 128; and accepting never blocks, so the accepting thread can be stopped.
    ::listen (handle, 128);
    ::fcntl (handle, F_SETFL, ::fcntl (handle, F_GETFL, 0) | O_NONBLOCK);

    startThread();
    return true;
}

void QVConnectionServer::stop()
{
    signalThreadShouldExit();
    stopThread (threadStopTimeoutMs);
    listener.close();
}

int QVConnectionServer::getBoundPort() const
{
    return listener.getBoundPort();
}

int QVConnectionServer::getNumConnections() const
{
    const juce::ScopedLock sl (connectionsLock);
    return connections.size();
}

bool QVConnectionServer::isLoopbackAddress (const juce::String& address)
{
    const auto parts = juce::StringArray::fromTokens (address, ".", {});

    if (parts.size() != 4)
        return false;

    for (const auto& part : parts)
        if (part.isEmpty() || part.length() > 3 || ! part.containsOnly ("0123456789") || part.getIntValue() > 255)
            return false;

    return parts[0].getIntValue() == 127;
}

void QVConnectionServer::run()
{
    while (! threadShouldExit())
    {
        const int ready = listener.waitUntilReady (true, 100);

        if (ready < 0)
            wait (100);

        if (ready <= 0)
            continue;

        std::unique_ptr<juce::StreamingSocket> clientSocket (listener.waitForNextConnection());

        if (clientSocket != nullptr && ! threadShouldExit())
            createConnectionObject (std::move (clientSocket));
    }
}

void QVConnectionServer::createConnectionObject (std::unique_ptr<juce::StreamingSocket> clientSocket)
{
    juce::Logger::writeToLog ("Create connection object");

    auto* connection = new QVConnection (engine, this, std::move (clientSocket));

    {
        const juce::ScopedLock sl (connectionsLock);
        connections.add (connection);
    }

    // Listed before it starts, so that its loss always finds it in the list.
    connection->start();
}

void QVConnectionServer::connectionLost (QVConnection* connection)
{
    lostConnections.addIfNotAlreadyThere (connection);
}

void QVConnectionServer::timerCallback()
{
    while (! lostConnections.isEmpty())
    {
        auto* lostOne = lostConnections.removeAndReturn (0);
        std::unique_ptr<QVConnection> removed;

        {
            const juce::ScopedLock sl (connectionsLock);
            const int index = connections.indexOf (lostOne);

            if (index >= 0)
                removed.reset (connections.removeAndReturn (index));
        }

        // Deleted outside the lock: deleting joins the connection's threads.
        removed.reset();
    }

    if (stay || getNumConnections() > 0)
    {
        waitingForRendersLogged = false;
        return;
    }

    // A render a client asked for goes on after the client left: its file is completed first.
    if (engine != nullptr && engine->renderPool.getNumJobs() > 0)
    {
        if (! waitingForRendersLogged)
            juce::Logger::writeToLog ("No client left: quitting once the running render has finished");

        waitingForRendersLogged = true;
        return;
    }

    if (juce::JUCEApplicationBase::getInstance() != nullptr)
        juce::JUCEApplicationBase::quit();
}
