#include "engine/AudioEngine.h"
#include "engine/JackMessages.h"
#include "common/CheckedJson.h"

#include <filesystem>

namespace QVAudioEngineV4
{

namespace
{
    struct DefaultMapping
    {
        int controller;
        const char* parameter;
    };

    const char* const engineParameterNames[] = {
        "Unknown", "InflectionA", "InflectionB", "InflectionC", "SoundTrackVolume", "MusicVolume",
        "Aux1", "Aux2", "Aux3", "Aux4", "Aux5", "Aux6", "Aux7", "Aux8"
    };

    const DefaultMapping defaultMidiMappings[] = {
        { 21, "InflectionA" }, { 22, "InflectionB" }, { 23, "InflectionC" },
        { 24, "SoundTrackVolume" }, { 25, "MusicVolume" },
        { 41, "Aux1" }, { 42, "Aux2" }, { 43, "Aux3" }, { 44, "Aux4" },
        { 45, "Aux5" }, { 46, "Aux6" }, { 47, "Aux7" }, { 48, "Aux8" }
    };
}

QVAudioEngine::QVAudioEngine()
{
    settingsFile = getDefaultAudioSettingsFile();
    libraryPath = settingsFile.getSiblingFile (".themes");

    for (auto* name : engineParameterNames)
        parameterNames.addIfNotAlreadyThere (name);

    for (const auto& mapping : defaultMidiMappings)
        midiMappings.set (mapping.controller, parameterNames.indexOf (mapping.parameter));

    routeJackMessagesToLog();

    const auto error = deviceManager.initialiseWithDefaultDevices (0, 2);

    if (error.isNotEmpty())
        juce::Logger::writeToLog ("Audio device: " + error);

    playerSource = std::make_unique<AudioProcessorPlayerSource> (2, AudioProcessorPlayerSource::defaultFifoSize);
    timeline = std::make_unique<Timeline>();
    outputPlayer = std::make_unique<OutputSourcePlayer>();

    outputPlayer->setSource (playerSource.get());
    outputPlayer->setGain (1.0f);

    prepareOutputChain();

    deviceManager.addAudioCallback (outputPlayer.get());

    const auto midiDevices = juce::MidiInput::getAvailableDevices();

    if (! midiDevices.isEmpty())
    {
        midiInput = juce::MidiInput::openDevice (midiDevices[0].identifier, this);

        if (midiInput != nullptr)
            midiInput->start();
    }
}

QVAudioEngine::~QVAudioEngine()
{
    if (midiInput != nullptr)
    {
        midiInput->stop();
        midiInput.reset();
    }

    deviceManager.removeAudioCallback (outputPlayer.get());
    deviceManager.closeAudioDevice();
    outputPlayer->setSource (nullptr);
}

//==============================================================================
namespace
{
    /** Indices in parameterNames, in the order the constructor adds the names. */
    enum EngineParameter
    {
        inflectionAParameter = 1,
        inflectionCParameter = 3,
        soundTrackVolumeParameter = 4,
        musicVolumeParameter = 5,
        firstAuxParameter = 6,
        lastAuxParameter = 13
    };

    constexpr int panicNoteNumber = 9;

    enum MachineControlCommand
    {
        machineControlStop = 1,
        machineControlPlay = 2,
        machineControlRewind = 5
    };

    /** F0 7F <device> 06 <command> ...: a machine control command to any device. */
    bool isMachineControl (const juce::MidiMessage& message)
    {
        const auto* data = message.getRawData();
        return message.getRawDataSize() >= 6 && data[0] == 0xf0 && data[1] == 0x7f && data[3] == 0x06;
    }
}

void QVAudioEngine::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    if (isMachineControl (message))
    {
        handleMachineControl (message.getRawData()[4]);
        return;
    }

    // Note-on or note-off on any channel, whatever the velocity.
    if (message.isNoteOnOrOff() && message.getNoteNumber() == panicNoteNumber)
    {
        stopAudition();
        stopPlayback();
        return;
    }

    if (message.isController())
        handleControllerMove (message.getControllerNumber(), message.getControllerValue());
}

void QVAudioEngine::handleMachineControl (int command)
{
    switch (command)
    {
        case machineControlStop:
            stopAudition();
            stopPlayback();
            break;

        case machineControlPlay:
            if (timelineHasMaterial())
                startPlayback();
            break;

        case machineControlRewind:
            if (timelineHasMaterial())
                timeline->setNextPlaybackPosition (0);
            break;

        default:
            break;
    }
}

