/*
 * Builds a theme library with one good theme and three damaged entries, a damaged film file, and a
 * good theme outside the library, then points the backend at the library through a settings file.
 * Every file is in place before the backend starts. Each request in the table goes over one
 * session, and readReply skips callback lines so that the reply can be matched. The final check on
 * "One" runs over that same session, so it passes only if the earlier requests left the backend
 * serving.
 */
#include <gtest/gtest.h>

#include "AudioFixtures.h"
#include "BackendSession.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"

// The real backend fed hostile requests and damaged files: every request gets its reply, and
// afterwards the backend still loads a good theme and quits cleanly.

namespace
{
    // One table row: the raw request text and a substring that may appear anywhere in its reply,
    // so fields outside that substring are not checked.
    struct HostileRequest
    {
        juce::String request;
        juce::String replyContains;   // a part of the reply it must carry
    };

    /** The next line that is a reply (callbacks skipped). */
    juce::String readReply (qvtest::BackendSession& backend)
    {
        // Reads at most ten lines. A line starting with {"command" is the reply, an empty line
        // also ends the search, and any other line is skipped as a callback. Ten callbacks in a
        // row give an empty string, which fails the caller's contains check.
        for (int i = 0; i < 10; ++i)
        {
            const auto line = backend.readLine();

            if (line.isEmpty() || line.startsWith ("{\"command\""))
                return line;
        }

        return {};
    }

    /** A file with the first bytes of a good one kept and the rest flipped. */
    bool spoil (const juce::File& file)
    {
        juce::MemoryBlock bytes;

        if (! file.loadFileAsData (bytes))
            return false;

        // Bytes 0 to 11 are kept, and from index 12 every seventh byte is inverted (12, 19, 26,
        // ...), so the start of the header survives while later bytes are damaged. Returns false
        // if the file cannot be read or rewritten.
        for (size_t i = 12; i < bytes.getSize(); i += 7)
            bytes[i] = (char) ~bytes[i];

        return file.replaceWithData (bytes.getData(), bytes.getSize());
    }
}

TEST (HostileInput, EveryRequestIsAnsweredAndTheBackendServesOn)
{
    qvtest::TempFolder library, scratch;
    const auto& root = library.getFolder();
    ASSERT_TRUE (qvtest::writeOneStemTheme (root.getChildFile ("One"), 44000, 20000, 20000, 4000));

    // "Text": its multistem is a text file. "Spoilt": its multistem's bytes are flipped.
    // "Plain": a file where a theme folder would be.
    ASSERT_TRUE (qvtest::writeOneStemTheme (root.getChildFile ("Text"), 44000, 20000, 20000, 4000));
    ASSERT_TRUE (root.getChildFile ("Text/multistem.wav").replaceWithText ("not audio\n"));
    ASSERT_TRUE (qvtest::writeOneStemTheme (root.getChildFile ("Spoilt"), 44000, 20000, 20000, 4000));
    ASSERT_TRUE (spoil (root.getChildFile ("Spoilt/multistem.wav")));
    ASSERT_TRUE (root.getChildFile ("Plain").replaceWithText ("theme"));

    const auto film = scratch.getChildFile ("film.wav");
    ASSERT_TRUE (qvtest::writeIndexedWav (film, 2, 48000));
    ASSERT_TRUE (spoil (film));
    const auto outside = scratch.getChildFile ("Outside");
    ASSERT_TRUE (qvtest::writeOneStemTheme (outside, 44000, 20000, 20000, 4000));

    const auto settingsFile = scratch.getChildFile ("AE-Settings.json");
    ASSERT_TRUE (settingsFile.replaceWithText ("{\"libraryPath\": " + juce::JSON::toString (root.getFullPathName()) + "}"));

    // A relative id that climbs out of the library with "..". It reaches Outside when both temp
    // folders share a parent. The test and audition rows expect it to be refused, while the
    // timeline row only expects the length 2.0 of a placement from 0 to 2.
    const juce::String outsideFromLibrary = "../" + scratch.getFolder().getFileName() + "/Outside";

    const std::vector<HostileRequest> requests {
        { R"({"command":"test","theme":"Text"})",                         R"("command": "test")" },
        { R"({"command":"audition","theme":"Spoilt","action":"play"})",   R"("command": "audition")" },
        { R"({"command":"audition","theme":"Plain","action":"play"})",    R"("loaded": false)" },
        { R"({"command":"test","theme":")" + outsideFromLibrary + "\"}",  R"("available": false)" },
        { R"({"command":"audition","theme":")" + outsideFromLibrary + R"(","action":"play"})", R"("loaded": false)" },
        { R"({"command":"test","theme":")" + outside.getFullPathName() + "\"}", R"("available": false)" },
        { R"({"command":"timeline","theme":{"themeUuid":"x","id":")" + outsideFromLibrary + R"(","startTime":0,"endTime":2}})", R"("length": 2.0)" },
        { R"({"command":"timeline","theme":{"themeUuid":"y","id":"Spoilt","startTime":1e300,"endTime":-5}})", R"("command": "timeline")" },
        { R"({"command":"timeline","setVideoFile":")" + film.getFullPathName() + R"(","muteVideo":false})", R"("command": "timeline")" },
        { R"({"command":"inflection","inflection":{"A":1e308,"B":-1e308,"C":"x","M":null,"V":1e308}})", R"("command": "inflection")" },
        { R"({"command":"timeline","action":"play"})",                     R"("playing": true)" },
        { R"({"command":"timeline","action":"stop"})",                     R"("playing": false)" },
        { R"({"command":"timeline","action":"render","outputFile":"/proc/quilvarn.wav"})", R"("error": "Cannot open file for writing")" },
    };

    qvtest::BackendSession backend ({}, settingsFile);
    ASSERT_TRUE (backend.started);

    // Replies use EXPECT rather than ASSERT, so every request is still sent after a mismatch; only
    // a failed send stops the loop.
    for (const auto& r : requests)
    {
        ASSERT_TRUE (backend.send (r.request));
        const auto reply = readReply (backend);
        EXPECT_TRUE (reply.contains (r.replyContains)) << r.request << "\n -> " << reply;
    }

    ASSERT_TRUE (backend.send (R"({"command":"test","theme":"One"})"));
    EXPECT_TRUE (readReply (backend).contains (R"("available": true)"));
    EXPECT_TRUE (backend.quit());
}
