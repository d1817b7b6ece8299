/*
 * Gives the command-line render a terminal: it notices cancel requests from the keyboard and from
 * signals, and draws one progress line on standard error with log lines written above it. The
 * constructor installs flag-setting handlers for SIGINT, SIGTERM and SIGHUP and a SIGQUIT handler
 * that restores the terminal, switches standard input to unechoed single-key reads when the
 * process owns the terminal, and routes the log through LineLogger when standard error is a
 * terminal and no logger is set. showProgress, finishProgress and writeLogLine share writeLock and
 * shownLine so lines from different threads do not interleave. The destructor ends the line,
 * restores the terminal mode, then the saved signal actions.
 */
#include "RenderConsole.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace
{
    constexpr char escapeKey = '\x1b';
    constexpr char controlC = '\x03';
    const char* const clearToEndOfLine = "\x1b[K";
    // Progress is redrawn at most this often; the first draw and finishProgress are not held back.
    constexpr juce::uint32 minimumRedrawIntervalMs = 100;

    // Process-wide, because signal handlers read and write them.
    volatile std::sig_atomic_t cancelSignalArrived = 0;
    // Set before tcsetattr runs, so a quitting signal that arrives during the call still puts the
    // mode back.
    volatile std::sig_atomic_t terminalModeChanged = 0;
    termios savedTerminalMode {};

    const int cancellingSignals[] { SIGINT, SIGTERM, SIGHUP };
    constexpr int quittingSignal = SIGQUIT;

    struct SavedHandler
    {
        int signal;
        struct sigaction action;
    };

    // One slot per handled signal; restoreSignalHandlers writes every slot back, including the
    // ones install skipped.
    SavedHandler savedHandlers[] { { SIGINT, {} }, { SIGTERM, {} }, { SIGHUP, {} }, { SIGQUIT, {} } };

    /** Async-signal-safe. */
    void putTerminalModeBack() noexcept
    {
        // Checking and clearing the flag means the mode goes back once per change, whether the
        // handler or the destructor gets there first.
        if (terminalModeChanged != 0)
        {
            ::tcsetattr (STDIN_FILENO, TCSANOW, &savedTerminalMode);
            terminalModeChanged = 0;
        }
    }

    void onCancellingSignal (int)
    {
        // Setting the flag is the only work done here; cancelRequested reads it on its next poll.
        cancelSignalArrived = 1;
    }

    /** Installed with SA_RESETHAND: the signal raised again takes its default course. */
    void onQuittingSignal (int signal)
    {
        // The mode goes back before the signal is raised again, so the shell is not left without
        // echo.
        putTerminalModeBack();
        ::raise (signal);
    }

    /** Remembers the signal's action and installs the handler, unless the signal is ignored:
        a program started with nohup, or in the background by a script, keeps ignoring it. */
    void install (int signal, void (*handler) (int), int flags)
    {
        for (auto& saved : savedHandlers)
        {
            // A signal whose action cannot be read, or that is ignored, keeps its action.
            if (saved.signal != signal || ::sigaction (signal, nullptr, &saved.action) != 0
                || saved.action.sa_handler == SIG_IGN)
                continue;

            struct sigaction action {};
            action.sa_handler = handler;
            sigemptyset (&action.sa_mask);
            // SA_RESTART lets system calls interrupted by a cancel signal resume instead of
            // failing with EINTR.
            action.sa_flags = flags;
            ::sigaction (signal, &action, nullptr);
        }
    }
}

//==============================================================================
/** Writes log lines above the progress line. Called on any thread that logs. */
class RenderConsole::LineLogger : public juce::Logger
{
public:
    explicit LineLogger (RenderConsole& c) : console (c) {}

    void logMessage (const juce::String& message) override { console.writeLogLine (message); }

private:
    RenderConsole& console;
};

