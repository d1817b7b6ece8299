#pragma once

#include "ProcessRunner.h"
#include "TestSupport.h"

namespace qvtest
{

/**
    The real backend (QuilvarnCLI) in stdin mode, driven the way a front end drives it: lines
    of JSON in, lines of JSON out. It runs in a scratch folder of its own with "-s" naming a
    settings file, so no user file is touched.
*/
struct BackendSession
{
    /** Starts the backend with the extra arguments and "-s" the given settings file, or
        "AE-Settings.json" in the scratch folder when none is given. */
    explicit BackendSession (juce::StringArray extraArgs = {}, juce::File settingsFile = {});

    /** Writes the text and a newline to the backend's standard input. */
    bool send (const juce::String& line);

    /** The next line of standard output; empty (and a test failure) when none comes in time. */
    juce::String readLine (int timeoutMs = 20000);

    /** Sends the request and returns the next count lines it brings. */
    juce::StringArray exchange (const juce::String& request, int count);

    /** Sends {"command":"quit"}, reads up to its reply (past the callbacks of what it stops) and
        waits for the exit; true for status 0. */
    bool quit();

    TempFolder scratch;
    juce::File settingsFile;
    ProcessRunner process;
    bool started = false;
};

} // namespace qvtest
