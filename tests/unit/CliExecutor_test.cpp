/*
 * Tests the command executor that a capturing transport creates for an engine. Each test calls
 * executor callbacks or executeCommand directly, then checks the lines the transport captured or
 * the engine state they changed. The fixture members must be built in order: JUCE is initialised
 * first, then the engine, then the transport, which takes the engine's address and owns the
 * executor the reference binds to. A separate test checks the static wire-text writer, so that
 * every control character comes out as an escape a JSON parser accepts.
 */
#include <gtest/gtest.h>

#include "CliExecutor.h"
#include "TransportFixtures.h"

using namespace QVAudioEngineV4;
using qvtest::CapturingTransport;

namespace
{
    // Members are built top to bottom, so the executor reference is bound only after the transport
    // has made its executor, and it is destroyed before the transport that owns it.
    class ExecutorTest : public ::testing::Test
    {
    protected:
        juce::ScopedJuceInitialiser_GUI juceInit;
        QVAudioEngine engine;
        CapturingTransport transport { &engine };
        CliExecutor& executor = *transport.executor;
    };
}

TEST_F (ExecutorTest, CallbacksHaveTheirKeysInOrder)
{
    // The position is in samples. The timeline play-state case below expects position 1.5, which
    // is 72000 / 48000.
    engine.timeline->setNextPlaybackPosition (72000);

    // Each case pairs one call with the single exact line it must send, so key order and number
    // formatting are both part of the check.
    struct Case { std::function<void (CliExecutor&)> call; const char* message; };
    // Slider index 5 has no aspect name, so its message leaves out the aspect key instead of
    // sending an empty one. An audition play state carries no position, while a timeline one does.
    const Case cases[] = {
        { [] (CliExecutor& e) { e.inflectionSliderChanged (0, 0.5f); },  "{\"callback\": \"midi\", \"type\": \"inflection\", \"aspect\": \"momentum\", \"value\": 0.5}" },
        { [] (CliExecutor& e) { e.inflectionSliderChanged (2, 1.0f); },  "{\"callback\": \"midi\", \"type\": \"inflection\", \"aspect\": \"power\", \"value\": 1.0}" },
        { [] (CliExecutor& e) { e.inflectionSliderChanged (5, 0.25f); }, "{\"callback\": \"midi\", \"type\": \"inflection\", \"value\": 0.25}" },
        { [] (CliExecutor& e) { e.musicVolumeChanged (0.75f); },         "{\"callback\": \"midi\", \"type\": \"slider\", \"aspect\": \"music\", \"value\": 0.75}" },
        { [] (CliExecutor& e) { e.movieVolumeChanged (0.0f); },          "{\"callback\": \"midi\", \"type\": \"slider\", \"aspect\": \"soundtrack\", \"value\": 0.0}" },
        { [] (CliExecutor& e) { e.auxSliderChanged (3, 0.5f); },         "{\"callback\": \"midi\", \"type\": \"aux\", \"aspect\": 3, \"value\": 0.5}" },
        { [] (CliExecutor& e) { e.playStateChanged (true, true); },      "{\"callback\": \"play\", \"type\": \"audition\", \"playing\": true}" },
        { [] (CliExecutor& e) { e.playStateChanged (false, false); },    "{\"callback\": \"play\", \"type\": \"timeline\", \"playing\": false, \"position\": 1.5}" },
        { [] (CliExecutor& e) { e.renderProgress (0.5f); },              "{\"callback\": \"rendering\", \"type\": \"progress\", \"value\": 0.5}" },
        { [] (CliExecutor& e) { e.renderFinished (true); },              "{\"callback\": \"rendering\", \"type\": \"success\", \"value\": true}" },
    };

    for (const auto& c : cases)
    {
        // Drains anything left from the previous case, so only this call's output is counted.
        transport.takeLines();
        c.call (executor);
        const auto sent = transport.takeLines();
        // ASSERT rather than EXPECT, so an empty result never reaches the sent[0] read below.
        ASSERT_EQ (sent.size(), 1);
        EXPECT_EQ (sent[0], juce::String (c.message));
    }
}