//==============================================================================
RenderConsole::RenderConsole()
    : drawsProgress (::isatty (STDERR_FILENO) == 1)
{
    // Cleared so that a signal caught by an earlier console does not cancel this render.
    cancelSignalArrived = 0;
    installSignalHandlers();
    takeTerminal();

    // With a file logger already set (the logfile option), log lines go to that file and the
    // progress line is drawn alone.
    if (drawsProgress && juce::Logger::getCurrentLogger() == nullptr)
    {
        logger = std::make_unique<LineLogger> (*this);
        juce::Logger::setCurrentLogger (logger.get());
    }
}

RenderConsole::~RenderConsole()
{
    {
        const std::lock_guard<std::mutex> lg (writeLock);

        if (shownLine.isNotEmpty())
            writeToStandardError ("\n");

        shownLine = {};
    }

    // The current logger is unset only if it is still this console's.
    if (logger != nullptr && juce::Logger::getCurrentLogger() == logger.get())
        juce::Logger::setCurrentLogger (nullptr);

    if (terminalModeChanged != 0)
    {
        // Blocking SIGTTOU lets the mode go back even if the shell moved the process to the
        // background meanwhile; otherwise the terminal would stop it.
        sigset_t ttou, previous;
        sigemptyset (&ttou);
        sigaddset (&ttou, SIGTTOU);
        ::pthread_sigmask (SIG_BLOCK, &ttou, &previous);
        putTerminalModeBack();
        ::pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    }

    restoreSignalHandlers();
}

void RenderConsole::installSignalHandlers()
{
    for (int signal : cancellingSignals)
        install (signal, onCancellingSignal, SA_RESTART);

    install (quittingSignal, onQuittingSignal, SA_RESETHAND);
}

void RenderConsole::restoreSignalHandlers()
{
    for (const auto& saved : savedHandlers)
        ::sigaction (saved.signal, &saved.action, nullptr);
}

void RenderConsole::takeTerminal()
{
    // A process in the background would be stopped by the terminal for changing its mode or
    // reading from it.
    if (::isatty (STDIN_FILENO) != 1 || ::tcgetpgrp (STDIN_FILENO) != ::getpgrp())
        return;

    // If the mode cannot be read, the terminal is left as it is and the keyboard is never read.
    if (::tcgetattr (STDIN_FILENO, &savedTerminalMode) != 0)
        return;

    // Keys arrive one by one without Enter and are not echoed; reads return at once. Ctrl+C
    // still raises SIGINT.
    auto mode = savedTerminalMode;
    // ISIG stays on, so Ctrl+C still raises SIGINT.
    mode.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
    // With VMIN and VTIME at 0, read returns at once with whatever bytes are waiting, possibly
    // none.
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;

    terminalModeChanged = 1;

    if (::tcsetattr (STDIN_FILENO, TCSANOW, &mode) != 0)
    {
        // A failed switch restores the saved mode and clears the flag; readsKeyboard stays false.
        putTerminalModeBack();
        return;
    }

    readsKeyboard = true;
}

//==============================================================================
bool RenderConsole::cancelRequested()
{
    // Once a cancel key is seen the flag sticks and the terminal is not read again.
    if (readsKeyboard && ! escapePressed)
        readTerminal();

    return escapePressed || cancelSignalArrived != 0;
}

void RenderConsole::readTerminal()
{
    for (;;)
    {
        pollfd input { STDIN_FILENO, POLLIN, 0 };

        // A zero timeout never blocks: no waiting bytes, or a poll error, just returns.
        if (::poll (&input, 1, 0) <= 0)
            return;

        if ((input.revents & POLLIN) == 0)
        {
            readsKeyboard = false;   // hung up
            return;
        }

        char bytes[256];
        const auto count = ::read (STDIN_FILENO, bytes, sizeof (bytes));

        if (count < 0 && errno == EINTR)
            continue;

        // A read of 0 is end of input; the keyboard is not read again.
        if (count <= 0)
        {
            readsKeyboard = false;
            return;
        }

        if (holdsCancelKey (bytes, (size_t) count))
        {
            escapePressed = true;
            return;
        }
    }
}

