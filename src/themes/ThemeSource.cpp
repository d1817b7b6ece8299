/*
 * Builds a theme from its config.json and supplies the playback behaviour that every theme version
 * shares. createThemeSource parses the file and hands it to the loader for the declared version.
 * The loader fills the properties, sizes the mix table to the stem count, opens the stems, loads
 * the effect chains and sets initialised only after all of that succeeds; a loader that stops
 * early still returns its source, uninitialised. While the theme plays, applyParameter and
 * setInflection mark the mix volumes dirty, updateVolumesIfDirty recomputes them, and
 * applyEffectsAndGain runs the pre-gain chain, a gain ramp and the post-gain chain on each region.
 */
#include "themes/ThemeSource.h"

#include "themes/StemSource.h"
#include "themes/ThemeSourceV1.h"
#include "themes/ThemeSourceV2.h"
#include "themes/ThemeSourceV3.h"
#include "themes/XLoopSource.h"
#include "common/CheckedJson.h"

#include <set>

namespace QVAudioEngineV4
{

ThemeSource::ThemeSource (const juce::String& name, const juce::String& folder)
    : themeName (name), folderPath (folder)
{
}

ThemeSource::~ThemeSource()
{
    // Clears the weak-reference master first, so that any weak reference to this source reads as
    // null while its members are being destroyed.
    masterReference.clear();

    // The post-gain chain goes first, each chain from its last processor to its first.
    auto clearChain = [] (juce::OwnedArray<juce::AudioProcessor>& chain)
    {
        // Removes from the highest index down, so each chain's processors are deleted from last to
        // first.
        for (int i = chain.size(); --i >= 0;)
            chain.remove (i);
    };

    // The post-gain chain is emptied before the pre-gain chain.
    clearChain (postProcessing.postGainProcessors);
    clearChain (postProcessing.preGainProcessors);
}

//==============================================================================
void ThemeSource::setNextReadPosition (juce::int64 newPosition)
{
    nextReadPosition = newPosition;
}

juce::int64 ThemeSource::getNextReadPosition() const
{
    return nextReadPosition;
}

juce::int64 ThemeSource::getTotalLength() const
{
    constexpr juce::int64 tenHours = 1728000000LL;
    // A non-negative length gets one second of samples at processingSampleRate added. A negative
    // length counts as unbounded, and the total then runs ten hours' worth of samples past the
    // start.
    const juce::int64 length = properties.length;
    return length >= 0 ? length + (juce::int64) processingSampleRate
                       : properties.start + tenHours;
}

juce::StringArray ThemeSource::getSourceFiles() const
{
    return {};
}

void ThemeSource::setInflection (int index, double value)
{
    // Simple mode halves the value before it is compared and stored, so the stored inflection is
    // always the halved one.
    if (mixVolumes.simpleMode)
        value *= 0.5;

    std::atomic<double>* inflection = nullptr;

    switch (index)
    {
        case 0:  inflection = &mixVolumes.inflectionA; break;
        case 1:  inflection = &mixVolumes.inflectionB; break;
        case 2:  inflection = &mixVolumes.inflectionC; break;
        // Indices other than 0, 1 and 2 are ignored.
        default: return;
    }

    // An unchanged value returns without setting the dirty flag, so repeated automation of the
    // same value costs no volume recomputation.
    if (inflection->load() == value)
        return;

    inflection->store (value);
    mixVolumes.volumesDirty = true;
}

void ThemeSource::setGain (float newGain)
{
    gain = newGain;
}

float ThemeSource::getGain() const
{
    return gain;
}

void ThemeSource::applyParameter (const juce::Identifier& parameterID, float value)
{
    // Identifiers not listed here are ignored. The music gain is half the automated value: 1.0
    // gives a gain of 0.5.
    if (parameterID == Prop::momentum)
        setInflection (0, value);
    else if (parameterID == Prop::depth)
        setInflection (1, value);
    else if (parameterID == Prop::power)
        setInflection (2, value);
    else if (parameterID == Prop::music)
        setGain (value * 0.5f);
}

juce::int64 ThemeSource::getNextSourcesPosition() const
{
    // Maps theme time back to timeline time. With start 1000, read position 200 and offset 50, the
    // result is 1150.
    return properties.start + nextReadPosition - properties.offset;
}

juce::String ThemeSource::getDebugStemInformation() const
{
    const auto& masks = mixVolumes.stemMasks;
    juce::String text;

    for (size_t i = 0; i < masks.size(); ++i)
    {
        const int mask = masks[i];
        // Index of the first stem with the same mask. Masks {3, 5, 3} give first = 0 at i = 2,
        // which is reported as "duplicate of 1" because stems are numbered from 1.
        const auto first = (size_t) std::distance (masks.begin(), std::find (masks.begin(), masks.end(), mask));

        text << "Stem " << (int) (i + 1) << " " << mask;

        if (first != i)
            text << " duplicate of " << (int) (first + 1);

        text << juce::newLine;

        juce::StringArray keys;

        // Only bits 0 to 27 are named. For mask 5, bits 0 and 2 are set, and getInflectionForBit
        // receives 1 and then 4.
        for (int bit = 0; bit <= 27; ++bit)
            if ((mask & (1 << bit)) != 0)
                keys.add (ThemeMixVolumes::getInflectionForBit (1 << bit));

        text << "Pattern: " << keys.joinIntoString (", ") << juce::newLine;
    }

    // Counts distinct masks. With no stems the text is only "Unique stems: 0".
    std::set<int> distinct (masks.begin(), masks.end());
    text << "Unique stems: " << (int) distinct.size() << juce::newLine;
    return text;
}

//==============================================================================
float ThemeSource::getStemVolume (size_t stemIndex) const noexcept
{
    const auto& volumes = mixVolumes.volumes;
    // An index beyond the table gets unity volume rather than silence.
    return stemIndex < volumes.size() ? (float) volumes[stemIndex] : 1.0f;
}

void ThemeSource::updateVolumesIfDirty()
{
    // The flag is cleared before the computation, so a change that arrives meanwhile marks
    // the volumes dirty again for the next block.
    if (mixVolumes.volumesDirty.exchange (false))
        mixVolumes.wasabi();
}

void ThemeSource::applyEffectsAndGain (const juce::AudioSourceChannelInfo& region, float blockGain)
{
    auto& buffer = *region.buffer;
    // At most two channels are processed, even when the buffer has more.
    const int channels = juce::jmin (2, buffer.getNumChannels());
    const int n = region.numSamples;

    // With no channels or no samples, the gain state stays as it was: lastGain is not moved to
    // blockGain.
    if (channels == 0 || n <= 0)
        return;

    buffer.getWritePointer (0);   // marks the buffer as not clear

    // The chains work in place on the region's own samples.
    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), channels, region.startSample, n);
    postProcessing.processBlockPreGain (view);

    // Ramps linearly from the previous block's gain to this block's, so a change from 1.0 to 0.5
    // is spread over the n samples instead of stepping.
    for (int c = 0; c < channels; ++c)
        buffer.applyGainRamp (c, region.startSample, n, lastGain, blockGain);

    // The next block's ramp starts from the gain this block ended on.
    lastGain = blockGain;
    postProcessing.processBlockPostGain (view);
}