TEST_F (ExecutorTest, ProjectLoadReplacesTheTimelineProjectAndRepliesWithANewObject)
{
    juce::var project;
    // A document with themes, automs and videoFile but no command key is taken as a project to
    // load, not as a command.
    ASSERT_TRUE (juce::JSON::parse ("{\"themes\":[],\"automs\":{\"A\":[]},\"videoFile\":\"v.mov\"}", project).wasOk());

    const auto reply = executor.executeCommand (project);

    // The reply is a separate object, so fields added to it, such as elapsed, stay out of the
    // document the timeline now holds.
    EXPECT_NE (reply.getDynamicObject(), project.getDynamicObject());
    EXPECT_TRUE (reply.hasProperty ("elapsed"));
    EXPECT_EQ (engine.timeline->project.getDynamicObject(), project.getDynamicObject()) << "the timeline holds the document it was given";
    EXPECT_EQ (engine.timeline->saveToJSON()["videoFile"].toString(), "v.mov");
}

TEST_F (ExecutorTest, ReplyIsTheRequestObjectItself)
{
    juce::var request;
    // The command name is unknown, yet the request still gets an answer and exactly one line goes
    // out.
    ASSERT_TRUE (juce::JSON::parse ("{\"command\":\"nope\",\"id\":9}", request).wasOk());

    const auto reply = executor.executeCommand (request);
    EXPECT_EQ (reply.getDynamicObject(), request.getDynamicObject());
    EXPECT_EQ (transport.getLines().size(), 1);
}

TEST_F (ExecutorTest, ListenerRegistrationFollowsTheTransportsLifetime)
{
    // The fixture's own transport accounts for the one listener already registered.
    EXPECT_EQ (engine.listenerList.size(), 1);

    {
        // A second transport adds its own listener and removes it when it leaves this scope.
        CapturingTransport second (&engine);
        EXPECT_EQ (engine.listenerList.size(), 2);
    }

    EXPECT_EQ (engine.listenerList.size(), 1);
}

// What goes on the wire must be JSON that any client's parser takes: JUCE's writer escapes the
// control character 7 as "\a", which JSON does not have. Each text must come back unchanged
// through a parser, and every escape in the wire text must be one that JSON knows.
TEST (WireText, EveryTextIsWrittenAsJsonThatReadsBackTheSame)
{
    // The texts cover the bell alone and doubled, and a literal backslash followed by a, which
    // must not be confused with the bell's escape. They also cover a backslash followed by the
    // bell, JSON's own short escapes, other control characters with 127, and a non-ASCII letter in
    // UTF-8.
    const juce::String texts[] = {
        juce::String::charToString (7),                                  // the bell alone
        "bell " + juce::String::charToString (7) + juce::String::charToString (7) + " twice",
        "\\a",                                                           // a backslash, then the letter a
        "\\" + juce::String::charToString (7),                           // a backslash, then the bell
        juce::String::charToString (8) + juce::String::charToString (12) + "\t\r\n\"",
        juce::String::charToString (1) + juce::String::charToString (31) + juce::String::charToString (127),
        juce::CharPointer_UTF8 ("caf\xc3\xa9"),
    };

    for (const auto& text : texts)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("origin", text);
        // The same text is also used inside a property name, so keys must be escaped the same way
        // as values.
        object->setProperty (juce::Identifier ("key" + text), 1);
        const auto wire = CommunicationInterface::toWireText (juce::var (object));

        // Walks every backslash, stepping two past each one so the escaped character is skipped.
        // In the text \\a, the escaped backslash is found at i, and the next search starts at the
        // a, so it is not read as a second escape.
        for (int i = wire.indexOfChar ('\\'); i >= 0; i = wire.indexOfChar (i + 2, '\\'))
            EXPECT_TRUE (juce::String ("\"\\/bfnrtu").containsChar (wire[i + 1])) << wire << " at " << i;

        juce::var parsed;
        // ASSERT stops this text before its fields are compared against an unparsed, empty var.
        ASSERT_TRUE (juce::JSON::parse (wire, parsed).wasOk()) << wire;
        EXPECT_EQ (parsed["origin"].toString(), text) << wire;
        EXPECT_TRUE (parsed.hasProperty (juce::Identifier ("key" + text))) << wire;
    }
}
