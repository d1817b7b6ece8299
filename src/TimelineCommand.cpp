/*
 * Handles the timeline requests: clearing, cueing, loading a video, automation, placing or
 * removing a theme, then one action such as play, stop, render or cancel, and finally a report of
 * the playing state. Edits are applied before the action, so a request that cues and plays starts
 * from the new position. Whether playback was running is read before any edit; playback that
 * running is started again after a cue. placeTheme writes into the request's own track object, so
 * the reply shows what the timeline kept, and startRender hands the executor to the render so its
 * callbacks go to the client.
 */
#include "QVCommands.h"
#include "CliExecutor.h"

#include <cmath>

using namespace QVAudioEngineV4;

namespace
{
    const juce::Identifier paramAction       { "action" };
    const juce::Identifier paramClear        { "clear" };
    const juce::Identifier paramPosition     { "position" };
    const juce::Identifier paramVideoFile    { "setVideoFile" };
    const juce::Identifier paramVideoLoaded  { "videoLoaded" };
    const juce::Identifier paramAutoActive   { "setAutoActive" };
    const juce::Identifier paramOutputFile   { "outputFile" };
    const juce::Identifier paramMuteVideo    { "muteVideo" };
    const juce::Identifier paramErrorCode    { "errorCode" };
    const juce::Identifier replyPlaying      { "playing" };
    const juce::Identifier replyPosition     { "position" };
    const juce::Identifier replyLength       { "length" };
    const juce::Identifier replyAutoActive   { "autoActive" };

