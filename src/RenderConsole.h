#pragma once

#include "common/QVJuce.h"

#include <mutex>

/**
    The terminal side of a render run from the command line: the keys and signals that cancel
    it, and the progress line on standard error.

    While a RenderConsole exists:
    - SIGINT, SIGTERM and SIGHUP only set a flag that cancelRequested() reports; SIGQUIT puts the
      terminal mode back before it takes its usual course. Signals that the process was started
      ignoring stay ignored. The previous handlers return with the destructor.
    - When standard input is the terminal of the foreground process group, the terminal runs in
      non-canonical mode without echo, and an Escape key (or a Ctrl+C that reaches it as a byte)
      read from it asks for cancelling.
    - When standard error is a terminal, showProgress draws one line there that redraws itself.
      If no logger is installed (log lines would go to standard error), a logger of its own
      writes every log line above the progress line instead of through it.
    The destructor restores the terminal mode, the signal handlers and the logger, and leaves the
    terminal on a fresh line; it runs on every way out of the scope that made it, exceptions
    included. Signal handlers are process-wide: one console at a time.

    Message thread, except where a method says otherwise.
*/
class RenderConsole
{
public:
    RenderConsole();
    ~RenderConsole();

    /** True once a cancelling signal arrived or Escape was read from the terminal; stays true.
        Reads what the terminal holds without waiting. */
    bool cancelRequested();

    /** Where a render stands, for the progress line. */
    struct Progress
    {
        /** Share of the file written, 0 to 1. */
        double fraction = 0.0;
        /** Length of the whole file, in seconds of audio. */
        double totalSeconds = 0.0;
        /** Wall-clock time since the render started, in seconds. */
        double elapsedSeconds = 0.0;
    };

    /** Redraws the progress line, at most every 100 ms; nothing when standard error is not a
        terminal. */
    void showProgress (const Progress& progress);

    /** Draws the line a last time and moves to a new line; nothing when standard error is not
        a terminal. */
    void finishProgress (const Progress& progress);

    /** The progress line's text: percent, time written of the total (m:ss), speed factor and
        time left, for example "Rendering  42%  1:03 of 2:30  12.5x  0:07 left". */
    static juce::String formatProgress (const Progress& progress);

    /** Seconds as m:ss, rounded down to whole seconds (the time left is rounded up before). */
    static juce::String formatTime (double seconds);

    /** Whether bytes read from a terminal hold a key press that cancels: Escape on its own (an
        escape byte that ends the bytes or is followed by another escape byte; one followed by
        anything else starts the sequence of a cursor or function key) or Ctrl+C. */
    static bool holdsCancelKey (const char* data, size_t size);

private:
    class LineLogger;

    void takeTerminal();
    void readTerminal();
    void installSignalHandlers();
    void restoreSignalHandlers();

    /** Writes the whole text to standard error. Under writeLock. */
    static void writeToStandardError (const juce::String& text);
    /** A log line above the progress line. Any thread; takes writeLock. */
    void writeLogLine (const juce::String& message);
    /** Draws text as the progress line. Under writeLock. */
    void drawLine (const juce::String& text);

    bool readsKeyboard = false;
    bool escapePressed = false;
    const bool drawsProgress;

    std::mutex writeLock;
    juce::String shownLine;          // under writeLock; empty while no line is shown
    juce::uint32 lastDrawMs = 0;

    std::unique_ptr<LineLogger> logger;

    JUCE_DECLARE_NON_COPYABLE (RenderConsole)
};
