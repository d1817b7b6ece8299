// Standard input as the backend reads it: the bytes go through a pipe into a StdinConnection,
// which splits them into lines and runs each line; replies go to /dev/null.
#include "FuzzSupport.h"
#include "StdinConnection.h"

#include <atomic>
#include <unistd.h>

namespace
{
    /** A StdinConnection that notices the reply to the last line the harness appends. */
    class WatchedConnection : public StdinConnection
    {
    public:
        WatchedConnection (int inputFd, FILE* output, const juce::String& marker)
            : StdinConnection (&qvfuzz::engine(), inputFd, output), endMarker (marker) {}

        void sendReturnMessage (juce::var message) override
        {
            StdinConnection::sendReturnMessage (message);

            if (message["command"].toString() == endMarker)
                finished.signal();
        }

        juce::WaitableEvent finished;

    private:
        const juce::String endMarker;
    };

    /** True when a line of the input is a request the harness must not run (see leavesScratch). */
    bool hasUnsafeLine (const uint8_t* data, size_t size)
    {
        size_t start = 0;

        for (size_t i = 0; i <= size; ++i)
        {
            if (i == size || data[i] == '\n')
            {
                const auto request = qvfuzz::parseInput (data + start, i - start);

                if (qvfuzz::leavesScratch (request) || qvfuzz::waitsTooLong (request))
                    return true;

                start = i + 1;
            }
        }

        return false;
    }

    bool writeAll (int fd, const void* data, size_t size)
    {
        auto* bytes = static_cast<const char*> (data);

        while (size > 0)
        {
            const auto written = ::write (fd, bytes, size);

            if (written <= 0)
                return false;

            bytes += written;
            size -= (size_t) written;
        }

        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Many lines make many commands: keep an input to a handful of them.
    if (size > 4096 || hasUnsafeLine (data, size))
        return 0;

    static FILE* const devNull = std::fopen ("/dev/null", "w");
    static const juce::String marker = "fuzz-end-" + juce::Uuid().toString();

    int fds[2];

    if (::pipe (fds) != 0)
        return 0;

    {
        WatchedConnection connection (fds[0], devNull, marker);
        connection.startThread();
        connection.setReady();

        // Written while the connection reads: the pipe holds only so much.
        const auto last = "\n{\"command\": \"" + marker + "\"}\n";
        writeAll (fds[1], data, size);
        writeAll (fds[1], last.toRawUTF8(), last.getNumBytesAsUTF8());
        ::close (fds[1]);

        if (! connection.finished.wait (60000))
            abort();   // a line was never answered
    }

    ::close (fds[0]);
    qvfuzz::resetEngine();
    return 0;
}
