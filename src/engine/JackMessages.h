#pragma once

#include <juce_core/juce_core.h>

namespace QVAudioEngineV4
{

/** Sends the JACK client library's own error and information messages to the log instead of
    standard error. Without it, every look for a JACK server on a machine that runs none prints
    a handful of lines ("Cannot connect to server socket ...") to the terminal of whoever started
    the backend. Does nothing when the JACK library is not installed.

    Call it before the first JACK device type scans; any thread, idempotent. */
void routeJackMessagesToLog();

}
