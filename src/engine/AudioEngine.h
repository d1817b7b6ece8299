#pragma once

#include "common/QVJuce.h"
#include "common/EngineTypes.h"
#include "engine/OutputChain.h"
#include "engine/RenderJob.h"
#include "common/SharedResources.h"
#include "engine/Timeline.h"

namespace QVAudioEngineV4
{

/** What the engine reports to the command layer. */
class AudioEngineListener
{
public:
    virtual ~AudioEngineListener() = default;
    virtual void catchException (int, std::string, int) {}
    virtual void inflectionSliderChanged (int index, float value) = 0;
    virtual void musicVolumeChanged (float value) = 0;
    virtual void movieVolumeChanged (float value) = 0;
    virtual void auxSliderChanged (int index, float value) = 0;
    virtual void playStateChanged (bool playing, bool audition) = 0;
};

/**
    The one audio engine of the process: the audio device and the output chain that feeds it,
    the timeline, the audition theme, MIDI input and its mappings, the engine settings, the
    listeners of the command layer and the pool that runs offline renders.
*/
class QVAudioEngine : public juce::MidiInputCallback
{
public:
    QVAudioEngine();
    ~QVAudioEngine() override;

    //==============================================================================
    // MIDI control. A controller drives the engine through three kinds of message, whatever
    // their channel: machine control stop, play and rewind; note 9 (on or off) as a panic stop;
    // and control changes, mapped by midiMappings to the engine parameters, which reach the
    // listeners as slider moves (value / 63.5, so 0 to 2) and, during an audition, the audition
    // theme's inflections and music gain. Everything else is ignored.

    /** MIDI input thread (tests call it from any thread but the device thread). The playback
        operations it calls take playbackLock; the audition theme is reached only under
        playbackLock, so the command thread cannot delete it meanwhile; the slider listeners are
        called without playbackLock (they need no ordering against play-state reports, and a
        command holding it must not hold up a controller). */
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    /** The mappings as a JSON object, parameter name -> controller number, for every mapping to
        a parameter that exists: in the map's slot order, most recent first within a slot; a
        parameter mapped from several controllers is reported once, with the controller visited
        last. Any thread; holds the mappings' lock while reading them. */
    juce::var getMidiMappings() const;

    //==============================================================================
    // Playback control. What plays is the player source's current processor: none (idle), the
    // timeline, or the audition theme. Every operation below takes playbackLock for its whole
    // run, listener calls included, so the command thread and the MIDI thread never interleave
    // inside one and each listener hears the play-state changes in the order they happened.
    // None of them runs on the device thread.

    /** Makes the timeline play from where it stands: ends an audition that plays (reporting
        (false, true) first), prepares the chain, installs the timeline, logs the placements and
        reports (true, false). Command or MIDI thread; takes playbackLock. */
    void startPlayback();
    /** Stops the timeline if it is what plays, keeping its position; reports (false, false).
        Command or MIDI thread; takes playbackLock. */
    void stopPlayback();
    /** Stops the audition if it is what plays; the theme stays loaded. Reports (false, true).
        Command or MIDI thread; takes playbackLock. */
    void stopAudition();

    /** Replaces the audition theme by the theme themeId of the library: stops and deletes the
        current one, then loads and prepares the new one outside playbackLock and stores it only
        if it loaded. Returns whether it loaded; on failure no audition theme is left. Pass the
        result to startAudition so that the cue delay applies to a theme this command loaded.
        Command thread; takes playbackLock for the swaps, never while loading. */
    bool loadAudition (const juce::String& themeId);
    /** Stops and deletes the audition theme. Command thread; takes playbackLock. */
    void unloadAudition();

    /** Makes the loaded audition theme play and reports (true, true); does nothing without one.
        justLoaded says the theme was loaded by the same command: then the calling thread first
        waits cueDelay milliseconds (outside playbackLock, so MIDI stops are not held up). A
        playing timeline is replaced without being stopped: its playing flag stays set and no
        (false, false) is reported. Command thread; takes playbackLock after the wait. */
    void startAudition (bool justLoaded);

    /** True while the audition theme is what the output chain plays. Any thread but the device
        thread; takes playbackLock. */
    bool isAuditioning() const;
    /** True while the timeline is what the output chain plays. Any thread but the device thread;
        takes playbackLock. */
    bool isTimelinePlaying() const;

