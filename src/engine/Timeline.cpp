/*
 * Keeps a JSON project document, the tracks built from it (each with an optional theme processor),
 * key-frame automation and an optional video soundtrack, and plays them all as one audio
 * processor. Command-thread methods build new objects without the lock, swap them in under
 * getCallbackLock and delete what they took out after releasing it. processBlock holds that lock
 * for the whole call and cuts the block into pieces of the prepared size. For each piece it
 * applies automation at the clock, sums the tracks and the soundtrack, advances position and
 * trackPosition, then runs the master compressor. A seek moves only position, and any gap between
 * position and trackPosition marks the sources as due to be moved.
 */
#include "engine/Timeline.h"
#include "engine/AudioEngine.h"
#include "common/EngineTypes.h"
#include "common/SharedResources.h"
#include "common/CheckedJson.h"

#include <cmath>

namespace QVAudioEngineV4
{

//==============================================================================
Timeline::Track::Track (Timeline& ownerToUse, const juce::var& data)
    : trackData (data), owner (ownerToUse)
{
}

Timeline::Track::~Track()
{
    processor.reset();
    trackData = juce::var();
}

void Timeline::Track::loadThemeProcessor (QVAudioEngine* engine)
{
    // buildProcessor returns null when there is no engine or the theme did not load, and in both
    // cases the track keeps its current processor.
    if (auto fresh = owner.buildProcessor (trackData, engine))
        owner.installProcessor (*this, std::move (fresh));   // the old processor goes here, after the lock
}

//==============================================================================
Timeline::Timeline()
    : AutomatedProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      project (makeEmptyProject())
{
}

// Teardown order: the compressor first, then the resampler before the reader source it reads, then
// the scratch buffer, then the weak-reference map before the tracks it points at, and the document
// last.
Timeline::~Timeline()
{
    masterProcessor.reset();
    videoResampler.reset();
    videoReader.reset();
    mixBuffer.setSize (0, 0);
    tracksByUuid.clear();
    tracks.clear();
    project = juce::var();
}

// The two properties that loadFromJSON and saveToJSON read: an empty automation object and an
// empty track array.
juce::var Timeline::makeEmptyProject()
{
    auto* object = new juce::DynamicObject();
    object->setProperty (Prop::automations, new juce::DynamicObject());
    object->setProperty (Prop::tracks, juce::Array<juce::var>());
    return juce::var (object);
}

//==============================================================================
juce::var Timeline::loadFromJSON (juce::var json, QVAudioEngine* engine)
{
    // The result is always a fresh, empty object; nothing below adds to it.
    juce::var result (new juce::DynamicObject());

    // Reloading the document the timeline already holds must not empty its "themes" first.
    if (json.getDynamicObject() != nullptr && json.getDynamicObject() == project.getDynamicObject())
        project = juce::var();

    // clear empties the "themes" array of the document held in project. When json is that same
    // document, project was just dropped, so its track elements survive to be re-added below.
    clear();
    // An object is shared, not copied, so uuids that addTrack writes land in the caller's
    // document. Any non-object value gives the empty project.
    project = json.getDynamicObject() != nullptr ? json : makeEmptyProject();

    // Elements are passed by reference so addTrack can write a fresh uuid into them. A uuid
    // repeated in the list updates the first track instead of adding a second one.
    if (auto* themes = project[Prop::tracks].getArray())
        for (auto& element : *themes)
            addTrack (element, engine);

    if (auto* automations = project[Prop::automations].getDynamicObject())
    {
        // A copy: replaceAutomation rewrites the entries being walked.
        const auto entries = automations->getProperties();

        // A value that is not an array arrives as null, which replaceAutomation ignores, as it
        // does an empty name.
        for (const auto& entry : entries)
            replaceAutomation (entry.name.toString(), entry.value.getArray());
    }

    return result;
}

// Automated parameters are dropped, but the "automs" object stays in the document, so a later
// saveToJSON still writes the old key frames.
void Timeline::clear()
{
    juce::Logger::writeToLog ("Clearing timeline");

    // Taken out under the lock, deleted after it.
    juce::OwnedArray<Track> oldTracks;
    juce::OwnedArray<ParameterAutomator::AutomatedParameter> oldParameters;
    // Declared reader first, so the resampler that reads it is deleted before it.
    std::unique_ptr<juce::AudioFormatReaderSource> oldReader;
    std::unique_ptr<juce::ResamplingAudioSource> oldResampler;

    {
        // Under the lock the audio thread sees either the whole old timeline or an empty one. The
        // clock (position and trackPosition) is left where it was.
        const juce::ScopedLock sl (getCallbackLock());
        tracksByUuid.clear();
        oldTracks.swapWith (tracks);
        oldParameters.swapWith (automator.parameters);
        oldResampler = std::move (videoResampler);
        oldReader = std::move (videoReader);
        timelineLength = 0;
    }

    if (auto* document = project.getDynamicObject())
    {
        if (auto* themes = document->getProperty (Prop::tracks).getArray())
            themes->clear();

        document->setProperty ("videoFile", "");
    }
}

//==============================================================================
void Timeline::addTrack (juce::var& track, QVAudioEngine* engine)
{
    auto* trackObject = track.getDynamicObject();

    if (project.getDynamicObject() == nullptr || trackObject == nullptr)
        return;

    // Written into the caller's object, which is the document's own element when called from
    // loadFromJSON, so the uuid is saved with the project.
    if (! trackObject->hasProperty (Prop::trackUuid))
        trackObject->setProperty (Prop::trackUuid, juce::Uuid().toDashedString());

    const auto uuid = trackObject->getProperty (Prop::trackUuid).toString();

    if (auto* existing = getTrack (uuid))
        updateTrack (*existing, track, engine);
    else
        addNewTrack (track, uuid, engine);
}

void Timeline::updateTrack (Track& existing, juce::var& track, QVAudioEngine* engine)
{
    // Without an engine no processor can be built, so only the data is taken, and an existing
    // processor keeps its current settings.
    if (engine == nullptr)
    {
        existing.trackData = track;
        return;
    }

    // When the stored data is not an object, nothing changes, not even the data.
    if (existing.trackData.getDynamicObject() == nullptr)
        return;

    // Ids are compared as text: comparing a number with text would make the framework read
    // the text as a number, which is unsafe for text from outside.
    const bool themeChanged = existing.processor != nullptr
                           && track.hasProperty (Prop::themeId)
                           && ! (existing.trackData.hasProperty (Prop::themeId)
                                 && existing.trackData[Prop::themeId].toString() == track[Prop::themeId].toString());

    // Stored before the reload so that buildProcessor reads the new theme id.
    existing.trackData = track;

    // Example: a stored id "7" and a new id 7 compare equal as text, so there is no reload. A new
    // object without an id never reloads, and a track without a processor never counts as changed.
    if (themeChanged)
    {
        // The new theme replaces the old one in one swap; a theme that fails to load leaves the
        // track silent rather than playing the old theme.
        installProcessor (existing, buildProcessor (existing.trackData, engine));
        return;
    }

    if (existing.processor != nullptr)
    {
        existing.processor->setPropertiesFromJSON (existing.trackData);

        // A changed start moves the theme against the clock: place it again.
        const juce::ScopedLock sl (getCallbackLock());
        // trackPosition rather than position, so the track rejoins the other sources where they
        // render next, even while a seek is pending.
        existing.processor->setNextPlaybackPosition (trackPosition);
    }
}

void Timeline::addNewTrack (juce::var& track, const juce::String& uuid, QVAudioEngine* engine)
{
    juce::Logger::writeToLog ("Add Track " + uuid + " (" + track[Prop::themeId].toString()
                              + ") starting: " + track[Prop::startTime].toString());

    // The track is built outside the lock, and only the two insertions take it, so both containers
    // change together.
    auto* newTrack = new Track (*this, track);

    {
        const juce::ScopedLock sl (getCallbackLock());
        tracks.add (newTrack);
        tracksByUuid[uuid] = newTrack;
    }

    // Without an engine the track has no processor and the timeline length does not grow.
    if (engine == nullptr)
        return;

    newTrack->loadThemeProcessor (engine);
    // The end time is in seconds. The length only ever grows here, so removing a track does not
    // shorten it.
    const auto endSample = secondsToSamplesSaturated (toDoubleChecked (track[Prop::endTime]));
    timelineLength = juce::jmax (timelineLength, endSample);
}

bool Timeline::removeTrack (const juce::String& uuid)
{
    const auto entry = tracksByUuid.find (uuid);

    if (entry == tracksByUuid.end())
        return false;

    // Ownership moves to this unique_ptr: removeObject with false makes the array drop the pointer
    // without deleting it. A weak reference whose track is gone gives null, and then only the map
    // entry is erased.
    std::unique_ptr<Track> removed (entry->second.get());

    {
        const juce::ScopedLock sl (getCallbackLock());

        if (removed != nullptr)
            tracks.removeObject (removed.get(), false);

        tracksByUuid.erase (entry);
    }

    return removed != nullptr;   // deleted here, after the lock
}

Timeline::Track* Timeline::getTrack (const juce::String& uuid) const
{
    const auto entry = tracksByUuid.find (uuid);
    // A dead weak reference yields null, just like an unknown uuid.
    return entry != tracksByUuid.end() ? entry->second.get() : nullptr;
}

//==============================================================================
std::unique_ptr<ThemeProcessor> Timeline::buildProcessor (const juce::var& trackData, QVAudioEngine* engine) const
{
    if (engine == nullptr)
        return {};

    // A missing id gives an empty string, which is passed to ThemeProcessor as it is.
    const auto themeId = trackData.getProperty (Prop::themeId, juce::String()).toString();
    auto fresh = std::make_unique<ThemeProcessor> (themeId, engine->libraryPath, engine->audioSettings.audioExtension,
                                                  engine->themeReadAheadSize);

    // Callers read null as "no processor": updateTrack installs it, leaving the track silent,
    // while loadThemeProcessor ignores it.
    if (! fresh->isLoaded())
        return {};

    fresh->setPropertiesFromJSON (trackData);
    // Takes the timeline's current mode, so a theme loaded during a render also runs
    // non-real-time.
    fresh->setNonRealtime (isNonRealtime());

    // A prepared timeline hands its tracks blocks of its own size, whatever the device's. The MIDI
    // thread may be preparing the timeline (starting playback) meanwhile: read under the lock.
    int processorBlockSize = -1;

    {
        const juce::ScopedLock sl (getCallbackLock());

        if (prepared)
            processorBlockSize = blockSize;
    }

    if (processorBlockSize < 0)
        processorBlockSize = engine->getDeviceBufferSize();

    // Always at processingSampleRate, whatever rate the timeline was last prepared with.
    fresh->prepareToPlay (processingSampleRate, processorBlockSize);
    return fresh;
}

std::unique_ptr<ThemeProcessor> Timeline::installProcessor (Track& track, std::unique_ptr<ThemeProcessor> newProcessor)
{
    const juce::ScopedLock sl (getCallbackLock());

    // Starts at trackPosition, where the other sources render their next block from.
    if (newProcessor != nullptr)
        newProcessor->setNextPlaybackPosition (trackPosition);

    std::swap (track.processor, newProcessor);
    return newProcessor;
}

//==============================================================================
void Timeline::replaceAutomation (juce::String parameterName, juce::Array<juce::var>* keyFrameList)
{
    // With a null list or an empty name, neither the automator nor the document changes.
    if (keyFrameList == nullptr || parameterName.isEmpty())
        return;

    // The list may be the document's own entry, which is replaced below.
    const juce::Array<juce::var> keyFrames (*keyFrameList);
    const juce::Identifier parameterID (parameterName);

    // The merged key frames are built off the lock and swapped in under it.
    auto* existing = automator.getParameter (parameterID);
    auto updated = std::make_unique<ParameterAutomator::AutomatedParameter> (parameterID);

    // Existing frames are copied first and the new ones added to them, so frames are merged, not
    // replaced.
    if (existing != nullptr)
        updated->keyFrames = existing->keyFrames;

    updated->addKeyFramesFromJSON (&keyFrames, automationSampleRate);

    {
        const juce::ScopedLock sl (getCallbackLock());

        // Swapping the arrays keeps the AutomatedParameter object the automator already holds. The
        // old frames leave with updated after the lock.
        if (existing != nullptr)
            std::swap (existing->keyFrames, updated->keyFrames);
        else
            automator.parameters.add (updated.release());
    }

    if (auto* document = project.getDynamicObject())
    {
        if (document->getProperty (Prop::automations).getDynamicObject() == nullptr)
            document->setProperty (Prop::automations, new juce::DynamicObject());

        // The document keeps only the latest list given, while the automator keeps the merged
        // frames.
        document->getProperty (Prop::automations).getDynamicObject()->setProperty (parameterID, keyFrames);
    }
}

juce::var Timeline::saveToJSON()
{
    if (auto* document = project.getDynamicObject())
    {
        juce::Array<juce::var> themes;

        // Rebuilt from tracks, so removed tracks disappear; each entry shares its track's object.
        for (auto* track : tracks)
            themes.add (track->trackData);

        // Removing first moves "themes" to the end of the document's properties instead of leaving
        // it in its old place.
        document->removeProperty (Prop::tracks);
        document->setProperty (Prop::tracks, themes);
    }

    return project;
}

//==============================================================================
bool Timeline::loadVideoFile (juce::File file)
{
    // Recorded before the file is opened, so a failed load still changes the path.
    videoFilePath = file.getFullPathName();

    std::unique_ptr<juce::AudioFormatReader> reader;

    {
        juce::SharedResourcePointer<SharedFormatManager> formats;
        reader.reset (formats->createReaderFor (file));
    }

    // A reader without a rate could not be placed against the clock: as unreadable as none.
    // One of absurd shape would make the resampler read millions of frames per block.
    if (reader == nullptr || ! hasPlayableShape (*reader, file))
    {
        juce::Logger::writeToLog ("Loading video audio failed: " + videoFilePath.quoted());
        return false;
    }

    // What the swap must match; re-checked under the lock in case the timeline was prepared
    // again in between.
    bool wasPrepared;
    int preparedBlockSize;
    double rate;

    {
        const juce::ScopedLock sl (getCallbackLock());
        wasPrepared = prepared;
        preparedBlockSize = blockSize;
        rate = sampleRate;
    }

    // The reader source owns the reader; the resampler does not own the reader source and
    // resamples two channels.
    auto newReader = std::make_unique<juce::AudioFormatReaderSource> (reader.release(), true);
    auto newResampler = std::make_unique<juce::ResamplingAudioSource> (newReader.get(), false, 2);
    // File rate over timeline rate: a 44100 Hz file on a 48000 Hz timeline gives 0.91875, so 48000
    // timeline samples read 44100 file samples.
    const double ratio = juce::jmax (0.0, newReader->getAudioFormatReader()->sampleRate / rate);
    newResampler->setResamplingRatio (ratio);

    if (wasPrepared)
        newResampler->prepareToPlay (preparedBlockSize, rate);

    const auto totalLength = newReader->getTotalLength();

    // A file with no frames fails here without a log entry, and the soundtrack in place keeps
    // playing.
    if (totalLength < 1)
        return false;   // both new sources are deleted here

    {
        const juce::ScopedLock sl (getCallbackLock());

        if (prepared != wasPrepared || blockSize != preparedBlockSize || sampleRate != rate)
        {
            // Rare: prepareToPlay or releaseResources ran while the file was opened.
            videoRatio = juce::jmax (0.0, newReader->getAudioFormatReader()->sampleRate / sampleRate);
            newResampler->setResamplingRatio (videoRatio);

            if (prepared)
                newResampler->prepareToPlay (blockSize, sampleRate);
        }
        else
        {
            videoRatio = ratio;
        }

        // Example: 441000 file frames at a ratio of 0.91875 give 480000 samples, which is 10 s at
        // 48000 Hz. This overrides any length the tracks set, and the cast truncates.
        timelineLength = (long long) ((double) totalLength / videoRatio);
        std::swap (videoResampler, newResampler);
        std::swap (videoReader, newReader);
    }

    // The previous sources are deleted here, after the lock, resampler first.
    newResampler.reset();
    newReader.reset();

    juce::Logger::writeToLog ("Video audio loaded: " + videoFilePath.quoted());
    return true;
}

bool Timeline::hasVideo() const
{
    const juce::ScopedLock sl (getCallbackLock());
    return videoReader != nullptr;
}

long long Timeline::getVideoReadPosition() const
{
    const juce::ScopedLock sl (getCallbackLock());
    return videoReader != nullptr ? videoReader->getNextReadPosition() : -1;
}

double Timeline::getVideoRatio() const
{
    const juce::ScopedLock sl (getCallbackLock());
    return videoRatio;
}

float Timeline::getLastVideoGain() const
{
    const juce::ScopedLock sl (getCallbackLock());
    return lastVideoGain;
}

//==============================================================================
void Timeline::setNextPlaybackPosition (long long newPosition)
{
    // The lock also while stopped: the audio thread may still be finishing a block.
    const juce::ScopedLock sl (getCallbackLock());
    // Negative seeks clamp to 0. While playing, only position moves, and trackPosition differs
    // from it until processPiece moves the sources.
    position = juce::jmax (0LL, newPosition);

    // While stopped, the sources move at once, under the same lock.
    if (! playing)
        repositionSources();
}

long long Timeline::getNextPlaybackPosition() const
{
    const juce::ScopedLock sl (getCallbackLock());
    return position;
}

void Timeline::applyParameter (const juce::Identifier& parameterID, float value)
{
    if (parameterID == Prop::video)
    {
        // videoGain is atomic and read by mixVideo, so this branch returns without the lock.
        videoGain = 0.5f * value;
        return;
    }

    // Maps the three inflection ids to indices 0, 1 and 2. "music" gives -1 but is applied as
    // gain, and every other id is ignored.
    const int inflection = parameterID == Prop::momentum ? 0
                         : parameterID == Prop::depth    ? 1
                         : parameterID == Prop::power    ? 2 : -1;

    if (inflection < 0 && parameterID != Prop::music)
        return;

    const juce::ScopedLock sl (getCallbackLock());

    for (auto* track : tracks)
    {
        // Only tracks with a loaded theme source receive the value.
        if (track->processor == nullptr || track->processor->themeSource == nullptr)
            continue;

        auto& source = *track->processor->themeSource;

        if (inflection >= 0)
            source.setInflection (inflection, (double) value);
        else
            source.setGain (0.5f * value);
    }
}

void Timeline::setNonRealtime (bool isNonRealtime) noexcept
{
    const juce::ScopedLock sl (getCallbackLock());

    for (auto* track : tracks)
        if (track->processor != nullptr)
            track->processor->setNonRealtime (isNonRealtime);

    // The base flag is stored after the tracks; buildProcessor reads it for themes loaded later.
    AutomatedProcessor::setNonRealtime (isNonRealtime);
}

//==============================================================================
void Timeline::prepareToPlay (double newSampleRate, int newBlockSize)
{
    // The compressor is allocated before the lock is taken, and only on the first call.
    auto newMaster = masterProcessor == nullptr ? std::make_unique<QVCompressorProcessor>() : nullptr;

    const juce::ScopedLock sl (getCallbackLock());
    // Stores the rate and block size in the base processor as well as in the timeline's own
    // copies.
    setRateAndBufferSizeDetails (newSampleRate, newBlockSize);
    sampleRate = newSampleRate;
    blockSize = newBlockSize;

    if (newMaster != nullptr)
        masterProcessor = std::move (newMaster);

    masterProcessor->prepareToPlay (newSampleRate, newBlockSize);

    for (auto* track : tracks)
        if (track->processor != nullptr)
            track->processor->prepareToPlay (newSampleRate, newBlockSize);

    // Two channels of block size: the scratch that mixTracks and mixVideo view, allocated here
    // rather than on the audio thread.
    mixBuffer.setSize (2, newBlockSize);

    if (videoResampler != nullptr)
        videoResampler->prepareToPlay (newBlockSize, newSampleRate);

    // Set last, once every source is prepared.
    prepared = true;
}

bool Timeline::isPreparedFor (double rate, int size) const
{
    const juce::ScopedLock sl (getCallbackLock());
    // Rates within half a hertz count as equal: 47999.8 matches 48000.
    return prepared && blockSize == size && std::abs (sampleRate - rate) < 0.5;
}

void Timeline::releaseResources()
{
    const juce::ScopedLock sl (getCallbackLock());
    // From here on processBlock gives silence until prepareToPlay runs again.
    prepared = false;

    for (auto* track : tracks)
        if (track->processor != nullptr)
            track->processor->releaseResources();

    mixBuffer.setSize (2, 0);

    if (videoResampler != nullptr)
        videoResampler->releaseResources();   // releases the reader source too
}

void Timeline::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedLock sl (getCallbackLock());