bool QVAudioEngine::timelineHasMaterial() const
{
    {
        // The command thread changes the track list under the timeline's callback lock.
        const juce::ScopedLock sl (timeline->getCallbackLock());

        if (! timeline->tracks.isEmpty())
            return true;
    }

    return timeline->hasVideo();
}

int QVAudioEngine::getMappedParameter (int controller) const
{
    const decltype (midiMappings)::ScopedLockType sl (midiMappings.getLock());
    return midiMappings.contains (controller) ? midiMappings[controller] : -1;
}

ThemeSource* QVAudioEngine::getPlayingAuditionSourceLocked() const
{
    return auditionIsCurrent() ? themeProcessor->themeSource.get() : nullptr;
}

void QVAudioEngine::handleControllerMove (int controller, int value)
{
    const int parameter = getMappedParameter (controller);
    const double scaled = value / 63.5;
    const auto level = (float) scaled;

    if (parameter >= inflectionAParameter && parameter <= inflectionCParameter)
    {
        const int index = parameter - inflectionAParameter;
        listenerList.call ([=] (AudioEngineListener& l) { l.inflectionSliderChanged (index, level); });

        // Under playbackLock the audition theme can be neither swapped nor deleted meanwhile.
        const juce::ScopedLock sl (playbackLock);

        if (auto* source = getPlayingAuditionSourceLocked())
            source->setInflection (index, scaled);
    }
    else if (parameter == soundTrackVolumeParameter)
    {
        listenerList.call ([=] (AudioEngineListener& l) { l.movieVolumeChanged (level); });
    }
    else if (parameter == musicVolumeParameter)
    {
        listenerList.call ([=] (AudioEngineListener& l) { l.musicVolumeChanged (level); });

        const juce::ScopedLock sl (playbackLock);

        if (auto* source = getPlayingAuditionSourceLocked())
            source->setGain (level);
    }
    else if (parameter >= firstAuxParameter && parameter <= lastAuxParameter)
    {
        const int index = parameter - firstAuxParameter;
        listenerList.call ([=] (AudioEngineListener& l) { l.auxSliderChanged (index, level); });
    }
}

juce::var QVAudioEngine::getMidiMappings() const
{
    auto* object = new juce::DynamicObject();
    const decltype (midiMappings)::ScopedLockType sl (midiMappings.getLock());

    // setProperty replaces a name met again in place, so the controller visited last wins.
    for (decltype (midiMappings)::Iterator i (midiMappings); i.next();)
        if (juce::isPositiveAndBelow (i.getValue(), parameterNames.size()))
            object->setProperty (parameterNames[i.getValue()], i.getKey());

    return juce::var (object);
}

//==============================================================================
int QVAudioEngine::getDeviceBufferSize() const
{
    if (auto* device = deviceManager.getCurrentAudioDevice())
        return device->getCurrentBufferSizeSamples();

    return 0;
}

double QVAudioEngine::getDeviceSampleRate() const
{
    if (auto* device = deviceManager.getCurrentAudioDevice())
        return device->getCurrentSampleRate();

    return processingSampleRate;
}

void QVAudioEngine::prepareOutputChain()
{
    const int blockSize = getDeviceBufferSize();
    outputPlayer->prepareToPlay (getDeviceSampleRate(), blockSize);
    playerSource->prepareToPlay (blockSize, processingSampleRate);

    // If the timeline is the processor playing, the player source has just prepared it, while
    // the audio thread was kept out (it plays silence meanwhile). Preparing it a second time
    // outside that lock would make the audio thread wait on the timeline's callback lock while
    // every stem's read-ahead is filled again.
    if (! timelineIsCurrent())
        timeline->prepareToPlay (processingSampleRate, blockSize);
}

void QVAudioEngine::notifyPlayState (bool playing, bool audition)
{
    listenerList.call ([=] (AudioEngineListener& l) { l.playStateChanged (playing, audition); });
}

bool QVAudioEngine::auditionIsCurrent() const
{
    return themeProcessor != nullptr && playerSource->getProcessor() == themeProcessor.get();
}

bool QVAudioEngine::timelineIsCurrent() const
{
    return playerSource->getProcessor() == timeline.get();
}

