#pragma once

#include "common/QVJuce.h"

namespace QVAudioEngineV4 { class QVAudioEngine; }
class CliExecutor;

/**
    The transport core shared by every transport to one client (standard input, a TCP
    connection): it owns the client's executor, turns each incoming message (a line, a frame)
    into JSON and runs it, answers text that is no JSON, and says how a message is written.
    A derived transport only moves bytes: it hands each message it receives to
    handleIncomingMessage and writes what sendReturnMessage is given.
*/
class CommunicationInterface
{
public:
    /** Creates the executor. The engine, which may be null in tests of the transport alone, must
        outlive this object. */
    explicit CommunicationInterface (QVAudioEngineV4::QVAudioEngine* engine);
    virtual ~CommunicationInterface();

    /** Puts the executor on the engine's listener list. Every transport calls this last thing in
        its constructor: a callback arriving earlier would reach a half-built object. */
    void attachToEngine();

    /** Takes the executor off the engine's listener list and off every render job; waits for a
        callback in progress.
        Every transport calls this first thing in its destructor: once the derived part is
        gone, a callback arriving through the executor would reach a half-destroyed object. */
    void detachFromEngine();

    /** Writes one message to the client, whole, as one line or frame. Any thread: the transport
        serialises its writers. */
    virtual void sendReturnMessage (juce::var message) = 0;

    /** Runs one message received from the client: its bytes as they came (UTF-8 text, without
        the line end or frame header). An object or an array goes to the executor, which sends
        the reply; anything else (bytes that are not UTF-8, text that is no JSON object or
        array, white space) is answered with {"error": "No valid JSON", "origin": the text}.
        The transport's command thread. */
    void handleIncomingMessage (const void* data, size_t size);

    /** The same for a message already made text; isValidText false marks text decoded from bytes
        that were not UTF-8, which is always answered as no JSON. */
    void handleIncomingText (const juce::String& text, bool isValidText = true);

    /** Makes text of a message's bytes: UTF-8 when they are valid UTF-8 without zero bytes;
        otherwise every non-zero byte as its Latin-1 character (so the error reply that quotes it
        is well-formed) and isValid, when given, set to false. Any thread. */
    static juce::String decodeMessage (const char* data, size_t size, bool* isValid = nullptr);

    /** A message as the text that goes on the wire: JSON on one line. Any thread. */
    static juce::String toWireText (const juce::var& message);

    std::unique_ptr<CliExecutor> executor;
    QVAudioEngineV4::QVAudioEngine* engine;

private:
    bool attached = false;

    JUCE_DECLARE_NON_COPYABLE (CommunicationInterface)
};