//==============================================================================
namespace
{
    /** Version 2 and 3 read the loop keys from "Effects" when it has a clean start length,
        otherwise from "Loop". */
    void loadLoopProperties (ThemeProperties& properties, const juce::var& config)
    {
        // loadFromJSON reports whether the object had a usable clean start length; when it did
        // not, the "Loop" object is loaded instead.
        if (! properties.loadFromJSON (config.getProperty (Prop::themeEffects, {})))
            properties.loadFromJSON (config.getProperty (Prop::themeLoop, {}));
    }

    /** Sizes the mix table to the stem count and loads the template and mixer settings. */
    void loadMixTable (ThemeMixVolumes& mix, const juce::var& config, size_t numStems)
    {
        // The masks and volumes are sized to the stem count and zeroed before the patterns are
        // loaded, so every stem has an entry.
        mix.stemMasks.assign (numStems, 0);
        mix.volumes.assign (numStems, 0.0);
        mix.loadPattern (config.getProperty (Prop::themePatterns, {}));

        // Mixer settings are optional; without them the mix table keeps what loadPattern set.
        if (config.hasProperty (Prop::themeMixer))
            mix.loadMixerSettings (config.getProperty (Prop::themeMixer, {}));
    }

    juce::String quoted (const juce::String& text)
    {
        return "\"" + text + "\"";
    }