    // Silence when unprepared, with no block size, with no compressor, or for a buffer without
    // channels.
    if (! prepared || blockSize <= 0 || masterProcessor == nullptr || buffer.getNumChannels() == 0)
    {
        buffer.clear();
        return;
    }

    // The sources and the master processor never see more than the prepared block size. The
    // pieces refer to the caller's samples (a view, no allocation).
    for (int done = 0; done < buffer.getNumSamples(); done += blockSize)
    {
        // Example: 1000 samples with a 256-sample block give pieces of 256, 256, 256 and 232. The
        // whole MIDI buffer goes to each piece.
        const int length = juce::jmin (blockSize, buffer.getNumSamples() - done);
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), done, length);
        processPiece (piece, midi);
    }
}

void Timeline::processPiece (juce::AudioBuffer<float>& output, juce::MidiBuffer& midi)
{
    const int n = output.getNumSamples();
    // Read once, so the seek handling at both ends of the piece uses the same value.
    const bool isPlayingNow = playing;

    // Stopped with a seek pending: the sources move and the piece is silent, and neither position
    // advances.
    if (! isPlayingNow && isRepositionPending())
    {
        repositionSources();
        output.clear();
        return;
    }

    applyAutomations (position);   // taken at the clock position of the block's first sample
    output.clear();
    mixTracks (output, n);
    mixVideo (output, n);

    // Both advance together, so a pending seek stays pending across the piece.
    position += n;
    trackPosition += n;

    // The compressor runs on the sum before any fade-out below.
    masterProcessor->processBlock (output, midi);

    // A seek arrived while playing: this block still played the old material; fade it out and
    // move every source to the clock.
    if (isPlayingNow && isRepositionPending())
    {
        fadeOut (output);
        repositionSources();
    }
}

