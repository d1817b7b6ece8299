#pragma once

#include "common/QVJuce.h"
#include "engine/AudioEngine.h"

class CliExecutor;

/**
    One request: built with the request message, run once against the engine, then deleted.
    The base class answers commands nobody knows.

    A command reads its keys from the request, does its slow work (loading themes, opening
    files) without holding any engine lock, and answers by adding keys to the request object,
    which it returns as the reply. Every command runs on the transport's command thread, one
    at a time.
*/
class AbstractCommand
{
public:
    /** The engine must outlive the command; the message is shared with the executor's copy. */
    AbstractCommand (QVAudioEngineV4::QVAudioEngine* engine, juce::var message);
    virtual ~AbstractCommand() = default;

    /** Runs the command; the reply is the request object with the command's keys added. The
        base class sets "error": "Command not understood". Command thread. */
    virtual juce::var executeCommand (CliExecutor* executor);

    /** The command the table lists under that name (compared exactly, case included), or the
        base class for a name it does not list. Any thread. */
    static std::unique_ptr<AbstractCommand> create (const juce::String& name,
                                                    QVAudioEngineV4::QVAudioEngine* engine,
                                                    const juce::var& message);

    QVAudioEngineV4::QVAudioEngine* engine;
    juce::var message;

    static const juce::Identifier paramError;

protected:
    /** The request's value of the key as text; the fallback when the key is absent. */
    juce::String getText (const juce::Identifier& key, const juce::String& fallback = {}) const;
    bool has (const juce::Identifier& key) const;
    void set (const juce::Identifier& key, const juce::var& value);
};

/** "audition": loads a theme for auditioning, starts, stops and unloads it. Adds "loaded" and
    "playing". The start's play-state callback is sent before the reply. Command thread; waits
    the engine's cue delay before starting a theme it has just loaded. */
class AuditionCommand : public AbstractCommand
{
public:
    using AbstractCommand::AbstractCommand;
    juce::var executeCommand (CliExecutor* executor) override;
};

/** "test": tells whether a theme of the library loads ("available"), touching nothing else.
    Command thread; opens the theme's files. */
class TestCommand : public AbstractCommand
{
public:
    using AbstractCommand::AbstractCommand;
    juce::var executeCommand (CliExecutor* executor) override;
};

/** "inflection": sets A, B, C and the music gain on the audition theme and on every timeline
    theme, and the video gain of the timeline. Command thread; takes the engine's playbackLock,
    then the timeline's callback lock, only while it writes the values. */
class InflectionCommand : public AbstractCommand
{
public:
    using AbstractCommand::AbstractCommand;
    juce::var executeCommand (CliExecutor* executor) override;
};

/** "timeline": edits the project, cues, starts and stops playback, dumps the project, starts
    and cancels offline renders; replies with the timeline's state. Command thread; a cue while
    playing waits the engine's cue delay, a cancel waits at most 500 ms for the running render. */
class TimelineCommand : public AbstractCommand
{
public:
    using AbstractCommand::AbstractCommand;
    juce::var executeCommand (CliExecutor* executor) override;

private:
    /** Adds or updates the request's "theme" placement and gives it back its "themeUuid" as
        text and, once its theme loaded, the theme's "themeConfig". */
    void placeTheme();
    /** The project document, as a copy of its top level, so that the "elapsed" the executor
        adds to the reply stays out of the project. */
    juce::var dumpProject();
    /** Stops playback, then queues a render of the project into "outputFile" with the executor
        as its only listener, and reports the result code. */
    void startRender (CliExecutor* executor);
};

/** "settings": chooses the audio device type and device, sets the engine settings, replies with
    the whole audio and MIDI configuration and saves the settings file. Command thread; device
    changes are made under the engine's playbackLock. */
class SettingsCommand : public AbstractCommand
{
public:
    using AbstractCommand::AbstractCommand;
    juce::var executeCommand (CliExecutor* executor) override;

private:
    /** The output device names of the current device type (of the first type when the current
        one is not listed). */
    juce::StringArray getCurrentTypeOutputNames() const;
    /** Library path, audio extension, pre-buffer size, cue delay, buffer on instantiation. */
    void applyEngineSettings();
    /** Adds the whole audio and MIDI configuration to the reply, in the reply's key order. */
    void addConfiguration();
};

/** "quit": stops whatever plays and ends the program after the reply has been sent. */
class QuitCommand : public AbstractCommand
{
public:
    using AbstractCommand::AbstractCommand;
    juce::var executeCommand (CliExecutor* executor) override;
};
