/*
 * Runs a Python client script as a child process, pointing it at the built command-line backend
 * and at demo content generated once per suite. Its standard output is compared line by line with
 * a fixed transcript of steps. Both tests share one checker that differs only in the extra
 * arguments and the first expected line. The standard-input and TCP transports must therefore
 * yield the same transcript apart from that line.
 */
#include <gtest/gtest.h>

#include "FrameClient.h"
#include "ProcessRunner.h"
#include "TestSupport.h"

// The reference client in examples/ run against the built backend over standard input and over
// TCP, so that it never falls behind the protocol: it must complete every step and say so.

namespace
{
    const char* const clientScript = QV_SOURCE_DIR "/examples/quilvarn_client.py";

    class ExampleClient : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            scratch = new qvtest::TempFolder();
            const auto generated = qvtest::runToEnd ({ QV_DEMO_TOOL_PATH, "generate", demo().getFullPathName() });
            // A failed generation stops suite setup, since every client run needs the demo folder.
            ASSERT_EQ (generated.status, 0) << generated.output << generated.errors;
        }

        static void TearDownTestSuite()
        {
            delete scratch;
            scratch = nullptr;
        }

        static juce::File demo() { return scratch->getChildFile ("demo"); }

        /** Runs the client with the given extra arguments; checks that it went through every step. */
        static void runClient (const juce::StringArray& extra, const juce::String& transportLine)
        {
            const auto output = scratch->getChildFile ("client.wav");
            // Removing the previous run's output means each run starts without a client.wav left
            // over from the other test.
            output.deleteFile();
            juce::StringArray args { "/usr/bin/python3", clientScript, "--cli", QV_CLI_PATH, "--demo", demo().getFullPathName(),
                                     "--out", output.getFullPathName() };
            args.addArray (extra);
            const auto run = qvtest::runToEnd (args);
            ASSERT_EQ (run.status, 0) << run.output << run.errors;

            juce::StringArray lines;
            // The trimmed output is split into lines, so a trailing newline adds no empty line.
            lines.addLines (run.output.trim());

            // The steps in order, each line as the client prints it.
            const juce::String expected[] {
                transportLine,
                "settings: theme library " + demo().getChildFile ("library").getFullPathName(),
                "test Nightfall: available",
                "  callback: {\"callback\": \"play\", \"type\": \"audition\", \"playing\": true}",
                "audition Nightfall: loaded True, playing True",
                "inflection {\"A\": 1.0, \"B\": 1.0}",
                "inflection {\"C\": 2.0}",
                "inflection {\"M\": 1.5}",
                "  callback: {\"callback\": \"play\", \"type\": \"audition\", \"playing\": false}",
                "audition stopped",
                "placed Daybreak from 0.0 s to 14.0 s",
                "placed Nightfall from 14.0 s to 31.5 s",
                "video loaded: True, timeline length 60.0 s",
                "render started: errorCode 0",
            };

            // Index into lines; reading past the end of a StringArray yields an empty string, so a
            // short transcript fails a comparison instead of crashing.
            int line = 0;

            for (const auto& text : expected)
                EXPECT_EQ (lines[line++], text);

            // Progress, if the render took long enough to report any, rises; then the end.
            double lastProgress = -1.0;

            // The progress lines may be absent; when present, each percentage must be strictly
            // higher than the last and at most 100.
            while (lines[line].startsWith ("  render progress: "))
            {
                const auto percent = lines[line++].fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
                EXPECT_GT (percent, lastProgress);
                EXPECT_LE (percent, 100.0);
                lastProgress = percent;
            }

            EXPECT_EQ (lines[line++], "render finished: ok");
            // The client's own summary of the written file must show 60 s of stereo at 48000 Hz.
            EXPECT_EQ (lines[line++], "wrote " + output.getFullPathName() + " (60.0 s, 48000 Hz, 2 channels)");
            // Only the prefix is fixed, since the rest of this line varies between runs.
            EXPECT_TRUE (lines[line++].startsWith ("quit after "));
            EXPECT_EQ (lines[line++], "backend ended with status 0");
            // After the last expected line the output must end, so any extra line fails the test.
            EXPECT_EQ (line, lines.size()) << run.output;
        }

        static qvtest::TempFolder* scratch;
    };

    qvtest::TempFolder* ExampleClient::scratch = nullptr;
}

TEST_F (ExampleClient, CompletesOverStandardInput)
{
    runClient ({}, "started QuilvarnCLI over stdin");
}

TEST_F (ExampleClient, CompletesOverTcp)
{
    // The port is chosen by the test and passed to the client, and the first transcript line must
    // name that same port.
    const auto port = qvtest::findFreePort();
    ASSERT_GT (port, 0);
    runClient ({ "--tcp", juce::String (port) }, "started QuilvarnCLI over TCP port " + juce::String (port));
}