    /** A path from a request: absolute as given, relative to the working folder otherwise (the
        plain juce::File constructor only accepts absolute paths). Empty text gives File(). */
    juce::File fileFromRequest (const juce::String& path)
    {
        if (path.isEmpty())
            return {};

        return juce::File::isAbsolutePath (path) ? juce::File (path)
                                                 : juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    // Blocks the calling thread; zero or a negative delay waits not at all.
    void waitCueDelay (int milliseconds)
    {
        if (milliseconds > 0)
            juce::Thread::sleep (milliseconds);
    }
}

//==============================================================================
// The steps run in a fixed order: edits (clear, cue, video, automation, placement), then the
// action, then the state report. One request may combine them.
juce::var TimelineCommand::executeCommand (CliExecutor* executor)
{
    auto& timeline = *engine->timeline;
    const auto action = getText (paramAction, "NOP");
    // Read before the edits: a cue stops playback, and this flag is what starts it again. Example:
    // while playing, {"position": 10} with no action stops, cues to 10 s, waits cueDelay and plays
    // again.
    bool wasPlaying = engine->isTimelinePlaying();
    bool cued = false;

    // A missing key reads as void, which converts to false.
    if ((bool) message[paramClear])
    {
        timeline.clear();
        wasPlaying = false;   // clearing never restarts playback by itself
    }

    if (has (paramPosition))
    {
        engine->stopPlayback();
        const double seconds = toDoubleChecked (message[paramPosition]);
        timeline.setNextPlaybackPosition (secondsToSamplesSaturated (seconds));
        juce::Logger::writeToLog ("Cueing to position: " + juce::String (seconds) + " seconds");
        cued = true;
    }

    if (has (paramVideoFile))
        set (paramVideoLoaded, timeline.loadVideoFile (fileFromRequest (getText (paramVideoFile))));

    // Each property of the automations object replaces the automation of that name with the
    // property's array.
    if (auto* automations = message[Prop::automations].getDynamicObject())
        for (const auto& entry : juce::NamedValueSet (automations->getProperties()))
            timeline.replaceAutomation (entry.name.toString(), entry.value.getArray());

    if (has (paramAutoActive))
        timeline.automator.active = (bool) message[paramAutoActive];

    if (message[Prop::track].getDynamicObject() != nullptr)
    {
        // The uuid for a removal comes from the request's top level, not from the track object.
        if (has (paramAction) && action == "remove")
        {
            if (has (Prop::trackUuid))
            {
                const auto uuid = getText (Prop::trackUuid);
                timeline.removeTrack (uuid);
                juce::Logger::writeToLog ("Removed theme from timeline: " + uuid);
            }
            else
            {
                set (paramError, "Need a themeUuid to remove");
            }
        }
        else
        {
            placeTheme();
        }
    }

    // Returns before the action and the state report, after any edits above have been applied.
    if (action.equalsIgnoreCase ("dumpProject"))
        return dumpProject();

    if (action.equalsIgnoreCase ("stop"))
        engine->stopPlayback();
    else if (action.equalsIgnoreCase ("render"))
        startRender (executor);
    else if (action.equalsIgnoreCase ("cancel"))
        engine->cancelRenders (500);
    else if (action.equalsIgnoreCase ("start") || action.equalsIgnoreCase ("play") || wasPlaying)
    {
        if (cued)
            waitCueDelay (engine->cueDelay);

        engine->startPlayback();
    }

    set (replyPlaying, engine->isTimelinePlaying());
    // Sample counts are turned into seconds: with a processingSampleRate of 48000, 480000 samples
    // report 10.0.
    set (replyPosition, (double) timeline.getNextPlaybackPosition() / processingSampleRate);
    set (replyLength, (double) timeline.timelineLength / processingSampleRate);
    set (replyAutoActive, timeline.automator.active.load());
    return message;
}

void TimelineCommand::placeTheme()
{
    auto& timeline = *engine->timeline;

    // Shares its object with the request: the placement keeps it as its track data, and what is
    // written into it below reaches both the reply and the project.
    auto theme = message[Prop::track];
    timeline.addTrack (theme, engine);

    // Not null: executeCommand only calls this when the track is an object.
    auto* object = theme.getDynamicObject();

    if (! object->hasProperty (Prop::trackUuid))
        return;

    const auto uuid = object->getProperty (Prop::trackUuid).toString();
    // Writes the uuid back as text, so a number 7 becomes "7" in the reply and the project.
    object->setProperty (Prop::trackUuid, uuid);

    if (object->hasProperty (Prop::themeConfig))
        return;

    bool loaded = false;
    juce::var config;

    {
        // Processors are swapped under the timeline's callback lock.
        const juce::ScopedLock sl (timeline.getCallbackLock());

        if (auto* track = timeline.getTrack (uuid); track != nullptr && track->processor != nullptr)
        {
            loaded = true;

            if (auto* source = track->processor->themeSource.get())
                config = source->config;
        }
    }

    // Set when the track has a processor even without a theme source; the config is then void.
    if (loaded)
        object->setProperty (Prop::themeConfig, config);
}

juce::var TimelineCommand::dumpProject()
{
    // The reply gets a top-level object of its own with the same properties.
    auto project = engine->timeline->saveToJSON();

    if (auto* document = project.getDynamicObject())
        return juce::var (new juce::DynamicObject (*document));

    return project;
}

void TimelineCommand::startRender (CliExecutor* executor)
{
    // Playback stops even when there is no output file, and then nothing else happens.
    engine->stopPlayback();

    if (! has (paramOutputFile))
        return;

    const auto file = fileFromRequest (getText (paramOutputFile));
    // Absent muteVideo means the video plays.
    const bool muteVideo = message.getProperty (paramMuteVideo, false);
    const auto path = file.getFullPathName();

    juce::Logger::writeToLog ("Rendering to file " + path + " video " + (muteVideo ? "muted" : "playing"));

    // The reply must reach the client before the render's end, however short the render.
    if (executor != nullptr)
        executor->holdRenderCallbacksUntilReply();

    const int code = engine->render (file, muteVideo, executor);
    set (paramErrorCode, code);

    // Only -3 and -2 get an error text; any other code is logged as a render that started.
    if (code == -3)
        set (paramError, "Audio format not supported");
    else if (code == -2)
        set (paramError, "Cannot open file for writing");
    else
        juce::Logger::writeToLog ("Rendering to file " + path + " started");
}
