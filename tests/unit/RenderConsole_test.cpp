/*
 * Tests the render console's terminal-free parts: deciding whether raw input bytes cancel a
 * render, and formatting the progress line and its times. Each test is a table of cases checked in
 * a loop, with the case name or input as the failure message.
 */
#include "RenderConsole.h"

#include <gtest/gtest.h>

// The parts of the render console that do not need a terminal: which key presses cancel, and
// the text of the progress line. The terminal and the signals are tested end to end.

TEST (RenderConsoleKeys, EscapeAloneAndCtrlCCancelButCursorAndFunctionKeysDoNot)
{
    // The bytes are kept as a std::string so that the empty case and the Escape bytes reach
    // holdsCancelKey with an explicit length.
    struct Case { const char* name; std::string bytes; bool cancels; };
    // A lone Escape cancels, even after typing or after complete cursor sequences. Escape followed
    // by a key sequence ("[A", "OP", "x") does not cancel.
    const Case cases[] {
        { "Escape",                  "\x1b",         true },
        { "Escape twice",            "\x1b\x1b",     true },
        { "typing, then Escape",     "abc\x1b",      true },
        { "Ctrl+C as a byte",        "\x03",         true },
        { "cursor up",               "\x1b[A",       false },
        { "F1",                      "\x1bOP",       false },
        { "Alt+x",                   "\x1bx",        false },
        { "cursor keys, then Escape", "\x1b[A\x1b[B\x1b", true },
        { "plain typing",            "q\n",          false },
        { "nothing",                 "",             false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (RenderConsole::holdsCancelKey (c.bytes.data(), c.bytes.size()), c.cancels) << c.name;
}

TEST (RenderConsoleProgress, LineShowsPercentTimesSpeedAndTimeLeft)
{
    struct Case { const char* name; RenderConsole::Progress progress; const char* line; };
    // In "under way", 42% of 150 s is 63 s, shown as 1:03, and 63 / 5.04 gives 12.5x. A
    // zero-length project shows "--x" and "-:--", and a fraction above 1 is shown as 100%.
    const Case cases[] {
        { "before the first report", { 0.0, 150.0, 0.0 },   "Rendering   0%  0:00 of 2:30  --x  -:-- left" },
        { "under way",               { 0.42, 150.0, 5.04 }, "Rendering  42%  1:03 of 2:30  12.5x  0:07 left" },
        { "done",                    { 1.0, 150.0, 10.0 },  "Rendering 100%  2:30 of 2:30  15.0x  0:00 left" },
        { "an hour",                 { 0.5, 3600.0, 30.0 }, "Rendering  50%  30:00 of 60:00  60.0x  0:30 left" },
        { "an empty project",        { 1.0, 0.0, 0.01 },    "Rendering 100%  0:00 of 0:00  --x  -:-- left" },
        { "out of range",            { 1.5, 60.0, 1.0 },    "Rendering 100%  1:00 of 1:00  60.0x  0:00 left" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (RenderConsole::formatProgress (c.progress), juce::String (c.line)) << c.name;
}

TEST (RenderConsoleProgress, TimesRoundDownToWholeSeconds)
{
    struct Case { double seconds; const char* text; };
    // Times are truncated, so 59.99 s gives 0:59, and a negative time gives 0:00.
    const Case cases[] { { 0.0, "0:00" }, { 59.99, "0:59" }, { 60.0, "1:00" }, { 61.5, "1:01" }, { 3599.0, "59:59" }, { -3.0, "0:00" } };

    for (const auto& c : cases)
        EXPECT_EQ (RenderConsole::formatTime (c.seconds), juce::String (c.text)) << c.seconds;
}
