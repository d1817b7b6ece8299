/*
 * Starts the backend binary at QV_CLI_PATH as a child process and checks two of its faces byte for
 * byte. The command line is tested through runToExit with input closed, and the standard-input
 * protocol through a BackendSession whose process is written to and read line by line. Replies are
 * compared after withoutElapsed, against expected text that writes the elapsed value as N. Each
 * protocol test ends its session itself, with quit or a signal, so the order of writes, reads and
 * waits in a test matters.
 */
#include <gtest/gtest.h>

#include "BackendSession.h"
#include "ProcessRunner.h"
#include "TestSupport.h"
#include "TransportFixtures.h"

#include <csignal>

using qvtest::ProcessRunner;
using qvtest::withoutElapsed;
using Backend = qvtest::BackendSession;

namespace
{
    /** Sends the input (which ends with a quit), reads standard output until the program has
        ended with status 0, and returns the lines it wrote. */
    juce::StringArray sendUntilExit (Backend& backend, const juce::String& input)
    {
        // EXPECT rather than ASSERT, so the caller still gets whatever lines were read when the
        // write or the exit fails.
        EXPECT_TRUE (backend.process.write (input));
        const auto output = backend.process.readAllOutput (10000);
        EXPECT_EQ (backend.process.waitForExit (10000), 0);

        juce::StringArray lines;
        // trimEnd drops the closing newline; otherwise addLines adds an empty last element, and
        // two replies would be counted as three.
        lines.addLines (output.trimEnd());
        return lines;
    }

    /** Runs the backend with the arguments alone (no input) and returns its standard output and exit status. */
    std::pair<juce::String, int> runToExit (const juce::StringArray& args, const juce::File& workingDirectory)
    {
        ProcessRunner process;
        juce::StringArray argv { QV_CLI_PATH };
        argv.addArray (args);
        EXPECT_TRUE (process.start (argv, workingDirectory));
        // Input is closed at once, since the cases run through here are expected to exit without
        // reading a protocol line.
        process.closeInput();
        auto output = process.readAllOutput (15000);
        return { output, process.waitForExit (15000) };
    }

    juce::String expectedHelp (juce::StringArray given = {})
    {
        // One help line: the option text, its length, the description, the long option name that
        // is matched against given, and the default text or nullptr.
        struct Line { const char* prefix; int prefixLength; const char* description; const char* option; const char* defaultText; };

        // Prefix lengths are counted by hand; descriptions start at column 31.
        const Line lines[] = {
            { "  -h  --help ",                13, "Display this help text and exit",             "help",     nullptr },
            { "  -l  --logfile <filename>",   26, "Set a logfile to enable logging",             "logfile",  nullptr },
            { "  -s  --settings <filename>",  27, "Read from this file instead of default one",  "settings", nullptr },
            { "  -p  --port <number>",        21, "Set a port to communicate via TCP",           "port",     "12987" },
            { "  -n  --address <name>",       22, "Set an IP adress to listen on. Only with -p", "address",  "127.0.0.1" },
            { "      --stay ",                13, "Causes the backend not to quit after the last connection was closed", "stay", nullptr },
            { "  -o  --render <filename>",    25, "Render the given project file into that file", "render",  nullptr },
            { "  -f  --force ",               14, "Overwrite existing render file",              "force",    nullptr },
            { "      --project <filename>",   26, "Load that project file into timeline",        "project",  nullptr },
        };

        juce::String text = "Quilvarn Audio Backend App\r\n";

        for (const auto& l : lines)
        {
            // A hand count that disagrees with strlen fails here by name, instead of shifting the
            // padding and failing the whole comparison less clearly.
            EXPECT_EQ ((int) strlen (l.prefix), l.prefixLength) << l.prefix;
            // Pads each prefix with 30 - prefixLength spaces, so every description starts after 30
            // characters; for "  -h  --help " that is 13 + 17 = 30.
            text << l.prefix << juce::String::repeatedString (" ", 30 - l.prefixLength) << l.description;

            if (l.defaultText != nullptr && ! given.contains (l.option))
                text << " (default: " << l.defaultText << ")";

            // Help lines end with \r\n, while expectHelp requires the build stamp after them to
            // end with \n alone.
            text << "\r\n";
        }

        return text;
    }

