#include <gtest/gtest.h>

#include "StdinConnection.h"
#include "engine/AudioEngine.h"

#include "TestSupport.h"
#include "ThemeFixtures.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unistd.h>

using namespace QVAudioEngineV4;

namespace
{
    /** Collects the lines written into a pipe, on a thread of its own, until told to stop. */
    class LineCollector
    {
    public:
        explicit LineCollector (int fd) : readFd (fd), thread ([this] { run(); }) {}

        ~LineCollector() { finish(); }

        /** Waits for the end of the output (the writing end closed). */
        void finish()
        {
            if (thread.joinable())
                thread.join();
        }

        /** Waits until a line containing the text has arrived; false on time-out. */
        bool waitFor (const juce::String& text, int timeoutMs = 120000)
        {
            for (int waited = 0; waited < timeoutMs; waited += 10)
            {
                {
                    const std::lock_guard<std::mutex> lg (mutex);

                    for (const auto& line : lines)
                        if (line.contains (text))
                            return true;
                }

                juce::Thread::sleep (10);
            }

            return false;
        }

        juce::StringArray getLines() { const std::lock_guard<std::mutex> lg (mutex); return lines; }

    private:
        void run()
        {
            juce::String pending;
            char buffer[4096];

            for (;;)
            {
                const auto n = ::read (readFd, buffer, sizeof (buffer));

                if (n <= 0)
                    return;

                pending += juce::String::fromUTF8 (buffer, (int) n);
                int newline;

                while ((newline = pending.indexOfChar ('\n')) >= 0)
                {
                    const std::lock_guard<std::mutex> lg (mutex);
                    lines.add (pending.substring (0, newline));
                    pending = pending.substring (newline + 1);
                }
            }
        }

        int readFd;
        std::mutex mutex;
        juce::StringArray lines;
        std::thread thread;
    };

    juce::var parseLine (const juce::String& line)
    {
        juce::var value;
        return juce::JSON::parse (line, value).wasOk() ? value : juce::var();
    }
}