    /** The first file of the folder (not of its subfolders) matching the pattern, in file-name
        order so that the same folder loads the same way on every file system. */
    juce::File findFirstMatch (const juce::File& folder, const juce::String& pattern)
    {
        // Searches only the folder itself, not its subfolders.
        auto matches = folder.findChildFiles (juce::File::findFiles, false, pattern);

        if (matches.isEmpty())
            return {};

        // Sorts by file name, so the first match does not depend on the order in which the file
        // system lists files.
        std::sort (matches.begin(), matches.end(),
                   [] (const juce::File& a, const juce::File& b) { return a.getFileName() < b.getFileName(); });
        return matches.getFirst();
    }

    /** The file a configuration names, if it lies inside the theme's folder; otherwise (an
        absolute path, or ".." leading out) no file, logged, so that a configuration cannot make
        the backend read files outside the theme library. */
    juce::File fileInFolder (const juce::File& folder, const juce::String& name, const juce::String& themeName)
    {
        if (name.isEmpty())
            return {};

        const auto file = folder.getChildFile (name);
        // Splits on both separators, so a ".." part is caught whichever separator the
        // configuration uses.
        const auto parts = juce::StringArray::fromTokens (name, "/\\", {});

        if (! juce::File::isAbsolutePath (name) && ! parts.contains ("..") && file.isAChildOf (folder))
            return file;

        juce::Logger::writeToLog ("Loading failed: " + quoted (themeName) + " names a file outside its folder: " + quoted (name));
        return {};
    }

    std::unique_ptr<ThemeSource> loadV1 (const juce::String& name, const juce::File& folder,
                                         const juce::var& config, const AudioSettings& settings)
    {
        auto source = std::make_unique<ThemeSourceV1> (name, folder.getFullPathName());
        source->config = config;

        const auto* files = config.getProperty (Prop::themeFiles, {}).getArray();
        // Only the length of the files array is used here; the stem files themselves are found by
        // number.
        const int numStems = files != nullptr ? files->size() : 0;
        loadMixTable (source->mixVolumes, config, (size_t) numStems);

        juce::SharedResourcePointer<BufferingThreadsArray> threads;

        const auto addStem = [&] (const juce::File& file)
        {
            // Each stem asks the shared thread pool for a thread. The stem replaces the extension
            // of the path it is given with audioExtension and looks for a "cs" companion beside
            // it.
            auto* stem = new StemSource (file, source->properties, threads->getNextThread(),
                                         settings.preBufferSize, settings.bufferOnInstanciation,
                                         settings.audioExtension);
            source->stems.add (stem);
            stem->setNextReadPosition (0);
            return stem;
        };

        // Stems are named by index with two digits: k = 1 opens "01" with the audio extension.
        for (int k = 1; k <= numStems; ++k)
            addStem (folder.getChildFile (juce::String (k).paddedLeft ('0', 2) + "." + settings.audioExtension));

        // A transition stem plays twice, half its length apart, on top of the numbered stems.
        const auto transition = folder.getChildFile ("trans0." + settings.audioExtension);

        if (transition.existsAsFile())
        {
            addStem (folder.getChildFile ("trans0"));
            // The second copy starts half a file in: a 96000-sample transition file starts it at
            // 48000.
            auto* second = addStem (folder.getChildFile ("trans0"));
            second->setNextReadPosition (second->getFileLength() / 2);
        }

        source->postProcessing.loadFromJSON (config);
        source->initialised = true;
        return source;
    }