void Timeline::mixTracks (juce::AudioBuffer<float>& output, int numSamples)
{
    // At most the first two output channels receive the mix; the scratch always has two.
    const int channels = juce::jmin (2, output.getNumChannels());
    // A view on mixBuffer of this piece's length, which processBlock keeps within the size it was
    // allocated with.
    juce::AudioBuffer<float> scratch (mixBuffer.getArrayOfWritePointers(), 2, 0, numSamples);
    juce::MidiBuffer noMidi;

    for (auto* track : tracks)
    {
        if (track->processor == nullptr)
            continue;

        // Every track writes into the same scratch, and each result is added to the output before
        // the next track overwrites it.
        track->processor->processBlock (scratch, noMidi);

        // A processor that cleared the buffer, such as one outside its span, adds nothing.
        if (scratch.hasBeenCleared())
            continue;

        for (int c = 0; c < channels; ++c)
            output.addFrom (c, 0, scratch, c, 0, numSamples);
    }
}

void Timeline::mixVideo (juce::AudioBuffer<float>& output, int numSamples)
{
    if (videoMuted)
    {
        // While muted the soundtrack is not read and falls behind the clock. It is flagged only
        // when one exists, and on unmute the ramp starts from 0.
        lastVideoGain = 0.0f;
        videoBehindClock = videoResampler != nullptr;
        return;
    }

    if (videoResampler == nullptr)
        return;

    if (videoBehindClock)
        repositionVideo();

    // Read once from the atomic, so the ramp and lastVideoGain agree.
    const float gain = videoGain;
    const int channels = juce::jmin (2, output.getNumChannels());
    juce::AudioBuffer<float> scratch (mixBuffer.getArrayOfWritePointers(), 2, 0, numSamples);
    videoResampler->getNextAudioBlock (juce::AudioSourceChannelInfo (&scratch, 0, numSamples));

    for (int c = 0; c < channels; ++c)
        output.addFromWithRamp (c, 0, scratch.getReadPointer (c), numSamples, lastVideoGain, gain);

    lastVideoGain = gain;
}