bool QVAudioEngine::isAuditioning() const
{
    const juce::ScopedLock sl (playbackLock);
    return auditionIsCurrent();
}

bool QVAudioEngine::isTimelinePlaying() const
{
    const juce::ScopedLock sl (playbackLock);
    return timelineIsCurrent();
}

juce::StringArray QVAudioEngine::describeTracks (const Timeline& t)
{
    // The track list is changed by the project operations under the timeline's callback lock.
    juce::StringArray lines;
    const juce::ScopedLock sl (t.getCallbackLock());

    for (auto* track : t.tracks)
        if (track->processor != nullptr)
            lines.add (track->processor->getPropertiesDescription());

    return lines;
}

void QVAudioEngine::startPlayback()
{
    const juce::ScopedLock sl (playbackLock);

    // The audition theme stays loaded; it stops being heard when the timeline is installed.
    if (auditionIsCurrent())
        notifyPlayState (false, true);

    // Already playing, prepared for the device as it is (a timeline request made during
    // playback starts it again): it goes on as it is. Preparing again would restart every stem's
    // read-ahead under the timeline's callback lock, which the audio thread waits on (a stall
    // of a large part of a second, and a gap), and installing it again would empty the output
    // FIFO. A seek made meanwhile is carried out by the timeline itself, with its fade.
    const bool playingAsPrepared = timelineIsCurrent() && timeline->isPlaying()
                                    && timeline->isPreparedFor (processingSampleRate, getDeviceBufferSize());

    if (! playingAsPrepared)
    {
        timeline->setNonRealtime (false);
        prepareOutputChain();
        timeline->setPlaying (true);
        playerSource->setProcessor (timeline.get(), false);
    }

    juce::Logger::writeToLog ("Playback parameters:");

    for (const auto& line : describeTracks (*timeline))
        juce::Logger::writeToLog (line);

    notifyPlayState (true, false);
}

void QVAudioEngine::stopPlayback()
{
    const juce::ScopedLock sl (playbackLock);

    if (! timelineIsCurrent())
        return;

    timeline->setPlaying (false);
    playerSource->setProcessor (nullptr, false);
    notifyPlayState (false, false);
}

void QVAudioEngine::stopAudition()
{
    const juce::ScopedLock sl (playbackLock);
    stopAuditionLocked();
}

void QVAudioEngine::stopAuditionLocked()
{
    if (! auditionIsCurrent())
        return;

    playerSource->setProcessor (nullptr, false);
    notifyPlayState (false, true);
}

std::unique_ptr<ThemeProcessor> QVAudioEngine::takeAuditionLocked()
{
    stopAuditionLocked();
    return std::move (themeProcessor);
}

bool QVAudioEngine::loadAudition (const juce::String& themeId)
{
    {
        std::unique_ptr<ThemeProcessor> old;

        {
            const juce::ScopedLock sl (playbackLock);
            old = takeAuditionLocked();
        }

        // The old theme is no longer installed (setProcessor waited for any pull in progress),
        // so it is deleted here, outside every lock.
    }

    // Loading opens files and fills read-ahead buffers: done without any lock.
    auto loaded = std::make_unique<ThemeProcessor> (themeId, libraryPath, audioSettings.audioExtension,
                                                   themeReadAheadSize);

    if (! loaded->isLoaded())
        return false;

    loaded->setNonRealtime (false);
    const int blockSize = getDeviceBufferSize();
    loaded->prepareToPlay (processingSampleRate, blockSize);

    const juce::ScopedLock sl (playbackLock);
    themeProcessor = std::move (loaded);
    auditionBlockSize = blockSize;
    return true;
}

void QVAudioEngine::unloadAudition()
{
    std::unique_ptr<ThemeProcessor> old;
    const juce::ScopedLock sl (playbackLock);
    old = takeAuditionLocked();
    // old is destroyed after the lock is released (declared before the lock guard).
}

void QVAudioEngine::startAudition (bool justLoaded)
{
    if (justLoaded && cueDelay > 0)
        juce::Thread::sleep (cueDelay);

    const juce::ScopedLock sl (playbackLock);

    if (themeProcessor == nullptr)
        return;

    prepareOutputChain();

    // The device may have changed its block size since the theme was prepared.
    if (auditionBlockSize != getDeviceBufferSize())
        prepareAudition();

    playerSource->setProcessor (themeProcessor.get(), false);
    notifyPlayState (true, true);
}

