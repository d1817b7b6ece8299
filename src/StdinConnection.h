#pragma once

#include "CliExecutor.h"

/**
    The default transport: one JSON message per line on standard input, read on a thread of
    its own ("Stdin Thread", which also runs the commands), and one line of JSON per reply or
    callback on standard output. Parsing and the answer to text that is no JSON are the shared
    transport core's (CommunicationInterface); this class only splits the input into lines and
    writes the output lines.
*/
class StdinConnection : public juce::Thread,
                        public CommunicationInterface,
                        private juce::Thread::Listener
{
public:
    /** Reads from the given file descriptor (standard input unless a test says otherwise). */
    explicit StdinConnection (QVAudioEngineV4::QVAudioEngine* engine, int inputFd = 0, FILE* output = stdout);
    ~StdinConnection() override;

    /** The reading loop: each non-empty line is run, in order, once start-up has finished.
        Stdin Thread. */
    void run() override;
    /** Writes the message as one line and flushes, under writeLock. Any thread. */
    void sendReturnMessage (juce::var message) override;

    /** Lets commands run. Lines read before this are held until start-up has finished. */
    void setReady();

    /** Writes the text's UTF-8 bytes and a newline, then flushes. */
    static void writeLine (FILE* stream, const juce::String& text);

private:
    /** Wakes the reading thread at once when it is asked to exit. */
    void exitSignalSent() override;

    /** Reads the next line into the given string; false at the end of input or when asked to exit. */
    bool readLine (juce::MemoryOutputStream& line);

    juce::ReadWriteLock writeLock;
    int inputFd;
    int wakeFds[2] { -1, -1 };
    FILE* output;
    juce::WaitableEvent ready { true };
    juce::HeapBlock<char> readBuffer;
    int bufferedStart = 0, bufferedEnd = 0;
    bool endOfInput = false;

    static constexpr int readBufferSize = 65536;
};