void Timeline::fadeOut (juce::AudioBuffer<float>& output)
{
    // Sample i is scaled by 1 − i/n, the factor lowered by 1/n per sample.
    output.applyGainRamp (0, output.getNumSamples(), 1.0f, 0.0f);
}

void Timeline::repositionSources()
{
    for (auto* track : tracks)
        if (track->processor != nullptr)
            track->processor->setNextPlaybackPosition (position);

    trackPosition = position;
    // After trackPosition is set, because repositionVideo reads it.
    repositionVideo();
}

void Timeline::repositionVideo() noexcept
{
    // Cleared even when there is no soundtrack.
    videoBehindClock = false;

    if (videoReader == nullptr)
        return;

    // File position is timeline position times the ratio: 96000 × 0.91875 = 88200 file samples.
    videoReader->setNextReadPosition ((long long) ((double) trackPosition * videoRatio));

    // The resampler reads a few samples ahead of what it has output; those belong to the old
    // position. Flushing only zeroes its buffer (no allocation).
    videoResampler->flushBuffers();
}

//==============================================================================
void Timeline::getStateInformation (juce::MemoryBlock& destData)
{
    writeJSONState (destData, saveToJSON());
}

void Timeline::setStateInformation (const void* data, int sizeInBytes)
{
    juce::String text;

    if (data != nullptr && sizeInBytes > 0)
    {
        auto* bytes = static_cast<const char*> (data);
        int length = 0;

        // Stops at the first zero byte or at sizeInBytes, so both zero-terminated text and raw
        // text load.
        while (length < sizeInBytes && bytes[length] != 0)
            ++length;

        text = juce::String::fromUTF8 (bytes, length);
    }

    juce::var parsed;
    // A parse failure loads an empty project rather than part of the data.
    if (CheckedJson::parse (text, parsed).failed())
        parsed = juce::var();

    // Without an engine the tracks are recorded but no theme loads, and timelineLength stays 0.
    loadFromJSON (parsed, nullptr);
}

} // namespace QVAudioEngineV4