// Three kinds of writer share the stdin transport's output: the command thread's replies (and
// the play states its commands raise), a MIDI-like thread's slider and play-state callbacks, and
// the render threads' progress and end. Every line must be one whole message of one writer:
// the replies in request order, one per request; one slider callback per controller move; one
// end per render started, each after its progress.
TEST (CommandCallbacks, RepliesMidiAndRenderCallbacksNeverShareALine)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    qvtest::TempFolder library, renders;
    ASSERT_TRUE (qvtest::writeOneStemTheme (library.getChildFile ("One"), 44000, 20000, 20000, 4000));

    qvtest::LogCapture log;
    QVAudioEngine engine;
    engine.libraryPath = library.getFolder();

    int inPipe[2], outPipe[2];
    ASSERT_EQ (::pipe (inPipe), 0);
    ASSERT_EQ (::pipe (outPipe), 0);
    FILE* output = ::fdopen (outPipe[1], "w");
    ASSERT_NE (output, nullptr);

    constexpr int numRenders = 3;
    int controllerMoves = 0;
    int sequence = 0;
    LineCollector collector (outPipe[0]);

    {
        auto connection = std::make_unique<StdinConnection> (&engine, inPipe[0], output);
        connection->setReady();
        connection->startThread();

        const auto send = [&] (juce::String request)
        {
            request = request.replace ("}$", ",\"seq\":" + juce::String (sequence++) + "}");
            const auto line = request + "\n";
            ASSERT_EQ (::write (inPipe[1], line.toRawUTF8(), line.getNumBytesAsUTF8()), (ssize_t) line.getNumBytesAsUTF8());
        };

        std::atomic<bool> midiDone { false };
        std::thread midi ([&]
        {
            juce::Random random (3);

            while (! midiDone)
            {
                const int pick = random.nextInt (10);

                if (pick < 8)
                {
                    // Inflection, music and auxiliary sliders.
                    static const int controllers[] { 21, 22, 23, 24, 25, 41, 48 };
                    engine.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, controllers[random.nextInt (7)],
                                                                                                     random.nextInt (128)));
                    ++controllerMoves;
                }
                else
                {
                    engine.handleIncomingMidiMessage (nullptr, juce::MidiMessage::midiMachineControlCommand (
                                                                   pick == 8 ? juce::MidiMessage::mmc_play : juce::MidiMessage::mmc_stop));
                }

                juce::Thread::sleep (1);
            }
        });

        // A project long enough that each render reports progress where the machine is slow
        // (a render reports at most four times a second; a fast machine renders it sooner).
        for (int i = 0; i < 4; ++i)
            send (R"({"command":"timeline","theme":{"themeUuid":"t)" + juce::String (i) + R"(","id":"One","startTime":0,"endTime":120}}$)");

        for (int r = 0; r < numRenders; ++r)
        {
            send (R"({"command":"timeline","action":"render","outputFile":")"
                  + renders.getChildFile ("render" + juce::String (r) + ".wav").getFullPathName() + "\"}$");

            for (int i = 0; i < 20; ++i)
            {
                send (R"({"command":"inflection","inflection":{"A":)" + juce::String (i % 3) + "}}$");
                send (i % 2 == 0 ? R"({"command":"timeline","action":"play"}$)" : R"({"command":"timeline","position":1.5}$)");
                send (R"({"command":"audition","theme":"One","action":"play"}$)");
                send (R"({"command":"timeline","action":"stop"}$)");
            }
        }

        // Every render ends, then the MIDI thread stops, then one last reply closes the output.
        const auto lastRequest = sequence;
        ASSERT_TRUE (collector.waitFor ("\"seq\": " + juce::String (lastRequest - 1) + ","));

        for (int ended = 0, waited = 0; ended < numRenders; waited += 20)
        {
            ASSERT_LT (waited, 300000) << "the renders did not end";
            const auto lines = collector.getLines();
            ended = (int) std::count_if (lines.begin(), lines.end(), [] (const juce::String& line)
                    { return line.startsWith ("{\"callback\": \"rendering\", \"type\": \"success\""); });

            if (ended < numRenders)
                juce::Thread::sleep (20);
        }

        midiDone = true;
        midi.join();
        send (R"({"command":"test","closing":true}$)");
        ASSERT_TRUE (collector.waitFor ("\"closing\": true"));

        connection->signalThreadShouldExit();
        connection->stopThread (2000);
        connection.reset();
    }

    std::fclose (output);   // ends the collector's input
    collector.finish();
    ::close (inPipe[0]);
    ::close (inPipe[1]);
    ::close (outPipe[0]);

    int replies = 0, midiCallbacks = 0, playStates = 0, progress = 0, ends = 0;

    for (const auto& line : collector.getLines())
    {
        const auto message = parseLine (line);
        ASSERT_TRUE (message.isObject()) << "not one whole message: " << line;
        const auto callback = message["callback"].toString();

        if (callback.isEmpty())
        {
            ASSERT_EQ ((int) message["seq"], replies) << "replies out of request order: " << line;
            EXPECT_FALSE (message.hasProperty ("error")) << line;
            ++replies;
        }
        else if (callback == "midi")
        {
            ++midiCallbacks;
        }
        else if (callback == "play")
        {
            EXPECT_TRUE (message["playing"].isBool()) << line;
            ++playStates;
        }
        else if (callback == "rendering")
        {
            if (message["type"] == juce::var ("progress"))
            {
                ++progress;
            }
            else
            {
                EXPECT_EQ (message["value"], juce::var (true)) << line;
                ++ends;
            }
        }
        else
        {
            ADD_FAILURE() << "unknown line " << line;
        }
    }

    EXPECT_EQ (replies, sequence);
    EXPECT_EQ (midiCallbacks, controllerMoves);
    EXPECT_EQ (ends, numRenders);

    // A render that took a second or more ("Time elapsed: 1 seconds" and up; a shorter one logs
    // "Rendered in no time") has had time to report its progress.
    const auto logLines = log.getLines();
    const bool someRenderTookASecond = std::any_of (logLines.begin(), logLines.end(), [] (const juce::String& line)
                                                    { return line.startsWith ("Time elapsed: ") && line != "Time elapsed: 0 seconds"; });

    if (someRenderTookASecond)
        EXPECT_GT (progress, 0) << "no render progress interleaved with the rest";

    EXPECT_GT (playStates, 0);
}