    void expectHelp (const juce::String& output, juce::StringArray given = {})
    {
        const auto expected = expectedHelp (given);
        ASSERT_TRUE (output.startsWith (expected)) << output;

        // The last line is the build stamp, such as "Build date: Jun 26 2020 at 05:15:46", then "\n".
        const auto buildLine = output.substring (expected.length());
        EXPECT_TRUE (buildLine.endsWith ("\n") && ! buildLine.endsWith ("\r\n")) << buildLine;
        const auto stamp = buildLine.trimEnd();
        // With the example stamp the layout is fixed: "Build date: " takes indices 0 to 11, the
        // date 12 to 22, " at " 23 to 26, and the time 27 to 34, with colons at 29 and 32. That
        // makes 35 characters.
        ASSERT_EQ (stamp.length(), 35) << stamp;
        EXPECT_TRUE (stamp.startsWith ("Build date: ")) << stamp;
        EXPECT_EQ (stamp.substring (23, 27), " at ") << stamp;
        EXPECT_EQ (stamp[29], ':');
        EXPECT_EQ (stamp[32], ':');
    }
}

//==============================================================================
TEST (CommandLine, HelpIsPrintedByteForByteAndExitsWith255)
{
    qvtest::TempFolder scratch;
    const auto [output, status] = runToExit ({ "--help" }, scratch.getFolder());
    EXPECT_EQ (status, 255);
    expectHelp (output);
}

TEST (CommandLine, HelpWithOtherOptionsDropsTheirDefaultsAndCreatesNoLog)
{
    qvtest::TempFolder scratch;
    // -h comes last, after options that take values. Help still wins, and the file named by -l
    // must not be created.
    const auto [output, status] = runToExit ({ "-p", "5000", "-l", "log.txt", "-n", "0.0.0.0", "-h" }, scratch.getFolder());
    EXPECT_EQ (status, 255);
    expectHelp (output, { "port", "address" });
    EXPECT_FALSE (scratch.getChildFile ("log.txt").exists());
}