//==============================================================================
int QVAudioEngine::render (const juce::File& file, bool muteVideo, RenderJob::Listener* listener)
{
    int result = 0;
    auto writer = createRenderWriter (file, result);

    if (writer == nullptr)
        return result;

    // The private timeline gets a deep copy of the project: edits made to the live one while
    // the job runs must not reach the render.
    auto renderTimeline = std::make_unique<Timeline>();
    renderTimeline->loadFromJSON (timeline->saveToJSON().clone(), this);

    if (timeline->videoFilePath.isNotEmpty())
        renderTimeline->loadVideoFile (juce::File (timeline->videoFilePath));

    renderTimeline->prepareToPlay (processingSampleRate, 256);

    juce::Logger::writeToLog ("Rendering parameters:");

    for (const auto& line : describeTracks (*renderTimeline))
        juce::Logger::writeToLog (line);

    RenderJob::Parameters parameters;
    parameters.length = timeline->timelineLength;
    parameters.muteVideo = muteVideo;
    parameters.outputFile = file;

    renderPool.addJob (new RenderJob (parameters, std::move (renderTimeline), std::move (writer), listener, &renderRegistry),
                       true);
    return 0;
}

std::unique_ptr<juce::AudioFormatWriter> QVAudioEngine::createRenderWriter (const juce::File& file, int& result)
{
    const auto extension = file.getFileExtension().toLowerCase();
    juce::AudioFormat* format = nullptr;

    if (extension == ".wav" || extension == ".aif" || extension == ".aiff" || extension == ".aac")
        format = formatManager->findFormatForFileExtension (extension);
    else
    {
        result = -3;
        return {};
    }

    result = -2;

    // A file that another render is writing is not truncated under it.
    if (format == nullptr || file.isDirectory() || renderRegistry.isWriting (file)
        || ! file.getParentDirectory().isDirectory())
        return {};

    // Probe for a writer first, so that an existing file is replaced only by a render that can
    // run.
    {
        auto probe = std::make_unique<juce::MemoryOutputStream>();

        std::unique_ptr<juce::AudioFormatWriter> probeWriter (
            format->createWriterFor (probe.get(), processingSampleRate, 2, 24, {}, 0));

        if (probeWriter == nullptr)
            return {};

        probe.release();   // the writer owns it now
    }

    const bool existed = file.existsAsFile();

    if (existed && ! file.hasWriteAccess())
        return {};

    // Unbuffered: every block the writer hands over goes to the system at once, so a full disk
    // or a vanished file system fails the write of that block, where the job sees it. A buffered
    // stream would lose its last bytes silently when the writer closes it.
    auto stream = std::make_unique<juce::FileOutputStream> (file, 0);

    if (! stream->openedOk() || ! stream->setPosition (0) || stream->truncate().failed())
    {
        stream.reset();

        if (! existed)
            file.deleteFile();

        return {};
    }

    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (stream.get(), processingSampleRate, 2, 24, {}, 0));

    if (writer == nullptr)
    {
        stream.reset();
        file.deleteFile();
        return {};
    }

    stream.release();   // the writer owns it now
    result = 0;
    return writer;
}

void QVAudioEngine::removeRenderListener (RenderJob::Listener* listener)
{
    renderRegistry.removeListener (listener);
}

bool QVAudioEngine::cancelRenders (int timeoutMs)
{
    return renderPool.removeAllJobs (true, timeoutMs);
}

//==============================================================================
juce::File QVAudioEngine::getDefaultAudioSettingsFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support")
        .getChildFile ("Quilvarn Pro")
        .getChildFile ("AE-Settings.json");
}

namespace
{
    /** True for a JSON object only (var::isObject also holds for arrays). */
    bool isJSONObject (const juce::var& value)
    {
        return value.getDynamicObject() != nullptr;
    }
}

void QVAudioEngine::initialiseWithSettings (const juce::File& file)
{
    settingsFile = file;

    if (file == juce::File() || ! file.existsAsFile())
    {
        saveSettings (settingsFile);
        return;
    }

    const auto settings = CheckedJson::parse (file);

    // A file that cannot be read as settings is kept as it is: it may be the user's only copy.
    if (! isJSONObject (settings))
    {
        juce::Logger::writeToLog ("Settings file is not a JSON object, left unchanged: " + file.getFullPathName());
        return;
    }

    applySettings (settings);
}

