/*
 * Runs a program on a pseudo-terminal from openpty and keeps both ends. The program gets the slave
 * side as its standard input, standard error and controlling terminal, while the test types into
 * and reads from the master side. pump is the only reader and appends to output, which is never
 * cleared, so getOutput, waitForOutput and waitForExit all see everything written since start.
 * getScreenLines turns those bytes into what a terminal would show.
 */
#include "TerminalProcess.h"
#include "ProcessRunner.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qvtest
{

TerminalProcess::~TerminalProcess()
{
    if (pid > 0 && waitForExit (0) == -1000)
    {
        kill (SIGKILL);
        waitForExit (5000);
    }

    for (int fd : { master, slave })
        if (fd >= 0)
            ::close (fd);
}

// The mode is read before the program can change it, so a test can compare getMode against it.
bool TerminalProcess::start (const juce::StringArray& arguments, const juce::File& workingDirectory)
{
    if (::openpty (&master, &slave, nullptr, nullptr, nullptr) != 0)
        return false;

    ::tcgetattr (slave, &initialMode);

    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    const ArgumentVector argv (arguments);

    const auto dir = workingDirectory.getFullPathName().toStdString();

    pid = ::fork();

    if (pid == 0)
    {
        // A session of its own whose controlling terminal is the pseudo-terminal.
        ::setsid();

        // This works only because setsid came first: just a session leader without a controlling
        // terminal can take one. This failure exits 126, while a chdir or execv failure exits 127.
        if (::ioctl (slave, TIOCSCTTY, 0) != 0)
            ::_exit (126);

        // A test may end the program with a signal that dumps core: no core file.
        const rlimit noCore { 0, 0 };
        ::setrlimit (RLIMIT_CORE, &noCore);

        const int devNull = ::open ("/dev/null", O_WRONLY);
        ::dup2 (slave, 0);
        ::dup2 (devNull, 1);
        ::dup2 (slave, 2);

        // Only descriptors above 2 are closed, since one of these could itself be 0, 1 or 2 after
        // dup2.
        for (int fd : { master, slave, devNull })
            if (fd > 2)
                ::close (fd);

        if (! dir.empty() && ::chdir (dir.c_str()) != 0)
            ::_exit (127);

        ::execv (argv.get()[0], argv.get());
        ::_exit (127);
    }

    // The test keeps the terminal's slave side open, so its mode outlives the program and reads
    // from the master side do not fail when the program ends.
    ::fcntl (master, F_SETFL, O_NONBLOCK);
    return pid > 0;
}

// A single write; a partial write counts as failure, with no retry.
bool TerminalProcess::type (const std::string& keys)
{
    return ::write (master, keys.data(), keys.size()) == (ssize_t) keys.size();
}

bool TerminalProcess::pump (int timeoutMs)
{
    pollfd fd { master, POLLIN, 0 };

    if (::poll (&fd, 1, timeoutMs) <= 0 || (fd.revents & POLLIN) == 0)
        return false;

    char buffer[4096];
    const auto bytes = ::read (master, buffer, sizeof (buffer));

    if (bytes <= 0)
        return false;

    output.append (buffer, (size_t) bytes);
    return true;
}

std::string TerminalProcess::getOutput()
{
    while (pump (0)) {}
    return output;
}

// The condition is checked first, so one already true returns at once even with no time left;
// waits come in slices of at most 50 ms, so with 120 ms left it waits 50.
bool TerminalProcess::waitForOutput (const std::function<bool (const std::string&)>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        if (condition (getOutput()))
            return true;

        const auto now = juce::Time::getMillisecondCounter();

        if (now >= deadline)
            return false;

        pump ((int) juce::jmin ((juce::uint32) 50, deadline - now));
    }
}

// After reaping, the terminal is drained once more so bytes written just before the exit are kept.
int TerminalProcess::waitForExit (int timeoutMs)
{
    if (exited)
        return exitStatus;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        int status = 0;

        if (::waitpid (pid, &status, WNOHANG) == pid)
        {
            exited = true;
            exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -WTERMSIG (status);
            getOutput();
            return exitStatus;
        }

        if (juce::Time::getMillisecondCounter() >= deadline)
            return -1000;

        // Keep the terminal drained so the program never blocks writing to it.
        if (! pump (20))
            juce::Thread::sleep (5);
    }
}

void TerminalProcess::kill (int signal)
{
    if (pid > 0 && ! exited)
        ::kill (pid, signal);
}

termios TerminalProcess::getMode() const
{
    termios mode {};
    ::tcgetattr (slave, &mode);
    return mode;
}

// column is the cursor: a byte overwrites at it or appends, and ESC [ K cuts the line there. For
// "abc\rX\x1b[K\n" the line is "abc", the cursor goes to 0, X gives "Xbc", and the clear leaves
// "X". Each byte takes one column, multibyte characters included.
juce::StringArray TerminalProcess::getScreenLines (const std::string& text)
{
    juce::StringArray lines;
    std::string line;
    size_t column = 0;

    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];

        if (text.compare (i, 3, "\x1b[K") == 0)
        {
            line.resize (column);
            i += 2;
        }
        else if (c == '\r')
        {
            column = 0;
        }
        else if (c == '\n')
        {
            lines.add (juce::String::fromUTF8 (line.data(), (int) line.size()));
            line.clear();
            column = 0;
        }
        else
        {
            if (column < line.size())
                line[column] = c;
            else
                line.push_back (c);

            ++column;
        }
    }

    if (! line.empty())
        lines.add (juce::String::fromUTF8 (line.data(), (int) line.size()));

    return lines;
}

} // namespace qvtest