TEST (CommandLine, ParseErrorsArePrintedAndExitWith255)
{
    struct Case { juce::StringArray args; const char* output; };
    // Several unknown options are reported on lines separated by \r\n, with the last ending in \n
    // alone. A missing value names the option as typed, and for "-p 1 -p 2" and "-- word" the
    // expected output names only the leftover word.
    const Case cases[] = {
        { { "-x", "--bogus" }, "Unknown option: -x\r\nUnknown option: --bogus\n" },
        { { "-l" },            "Missing path for argument -l\n" },
        { { "--port" },        "Missing value for argument --port\n" },
        { { "-p", "1", "-p", "2" }, "Unknown option: 2\n" },
        { { "--", "word" },    "Unknown option: word\n" },
    };

    qvtest::TempFolder scratch;

    for (const auto& c : cases)
    {
        const auto [output, status] = runToExit (c.args, scratch.getFolder());
        EXPECT_EQ (output, juce::String (c.output)) << c.args.joinIntoString (" ");
        EXPECT_EQ (status, 255) << c.args.joinIntoString (" ");
    }

    // No parse error may leave a log, settings or other file in the working directory.
    EXPECT_EQ (scratch.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

//==============================================================================
TEST (StdinProtocol, EveryLineGetsItsReplyOrError)
{
    // Inputs are raw bytes: some are not UTF-8 on purpose.
    struct Case { const char* input; const char* reply; };
    // Each case is one input line and the single reply line it must produce. Text that is not JSON
    // is echoed as origin, and a non-object value gets an array reply. Objects without a command
    // echo their fields with an error, and unknown commands also get elapsed. Of two objects on
    // one line only the first is answered, a trailing \r is dropped, and bytes that are not valid
    // UTF-8 are echoed one character per byte.
    const Case cases[] = {
        { "{}",                                  "{\"error\": \"Malformed package\"}" },
        { "start",                               "{\"error\": \"No valid JSON\", \"origin\": \"start\"}" },
        { "42",                                  "{\"error\": \"No valid JSON\", \"origin\": \"42\"}" },
        { "null",                                "{\"error\": \"No valid JSON\", \"origin\": \"null\"}" },
        { "   ",                                 "{\"error\": \"No valid JSON\", \"origin\": \"   \"}" },
        { "{\"a\":",                             "{\"error\": \"No valid JSON\", \"origin\": \"{\\\"a\\\":\"}" },
        { "[1,2]",                               "[\"error\", \"No JSON object\"]" },
        { "{\"name\":1}",                        "{\"name\": 1, \"error\": \"Malformed package\"}" },
        { "{\"command\":\"Audition\"}",          "{\"command\": \"Audition\", \"error\": \"Command not understood\", \"elapsed\": N}" },
        { "{\"command\":5,\"x\":[true]}",        "{\"command\": 5, \"x\": [true], \"error\": \"Command not understood\", \"elapsed\": N}" },
        { "{\"themes\":[]}",                     "{\"themes\": [], \"error\": \"Malformed package\"}" },
        { "{\"themes\":[],\"automs\":{}}",       "{\"elapsed\": N}" },
        { "{\"command\":\"x1\"}{\"command\":\"x2\"}", "{\"command\": \"x1\", \"error\": \"Command not understood\", \"elapsed\": N}" },
        { "{\"command\":\"crlf\"}\r",            "{\"command\": \"crlf\", \"error\": \"Command not understood\", \"elapsed\": N}" },
        { "{\"command\":\"\\u00e9t\\u00e9\"}",   "{\"command\": \"\\u00e9t\\u00e9\", \"error\": \"Command not understood\", \"elapsed\": N}" },
        { "{\"command\":\"\xc3\xa9\"}",           "{\"command\": \"\\u00e9\", \"error\": \"Command not understood\", \"elapsed\": N}" },
        { "\xff\xfe{",                               "{\"error\": \"No valid JSON\", \"origin\": \"\\u00ff\\u00fe{\"}" },
        { "{\"command\":\"\xc3\"}",                "{\"error\": \"No valid JSON\", \"origin\": \"{\\\"command\\\":\\\"\\u00c3\\\"}\"}" },
        // Numbers the parser would overflow on are refused as any malformed text.
        { "{\"a\":12345678901234567890123}",      "{\"error\": \"No valid JSON\", \"origin\": \"{\\\"a\\\":12345678901234567890123}\"}" },
        { "{\"a\":-:1111111111111}",              "{\"error\": \"No valid JSON\", \"origin\": \"{\\\"a\\\":-:1111111111111}\"}" },
    };

    Backend backend;
    ASSERT_TRUE (backend.started);

    for (const auto& c : cases)
    {
        // An empty line before each message must produce nothing.
        const std::string bytes = std::string ("\n") + c.input + "\n";
        // The leading "\n" makes an empty line. Exactly one line is read per case, so a reply to
        // that empty line would shift every later comparison by one.
        ASSERT_TRUE (backend.process.writeBytes (bytes.data(), bytes.size()));
        juce::String line;
        ASSERT_TRUE (backend.process.readLine (line)) << "no reply to " << c.input;
        EXPECT_EQ (withoutElapsed (line), juce::String (c.reply)) << c.input;
    }

    ASSERT_TRUE (backend.process.write ("{\"command\":\"quit\"}\n"));
    juce::String line;
    ASSERT_TRUE (backend.process.readLine (line));
    EXPECT_EQ (withoutElapsed (line), "{\"command\": \"quit\", \"elapsed\": N}");
    EXPECT_EQ (backend.process.waitForExit (10000), 0);
    EXPECT_EQ (backend.process.readAllOutput (1000), "") << "nothing after the quit reply";
}

TEST (StdinProtocol, EndOfInputDoesNotEndTheProgram)
{
    Backend backend;
    ASSERT_TRUE (backend.started);

    // The last line has no newline; it still counts.
    ASSERT_TRUE (backend.process.write ("{\"command\":\"first\"}\n{\"command\":\"last\"}"));
    // Closing input completes the unterminated last message; the backend must answer it and keep
    // running.
    backend.process.closeInput();

    juce::String first, last, extra;
    ASSERT_TRUE (backend.process.readLine (first));
    ASSERT_TRUE (backend.process.readLine (last));
    EXPECT_TRUE (last.startsWith ("{\"command\": \"last\""));

    EXPECT_FALSE (backend.process.readLine (extra, 700)) << "nothing is run twice after the end of input";
    EXPECT_TRUE (backend.process.isRunning());

    // The backend stays up after end of input, so the test ends it with SIGTERM and waits to reap
    // it.
    backend.process.kill (SIGTERM);
    backend.process.waitForExit (10000);
}

TEST (StdinProtocol, QuitIsAnsweredThenTheProgramEndsWithStatusZero)
{
    Backend backend;
    ASSERT_TRUE (backend.started);

    // Sent at once, before start-up may have finished, and followed by more input. Standard
    // input stays open, so the reading thread is left waiting; shutdown must release it.
    ASSERT_TRUE (backend.process.write ("{\"command\":\"quit\",\"tag\":7}\n{\"command\":\"late\"}\n"));

    juce::String line;
    ASSERT_TRUE (backend.process.readLine (line));
    EXPECT_EQ (withoutElapsed (line), "{\"command\": \"quit\", \"tag\": 7, \"elapsed\": N}");

    const auto before = juce::Time::getMillisecondCounter();
    EXPECT_EQ (backend.process.waitForExit (10000), 0);
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, 5000u) << "shutdown waited on the reading thread";
}

TEST (StdinProtocol, StdoutCarriesProtocolLinesOnlyAndTheLogFileGetsDiagnostics)
{
    // The log path is relative, so the file is created in the session's scratch working directory,
    // where it is looked for below.
    Backend backend ({ "-l", "backend.log" });
    ASSERT_TRUE (backend.started);
    const auto lines = sendUntilExit (backend, "{\"command\":\"unknown\"}\n{\"command\":\"quit\"}\n");
    // One reply to the unknown command and one to quit, and nothing else on standard output.
    ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");

    for (auto& l : lines)
    {
        juce::var parsed;
        EXPECT_TRUE (juce::JSON::parse (l, parsed).wasOk() && parsed.isObject()) << l;
    }

    const auto log = backend.scratch.getChildFile ("backend.log");
    ASSERT_TRUE (log.existsAsFile());

    juce::StringArray logLines;
    logLines.addLines (log.loadFileAsString());
    // The log header is found by its line of asterisks. The next two lines are fixed, and index
    // stars + 3 must exist before blank lines are skipped.
    const int stars = logLines.indexOf ("**********************************************************");
    ASSERT_GE (stars, 0) << log.loadFileAsString();
    ASSERT_GT (logLines.size(), stars + 3);
    EXPECT_EQ (logLines[stars + 1], "Started QuilvarnCLI");
    EXPECT_TRUE (logLines[stars + 2].startsWith ("Log started: "));
    // The framework's header ends with an empty line; the first message follows it.
    int next = stars + 3;
    // The loop stops at the end of the array. A StringArray index past the end yields an empty
    // string, so a missing message fails the check below instead of crashing.
    while (next < logLines.size() && logLines[next].isEmpty())
        ++next;
    EXPECT_TRUE (logLines[next].startsWith ("Build from: ")) << logLines[next];
    EXPECT_FALSE (backend.process.getErrorOutput().contains ("Build from: "));
}

TEST (StdinProtocol, WithoutLogFileStdoutStillCarriesProtocolLinesOnly)
{
    // Whatever the backend logs must never reach standard output.
    Backend backend;
    ASSERT_TRUE (backend.started);
    // A themes-and-automs message gets an elapsed-only reply, so standard output should hold
    // exactly that reply and the quit reply.
    const auto lines = sendUntilExit (backend, "{\"themes\":[],\"automs\":{}}\n{\"command\":\"quit\"}\n");
    EXPECT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
    EXPECT_FALSE (lines.joinIntoString ("\n").contains ("Build from"));
}
