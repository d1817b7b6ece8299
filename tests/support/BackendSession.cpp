/*
 * Starts the command-line backend as a child process in a scratch folder, pointing it at a
 * settings file. Requests go to it as single lines, and replies are read back one line at a time.
 */
#include "BackendSession.h"

#include <gtest/gtest.h>

namespace qvtest
{

BackendSession::BackendSession (juce::StringArray extraArgs, juce::File settings)
    : settingsFile (settings != juce::File() ? settings : scratch.getChildFile ("AE-Settings.json"))
{
    juce::StringArray args { QV_CLI_PATH, "-s", settingsFile.getFullPathName() };
    args.addArray (extraArgs);
    // started records whether the process launched.
    started = process.start (args, scratch.getFolder());
}

bool BackendSession::send (const juce::String& line)
{
    return process.write (line + "\n");
}

juce::String BackendSession::readLine (int timeoutMs)
{
    juce::String line;

    if (! process.readLine (line, timeoutMs))
    {
        ADD_FAILURE() << "no line from the backend within " << timeoutMs << " ms";
        // An empty string marks a timeout, and quit stops reading when it sees one.
        return {};
    }

    return line;
}

juce::StringArray BackendSession::exchange (const juce::String& request, int count)
{
    juce::StringArray lines;

    if (! send (request))
    {
        ADD_FAILURE() << "could not send " << request;
        return lines;
    }

    // Exactly count lines are read; a timed-out line is added as an empty string.
    for (int i = 0; i < count; ++i)
        lines.add (readLine());

    return lines;
}

bool BackendSession::quit()
{
    if (! send ("{\"command\":\"quit\"}"))
        return false;

    // Quitting stops what plays: its play-state callbacks come first.
    for (auto line = readLine(); line.isNotEmpty(); line = readLine())
        if (line.startsWith ("{\"command\": \"quit\""))
            return process.waitForExit (10000) == 0;

    return false;
}

} // namespace qvtest