    std::unique_ptr<ThemeSource> loadV2 (const juce::String& name, const juce::File& folder,
                                         const juce::var& config, const AudioSettings& settings)
    {
        auto source = std::make_unique<ThemeSourceV2> (name, folder.getFullPathName());
        source->config = config;

        const auto* files = config.getProperty (Prop::themeFiles, {}).getArray();

        // Returns the source uninitialised, so isLoaded reports false and the theme is never
        // prepared.
        if (files == nullptr)
        {
            juce::Logger::writeToLog ("V2 config Error: no valid files array");
            return source;
        }

        loadMixTable (source->mixVolumes, config, (size_t) files->size());

        auto& properties = source->properties;
        loadLoopProperties (properties, config);

        // A loop length below one sample means the loop keys were missing or unusable.
        if (properties.loopLength < 1)
        {
            juce::Logger::writeToLog ("V2 config Error: loop length is invalid");
            return source;
        }

        juce::SharedResourcePointer<BufferingThreadsArray> threads;

        for (int i = 0; i < files->size(); ++i)
        {
            const auto nameText = files->getReference (i).toString();
            auto file = fileInFolder (folder, nameText, name);

            // A name that is empty, missing, or outside the folder (fileInFolder gives File(),
            // whose base name is empty) falls back to the numbered search. For example, i = 0
            // looks for "01*".
            if (nameText.isEmpty() || ! file.exists())
            {
                // An empty name has nothing to look for: ".*" would only find hidden files.
                const auto baseName = file.getFileNameWithoutExtension();

                // A missing "drums.wav" is looked for as "drums.*" before the numbered search.
                if (baseName.isNotEmpty())
                    file = findFirstMatch (folder, baseName + ".*");
                else
                    file = juce::File();

                if (file == juce::File())
                    file = findFirstMatch (folder, juce::String (i + 1).paddedLeft ('0', 2) + "*");

                if (file == juce::File())
                {
                    juce::Logger::writeToLog ("Loading failed: " + quoted (name) + " is missing stem: " + quoted (nameText));
                    return source;
                }
            }

            auto* stem = source->stems.add (new XLoopSource (file, properties, threads->getNextThread(),
                                                             settings.preBufferSize, settings.bufferOnInstanciation));
            // Each stem starts at the theme's start position, in the stem's own time.
            stem->setNextReadPosition (properties.start);

            if (auto* reader = stem->getReader())
            {
                // The file should hold the loop plus its start and ending. Lengths 100, 10 and 20
                // expect 130 samples; a different count is only logged and does not stop the load.
                const auto expected = properties.loopLength + properties.loopStart + properties.loopEnding;

                if (expected != reader->lengthInSamples)
                    juce::Logger::writeToLog ("Loop verify: " + file.getFileName() + juce::String (expected)
                                              + " should be " + juce::String (reader->lengthInSamples));
            }
        }

        source->postProcessing.loadFromJSON (config);
        source->initialised = true;
        return source;
    }

    std::unique_ptr<ThemeSource> loadV3 (const juce::String& name, const juce::File& folder,
                                         const juce::var& config, const AudioSettings& settings)
    {
        auto source = std::make_unique<ThemeSourceV3> (name, folder.getFullPathName());
        source->config = config;

        auto& properties = source->properties;
        loadLoopProperties (properties, config);

        if (properties.loopLength < 1)
        {
            juce::Logger::writeToLog ("V3 config Error: loop length is invalid");
            return source;
        }

        // A configuration without "multistem" looks for a file named "unknown", which is then
        // usually missing, so the theme stays uninitialised.
        const auto multistemName = config.getProperty ("multistem", "unknown").toString();
        const auto multistemFile = fileInFolder (folder, multistemName, name);

        if (multistemFile == juce::File() || ! multistemFile.exists())
            return source;

        juce::SharedResourcePointer<BufferingThreadsArray> threads;
        source->multistemSource = std::make_unique<XLoopSource> (multistemFile, properties, threads->getNextThread(),
                                                                 settings.preBufferSize, settings.bufferOnInstanciation);
        source->multistemSource->setNextReadPosition (properties.start);

        // Each stem takes a channel pair: 8 channels give 4 stems, and an odd last channel is not
        // counted as a stem.
        const auto numStems = (size_t) juce::jmax (0, source->multistemSource->numChannels / 2);
        loadMixTable (source->mixVolumes, config, numStems);
        source->lastVolumes.assign (numStems, 0.0f);

        source->postProcessing.loadFromJSON (source->config);
        source->initialised = true;
        return source;
    }
}

std::unique_ptr<ThemeSource> ThemeSource::createThemeSource (const juce::String& themeName,
                                                             const juce::File& configFile,
                                                             const AudioSettings& settings)
{
    // A missing configuration gives no source at all, which is different from an uninitialised
    // one.
    if (! configFile.existsAsFile())
        return {};

    const auto config = CheckedJson::parse (configFile);

    // JUCE counts arrays as objects too: a configuration must be a real JSON object.
    if (config.getDynamicObject() == nullptr || ! config.hasProperty (Prop::themeVersion))
        return {};

    const auto folder = configFile.getParentDirectory();

    // The version is converted with saturation. Any value other than 1, 2 or 3 gives no source.
    switch (toIntSaturated (config.getProperty (Prop::themeVersion, {})))
    {
        case 1:  return loadV1 (themeName, folder, config, settings);
        case 2:  return loadV2 (themeName, folder, config, settings);
        case 3:  return loadV3 (themeName, folder, config, settings);
        default: return {};
    }
}

} // namespace QVAudioEngineV4