void QVAudioEngine::applySettings (const juce::var& settings)
{
    if (settings.hasProperty ("libraryPath"))
    {
        const auto path = settings["libraryPath"].toString();

        if (juce::File::isAbsolutePath (path))
            libraryPath = juce::File (path);
        else
            juce::Logger::writeToLog ("Settings: \"libraryPath\" is not an absolute path, ignored: " + path);
    }

    if (settings.hasProperty ("audioExtension"))
        audioSettings.audioExtension = settings["audioExtension"].toString();

    if (settings.hasProperty ("preBufferSize"))
        audioSettings.preBufferSize = toIntSaturated (settings["preBufferSize"]);

    if (isJSONObject (settings["midiMappings"]))
        addMidiMappings (settings["midiMappings"]);

    if (isJSONObject (settings["deviceSetup"]))
    {
        // The playback operations (also run by the MIDI thread) read the device and prepare the
        // chain under playbackLock: the device is replaced under it too.
        const juce::ScopedLock sl (playbackLock);
        const auto error = applyDeviceSetup (settings["deviceSetup"]);

        if (error.isNotEmpty())
            juce::Logger::writeToLog ("Error restoring audio settings: " + error);

        prepareForCurrentDevice();
    }
}

void QVAudioEngine::addMidiMappings (const juce::var& mappings)
{
    // Added to the present mappings, defaults included: nothing is cleared first. The map's
    // set() stores the value after releasing the map's lock, so the lock is held around it.
    const decltype (midiMappings)::ScopedLockType sl (midiMappings.getLock());

    for (const auto& property : mappings.getDynamicObject()->getProperties())
    {
        const int parameter = parameterNames.indexOf (property.name.toString());

        if (parameter >= 1)
            midiMappings.set (toIntSaturated (property.value), parameter);
    }
}

juce::String QVAudioEngine::applyDeviceSetup (const juce::var& saved)
{
    if (saved.hasProperty ("audioType"))
        deviceManager.setCurrentAudioDeviceType (saved["audioType"].toString(), true);

    const auto& types = deviceManager.getAvailableDeviceTypes();
    auto* type = deviceManager.getCurrentDeviceTypeObject();

    if (type == nullptr)
        type = types.getFirst();

    if (type == nullptr)
        return "Selected AudioIODeviceType not available";

    // A device is taken only if the type lists it; otherwise the current one stays.
    const auto listedDevice = [&] (const char* key, bool isInput)
    {
        return saved.hasProperty (key) && type->getDeviceNames (isInput).contains (saved[key].toString());
    };

    auto setup = deviceManager.getAudioDeviceSetup();

    if (listedDevice ("inputDeviceName", true))
        setup.inputDeviceName = saved["inputDeviceName"].toString();

    if (listedDevice ("outputDeviceName", false))
        setup.outputDeviceName = saved["outputDeviceName"].toString();

    setup.sampleRate = processingSampleRate;

    if (saved.hasProperty ("bufferSize"))
        setup.bufferSize = toIntSaturated (saved["bufferSize"]);

    // The manager applies a mask only where the set-up's use-default flag is off, so a mask
    // from the file turns that flag off. An empty output mask would open the device silent:
    // the default outputs are used then.
    if (saved.hasProperty ("inputChannels"))
    {
        setup.inputChannels.parseString (saved["inputChannels"].toString(), 16);
        setup.useDefaultInputChannels = false;
    }
    else
    {
        setup.useDefaultInputChannels = true;
    }

    if (saved.hasProperty ("outputChannels"))
    {
        setup.outputChannels.parseString (saved["outputChannels"].toString(), 16);
        setup.useDefaultOutputChannels = setup.outputChannels.isZero();
    }
    else
    {
        setup.outputChannels = 3;
    }

    auto error = deviceManager.setAudioDeviceSetup (setup, true);
    auto* device = deviceManager.getCurrentAudioDevice();

    // A mask naming only channels the device does not have leaves it silent (or closed).
    if (! setup.useDefaultOutputChannels && (device == nullptr || device->getActiveOutputChannels().isZero()))
    {
        juce::Logger::writeToLog ("Output channels " + setup.outputChannels.toString (16)
                                  + " are not on the device: its first outputs are used");
        setup.useDefaultOutputChannels = true;
        error = deviceManager.setAudioDeviceSetup (setup, true);
    }

    return error;
}