    //==============================================================================
    // Settings file

    /** Prepares the chain and a loaded audition theme (taken out of the chain meanwhile when it
        plays) for the device that is now open. Whoever changes the device calls it. Command or
        start-up thread, holding playbackLock across the device change and this call. */
    void prepareForCurrentDevice();

    /** "AE-Settings.json" in "Quilvarn Pro" in "Application Support" under the user's
        application data folder. Only builds the path. Any thread. */
    static juce::File getDefaultAudioSettingsFile();

    /** Makes file the settings file and applies it: the library path, the audio extension, the
        pre-buffer size, the MIDI mappings (added to the present ones) and the device set-up
        (device type by name, listed device names only, always 48000 Hz, the buffer size and the
        channel masks), then prepares the output chain for the device that is open. Without a
        file at the path it writes the current settings there instead (see saveSettings; a
        folder in the way is logged and left alone). A file that is not a JSON object is left
        as it is and nothing is applied (logged). Device errors are logged with
        "Error restoring audio settings: ".
        Start-up (message) thread or command thread; holds playbackLock while it changes the
        device and prepares the chain (up to 1.5 s when the device type changes: the device
        manager pauses between closing a device and opening another type). */
    void initialiseWithSettings (const juce::File& file);

    /** Writes the current settings to file as JSON: "enginePath", "libraryPath",
        "audioExtension", "preBufferSize", "midiMappings", "deviceSetup". Creates the folder if
        needed and replaces the file only once the new content is on disk (through a temporary
        file in the same folder, renamed over it), so a crash or a full disk leaves the previous
        file whole. A failure is logged; it leaves no new file and no temporary file.
        Command or start-up thread. */
    void saveSettings (const juce::File& file) const;

    /** The current device's buffer size (0 without a device) and rate (48000 without one). */
    int getDeviceBufferSize() const;
    double getDeviceSampleRate() const;

    //==============================================================================
    // Offline rendering

    /** Renders the timeline's project into file (48000 Hz, stereo, 24 bits; WAV for ".wav",
        AIFF for ".aif" and ".aiff", AAC for ".aac") on the render pool, from a private copy of
        the project, so that playback and editing of the timeline go on meanwhile. The file ends
        at the timeline's length at the time of the call. muteVideo keeps the video soundtrack
        out of the mix. The listener, if any, hears progress and the end from the pool thread.
        Returns 0 when the job is queued (a file already at the path is replaced), -2 when the
        file cannot be written or no writer exists for it, -3 for any other extension; on a
        negative result nothing is queued and a file already at the path is left as it was.
        Command thread; returns once every theme of the project is loaded. */
    int render (const juce::File& file, bool muteVideo, RenderJob::Listener* listener);

    /** Takes a listener off every render job; returns after any call to it in progress. A
        transport calls this before its executor goes. Any thread. */
    void removeRenderListener (RenderJob::Listener* listener);

    /** Removes every queued render job and interrupts the running ones, waiting at most
        timeoutMs for them. Returns true when none is left. Any thread but a render thread. */
    bool cancelRenders (int timeoutMs);

    //==============================================================================
    // Listener registration is safe from any thread: the list is guarded by its own lock,
    // which is also held while the listeners are called.
    void addListener (AudioEngineListener* listener);
    void removeListener (AudioEngineListener* listener);

