#include "QVCommands.h"
#include "CliExecutor.h"

using namespace QVAudioEngineV4;

namespace
{
    const juce::Identifier paramAction { "action" };
    const juce::Identifier paramLoaded { "loaded" };
    const juce::Identifier paramPlaying { "playing" };
    const juce::Identifier paramAvailable { "available" };
}

juce::var AuditionCommand::executeCommand (CliExecutor*)
{
    const auto theme = getText (Prop::track);
    const bool themeGiven = theme.isNotEmpty();

    // Loading stops and deletes the previous audition theme first, whether or not this one loads.
    if (themeGiven)
        set (paramLoaded, engine->loadAudition (theme));

    // The audition theme is swapped only by commands, which all run on this thread.
    const bool haveTheme = engine->themeProcessor != nullptr;
    const auto action = getText (paramAction, "NOP");

    if (! haveTheme)
    {
        set (paramPlaying, false);
    }
    else if (action.equalsIgnoreCase ("start") || action.equalsIgnoreCase ("play"))
    {
        // Waits the cue delay only for a theme loaded just now; reports (true, true).
        engine->startAudition (themeGiven);
        set (paramPlaying, true);
    }

    if (action.equalsIgnoreCase ("stop"))
    {
        engine->stopAudition();
        set (paramPlaying, false);
    }
    else if (action.equalsIgnoreCase ("unload"))
    {
        engine->unloadAudition();
        set (paramPlaying, false);
        set (paramLoaded, false);
    }

    return message;
}

juce::var TestCommand::executeCommand (CliExecutor*)
{
    if (has (Prop::track))
    {
        // Built exactly as an audition theme would be, never prepared or played, then deleted.
        const ThemeProcessor probe (getText (Prop::track), engine->libraryPath, engine->audioSettings.audioExtension);
        set (paramAvailable, probe.isLoaded());
    }

    return message;
}