void QVAudioEngine::prepareForCurrentDevice()
{
    // The device may have changed its rate or block size: the processors run at 48000 Hz in
    // blocks of the device's size, whichever of them plays now or is started later.
    prepareOutputChain();

    if (themeProcessor != nullptr)
        prepareAudition();
}

void QVAudioEngine::prepareAudition()
{
    // The device thread must not pull the theme while it is prepared.
    const bool playing = auditionIsCurrent();

    if (playing)
        playerSource->setProcessor (nullptr, false);

    auditionBlockSize = getDeviceBufferSize();
    themeProcessor->prepareToPlay (processingSampleRate, auditionBlockSize);

    if (playing)
        playerSource->setProcessor (themeProcessor.get(), false);
}

//==============================================================================
void QVAudioEngine::saveSettings (const juce::File& file) const
{
    const auto text = juce::JSON::toString (createSettingsObject(), false).replace ("\r\n", "\n") + "\n";
    const auto result = writeSettingsText (file, text);

    if (result.failed())
        juce::Logger::writeToLog ("Settings could not be saved to " + file.getFullPathName() + ": " + result.getErrorMessage());
}

juce::var QVAudioEngine::createSettingsObject() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("enginePath", juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName());
    object->setProperty ("libraryPath", libraryPath.getFullPathName());
    object->setProperty ("audioExtension", audioSettings.audioExtension);
    object->setProperty ("preBufferSize", audioSettings.preBufferSize);
    object->setProperty ("midiMappings", getMidiMappings());
    object->setProperty ("deviceSetup", createDeviceSetupObject());
    return juce::var (object);
}

juce::var QVAudioEngine::createDeviceSetupObject() const
{
    const auto setup = deviceManager.getAudioDeviceSetup();

    auto* object = new juce::DynamicObject();
    object->setProperty ("audioType", deviceManager.getCurrentAudioDeviceType());
    object->setProperty ("inputDeviceName", setup.inputDeviceName);
    object->setProperty ("outputDeviceName", setup.outputDeviceName);
    object->setProperty ("sampleRate", setup.sampleRate);
    object->setProperty ("bufferSize", setup.bufferSize);
    object->setProperty ("inputChannels", setup.inputChannels.toString (16));
    object->setProperty ("outputChannels", setup.outputChannels.toString (16));
    return juce::var (object);
}

juce::Result QVAudioEngine::writeSettingsText (const juce::File& file, const juce::String& text) const
{
    if (file == juce::File())
        return juce::Result::fail ("no settings file");

    if (file.isDirectory())
        return juce::Result::fail ("a folder is in the way");

    if (const auto folder = file.getParentDirectory().createDirectory(); folder.failed())
        return folder;

    // Written beside the file, so that the rename below stays within one file system.
    const juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);

    {
        juce::FileOutputStream stream (temporary.getFile(), 16384);

        if (stream.failedToOpen())
            return stream.getStatus();

        const bool written = stream.writeText (text, false, false, nullptr);
        stream.flush();   // also has the system put the data on disk

        if (stream.getStatus().failed())
            return stream.getStatus();

        if (! written)
            return juce::Result::fail ("the temporary file could not be written");
    }

    if (! readyToReplaceSettingsFile (temporary.getFile()))
        return juce::Result::fail ("save abandoned before replacing the file");

    // One rename: the old file stays whole until the new one takes its place. (The framework's
    // replace falls back to deleting the target and copying, which is not all-or-nothing.)
    std::error_code error;
    std::filesystem::rename (temporary.getFile().getFullPathName().toStdString(), file.getFullPathName().toStdString(), error);

    if (error)
        return juce::Result::fail ("the file could not be replaced: " + juce::String (error.message()));

    return juce::Result::ok();
}

bool QVAudioEngine::readyToReplaceSettingsFile (const juce::File&) const
{
    return true;
}

//==============================================================================
void QVAudioEngine::addListener (AudioEngineListener* listener)
{
    listenerList.add (listener);
}

void QVAudioEngine::removeListener (AudioEngineListener* listener)
{
    listenerList.remove (listener);
}

} // namespace QVAudioEngineV4