    //==============================================================================
    juce::AudioDeviceManager deviceManager;
    juce::File settingsFile;
    juce::File libraryPath;
    int cueDelay = 0;
    AudioSettings audioSettings;
    /** The read-ahead size, in samples, of the themes this engine loads (the audition and every
        timeline track, those of a render too). Not a user setting: the pre-buffer size in
        audioSettings is only stored and reported. Tests change it, while no theme loads, to show
        that a render does not depend on it. */
    int themeReadAheadSize = ThemeProcessor::defaultReadAheadSize;
    juce::SharedResourcePointer<SharedFormatManager> formatManager;
    /** The theme loaded for auditioning, or null. Written only under playbackLock (by
        loadAudition and unloadAudition); read under it by the playback operations. */
    std::unique_ptr<ThemeProcessor> themeProcessor;
    /** The block size the audition theme was last prepared for. Under playbackLock. */
    int auditionBlockSize = 0;
    std::unique_ptr<OutputSourcePlayer> outputPlayer;
    std::unique_ptr<AudioProcessorPlayerSource> playerSource;
    std::unique_ptr<Timeline> timeline;
    juce::ListenerList<AudioEngineListener, juce::Array<AudioEngineListener*, juce::CriticalSection>> listenerList;
    std::unique_ptr<juce::MidiInput> midiInput;
    /** The engine parameters a controller can drive; fixed after construction. */
    juce::StringArray parameterNames;
    /** Controller number -> index in parameterNames. Written by the constructor and the settings
        load, read by the MIDI thread and the settings command: every access goes through the
        map's own lock. Iterations, and set() outside the constructor, hold getLock()
        themselves: set() stores the value after the map has released its lock. */
    juce::HashMap<int, int, juce::DefaultHashFunctions, juce::CriticalSection> midiMappings;
    juce::SharedResourcePointer<BufferingThreadsArray> bufferingThreads;
    /** The render jobs that exist; declared before the pool, whose destructor deletes them. */
    RenderRegistry renderRegistry;
    juce::ThreadPool renderPool;

    /** Serialises the playback operations, the audition swaps and the play-state reports between
        the command thread and the MIDI thread. Recursive (stopAudition runs inside
        loadAudition). Never taken by the device thread, which only try-locks inside the output
        chain; never held while a theme loads or during the cue delay. Lock order: playbackLock,
        then the timeline's callback lock or the listener list's lock. */
    juce::CriticalSection playbackLock;

protected:
    /** Called by saveSettings once the new settings are on disk in the temporary file, just
        before it replaces the settings file; returning false abandons the save there, as a
        crash at that point would (the temporary file is then removed). A seam for tests. */
    virtual bool readyToReplaceSettingsFile (const juce::File& temporaryFile) const;

private:
    /** Prepares the output player at the device's rate and block size, and the player source
        and the timeline at the processing rate with the device's block size. */
    void prepareOutputChain();
    /** Calls playStateChanged on every listener, last added first. Under playbackLock. */
    void notifyPlayState (bool playing, bool audition);
    /** Unlocked forms of the queries, for callers that hold playbackLock. */
    bool auditionIsCurrent() const;
    bool timelineIsCurrent() const;
    /** Under playbackLock: uninstalls the audition theme if it plays and reports (false, true). */
    void stopAuditionLocked();
    /** Under playbackLock: takes the audition theme out (stopping it first) for deletion after
        the lock is released. */
    std::unique_ptr<ThemeProcessor> takeAuditionLocked();
    /** One log entry per track that has a theme processor, in track order. */
    static juce::StringArray describeTracks (const Timeline& timeline);

    /** A writer for a render into file, on a stream opened on it; the result code says why
        there is none (-2 or -3). A file already at the path is replaced only once a writer
        exists. */
    std::unique_ptr<juce::AudioFormatWriter> createRenderWriter (const juce::File& file, int& result);

    // Settings file helpers (command or start-up thread).
    juce::var createSettingsObject() const;
    juce::var createDeviceSetupObject() const;
    juce::Result writeSettingsText (const juce::File& file, const juce::String& text) const;
    void applySettings (const juce::var& settings);
    void addMidiMappings (const juce::var& mappings);
    /** Applies a "deviceSetup" object to the device manager; returns its error text. */
    juce::String applyDeviceSetup (const juce::var& setup);
    /** Prepares the audition theme for the device's block size; one that plays is taken out of
        the chain for that and put back. Under playbackLock, with an audition theme loaded. */
    void prepareAudition();

    // MIDI helpers (MIDI thread).
    void handleMachineControl (int command);
    void handleControllerMove (int controller, int value);
    /** The parameter index mapped to the controller, or -1. Takes the mappings' lock. */
    int getMappedParameter (int controller) const;
    /** True when the timeline has a track or a loaded video soundtrack. */
    bool timelineHasMaterial() const;
    /** The audition theme's source while the audition plays, else null. Under playbackLock. */
    ThemeSource* getPlayingAuditionSourceLocked() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QVAudioEngine)
};

} // namespace QVAudioEngineV4