bool RenderConsole::holdsCancelKey (const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] == controlC)
            return true;

        // A lone Esc at the end of a read, or two in a row, cancels; Esc followed by another byte,
        // as in the sequences arrow keys send ("\x1b[A"), does not.
        if (data[i] == escapeKey && (i + 1 == size || data[i + 1] == escapeKey))
            return true;
    }

    return false;
}

//==============================================================================
juce::String RenderConsole::formatTime (double seconds)
{
    // Negative times show as 0:00; 125.7 seconds floors to 125 and shows as "2:05".
    const auto whole = (juce::int64) std::floor (juce::jmax (0.0, seconds));
    return juce::String (whole / 60) + ":" + juce::String (whole % 60).paddedLeft ('0', 2);
}

juce::String RenderConsole::formatProgress (const Progress& progress)
{
    const auto fraction = juce::jlimit (0.0, 1.0, progress.fraction);
    const auto total = juce::jmax (0.0, progress.totalSeconds);
    const auto written = fraction * total;

    juce::String speed ("--x"), left ("-:--");

    // Until something has been written and time has passed, the speed and time left show
    // placeholders.
    if (progress.elapsedSeconds > 0.0 && written > 0.0)
    {
        // Writing 30 of 90 seconds in 10 seconds gives 3.0x and ceil(60 / 3) = 20 seconds, shown
        // as "0:20" left.
        const auto factor = written / progress.elapsedSeconds;
        speed = juce::String (factor, 1) + "x";
        left = formatTime (std::ceil ((total - written) / factor));
    }

    // The percentage is truncated, so a fraction of 0.999 shows as 99%.
    return "Rendering " + juce::String ((int) (fraction * 100.0)).paddedLeft (' ', 3) + "%  "
         + formatTime (written) + " of " + formatTime (total) + "  "
         + speed + "  " + left + " left";
}

void RenderConsole::showProgress (const Progress& progress)
{
    if (! drawsProgress)
        return;

    const std::lock_guard<std::mutex> lg (writeLock);

    // Unsigned subtraction keeps the interval right when the millisecond counter wraps.
    if (shownLine.isNotEmpty() && juce::Time::getMillisecondCounter() - lastDrawMs < minimumRedrawIntervalMs)
        return;

    const auto text = formatProgress (progress);

    if (text != shownLine)
        drawLine (text);
}

void RenderConsole::finishProgress (const Progress& progress)
{
    if (! drawsProgress)
        return;

    const std::lock_guard<std::mutex> lg (writeLock);
    // Drawn without the throttle, then the line is ended; the empty shownLine stops writeLogLine
    // from redrawing it.
    drawLine (formatProgress (progress));
    writeToStandardError ("\n");
    shownLine = {};
}

void RenderConsole::drawLine (const juce::String& text)
{
    // "\r" returns to the start of the line and the clear code erases what a longer earlier line
    // left behind.
    writeToStandardError ("\r" + text + clearToEndOfLine);
    shownLine = text;
    lastDrawMs = juce::Time::getMillisecondCounter();
}

void RenderConsole::writeLogLine (const juce::String& message)
{
    const std::lock_guard<std::mutex> lg (writeLock);

    // Clear the progress line, write the log line in its place, draw the line again below.
    juce::String text;

    // The log line is written over the progress line rather than after it.
    if (shownLine.isNotEmpty())
        text << "\r" << clearToEndOfLine;

    text << message << "\n";

    // Redrawn without a newline, so the next drawLine overwrites it in place.
    if (shownLine.isNotEmpty())
        text << shownLine << clearToEndOfLine;

    writeToStandardError (text);
}

void RenderConsole::writeToStandardError (const juce::String& text)
{
    const char* data = text.toRawUTF8();
    auto remaining = text.getNumBytesAsUTF8();

    while (remaining > 0)
    {
        // write may take fewer bytes than offered; the loop continues from there, retries on EINTR
        // and drops the rest on any other error.
        const auto written = ::write (STDERR_FILENO, data, remaining);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return;

        data += written;
        remaining -= (size_t) written;
    }
}
