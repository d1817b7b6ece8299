#pragma once

#include "common/QVJuce.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <termios.h>

namespace qvtest
{

/**
    Runs a program on a pseudo-terminal of its own, as a shell in a terminal window would: its
    standard input and standard error are the terminal, which is its controlling terminal with
    the program in the foreground, so typed keys reach it and Ctrl+C raises SIGINT. Standard
    output goes to /dev/null. The test side plays the terminal window: it types, and reads what
    the program wrote. Reads never block longer than the time-out given.
*/
class TerminalProcess
{
public:
    TerminalProcess() = default;
    ~TerminalProcess();

    /** Opens the terminal and starts the program with its arguments (no shell). */
    bool start (const juce::StringArray& arguments, const juce::File& workingDirectory);

    /** Types the bytes on the terminal's keyboard. */
    bool type (const std::string& keys);

    /** Everything the program wrote to the terminal so far, as raw bytes. */
    std::string getOutput();

    /** Reads the terminal until the condition holds for its output; false on time-out. */
    bool waitForOutput (const std::function<bool (const std::string&)>& condition, int timeoutMs);

    /** Waits for the program to end; its exit status, -1000 on time-out, -signal if killed. */
    int waitForExit (int timeoutMs);

    void kill (int signal);

    /** The terminal's mode when it was opened, and now. */
    const termios& getInitialMode() const noexcept { return initialMode; }
    termios getMode() const;

    /** The lines a terminal would show for the output: carriage return moves to the start of
        the line, ESC [ K clears to its end, newline ends it. */
    static juce::StringArray getScreenLines (const std::string& output);

private:
    bool pump (int timeoutMs);

    pid_t pid = -1;
    int master = -1, slave = -1;
    termios initialMode {};
    std::string output;
    bool exited = false;
    int exitStatus = -1000;
};

} // namespace qvtest
