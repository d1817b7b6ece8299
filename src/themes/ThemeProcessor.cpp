#include "themes/ThemeProcessor.h"

#include <cmath>

namespace QVAudioEngineV4
{

namespace
{
    /** The settings every theme processor loads its theme with; only the extension (and, when
        an owner asks, the read-ahead size) varies. */
    AudioSettings themeLoadSettings (const juce::String& audioExtension, int readAheadSize)
    {
        AudioSettings settings;
        settings.audioExtension = audioExtension;
        settings.preBufferSize = readAheadSize;
        settings.sampleRate = processingSampleRate;
        settings.blockSize = 512;
        settings.bufferOnInstanciation = true;
        return settings;
    }
}

juce::File ThemeProcessor::getThemeFolder (const juce::String& themeName, const juce::File& libraryFolder)
{
    if (themeName.isEmpty() || libraryFolder == juce::File() || juce::File::isAbsolutePath (themeName))
        return {};

    // juce::File resolves ".." parts in some spellings only (a trailing "Sub/.." stays in the
    // path text, where the check below would take it for a child): no part may be "..".
    const auto parts = juce::StringArray::fromTokens (themeName, juce::String::charToString (juce::File::getSeparatorChar()), {});

    if (parts.contains (".."))
        return {};

    const auto folder = libraryFolder.getChildFile (themeName);

    // "." and "./" name the library itself, which is not a theme.
    return folder.isAChildOf (libraryFolder) ? folder : juce::File();
}

ThemeProcessor::ThemeProcessor (const juce::String& themeName, const juce::File& libraryFolder,
                                const juce::String& audioExtension, int readAheadSize)
{
    const auto folder = getThemeFolder (themeName, libraryFolder);

    if (folder != juce::File())
        themeSource = ThemeSource::createThemeSource (themeName, folder.getChildFile ("config.json"),
                                                      themeLoadSettings (audioExtension, readAheadSize));

    if (isLoaded())
    {
        themeSource->properties.name = themeName;
        juce::Logger::writeToLog ("Loading theme: " + themeName + ": initialised");
    }
    else
    {
        juce::Logger::writeToLog ("Loading theme: " + themeName + ": initialisation failed");
    }
}

ThemeProcessor::~ThemeProcessor()
{
    // The source goes before the automator and the rest of the processor base.
    themeSource.reset();
}

//==============================================================================
void ThemeProcessor::setPropertiesFromJSON (const juce::var& track)
{
    if (themeSource == nullptr)
        return;

    const double startTime = toDoubleChecked (track.getProperty (Prop::startTime, 0.0));
    const double endTime = toDoubleChecked (track.getProperty (Prop::endTime, -1.0));

    auto& properties = themeSource->properties;
    properties.start = secondsToSamplesSaturated (startTime);
    properties.playEnding = (bool) track.getProperty (Prop::ending, false);
    properties.length = endTime >= 0.0 ? secondsToSamplesSaturated (endTime - startTime) : 0;
    properties.offset = secondsToSamplesSaturated (toDoubleChecked (track.getProperty (Prop::offset, 0.0)));

    juce::Logger::writeToLog ("Setting: " + getPropertiesDescription());
}

juce::String ThemeProcessor::getPropertiesDescription() const
{
    if (themeSource == nullptr)
        return " no source set";

    const auto& properties = themeSource->properties;

    return juce::File (themeSource->folderPath).getFileName()
         + " start: " + juce::String (properties.start.load())
         + " offset: " + juce::String (properties.offset.load())
         + " length: " + juce::String (properties.length.load())
         + (properties.playEnding ? " play ending" : " don't play ending");
}

bool ThemeProcessor::isLoaded() const noexcept
{
    return themeSource != nullptr && themeSource->initialised;
}

const juce::String ThemeProcessor::getName() const
{
    return "Quilvarn Theme Processor";
}

//==============================================================================
void ThemeProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    if (themeSource == nullptr)
        return;

    // Offline the stems read exactly, waiting for or doing the decoding (and prepare longer
    // read-ahead rings); in real time they never wait.
    themeSource->properties.realtime = ! isNonRealtime();

    // A source that did not load completely is never prepared: it may lack its stems.
    if (themeSource->initialised)
        themeSource->prepareToPlay (samplesPerBlock, sampleRate);
}

void ThemeProcessor::releaseResources()
{
    if (isLoaded())
        themeSource->releaseResources();
}

void ThemeProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedLock sl (getCallbackLock());

    if (isLoaded())
    {
        applyAutomations (themeSource->getNextReadPosition());
        themeSource->getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, buffer.getNumSamples()));
    }
    else
    {
        buffer.clear();   // does nothing to a buffer already marked clear, and marks it so
    }
}

const juce::String ThemeProcessor::getProgramName (int)
{
    if (themeSource != nullptr)
        return themeSource->properties.name;

    return juce::translate ("Quilvarn");
}

//==============================================================================
void ThemeProcessor::setNextPlaybackPosition (long long position)
{
    if (isLoaded())
        themeSource->setNextReadPosition (position - themeSource->properties.start);
}

long long ThemeProcessor::getNextPlaybackPosition() const
{
    if (themeSource == nullptr)
        return 0;

    const auto& properties = themeSource->properties;
    return properties.start + themeSource->getNextReadPosition() - properties.offset;
}

void ThemeProcessor::applyParameter (const juce::Identifier& parameterID, float value)
{
    // The theme source maps the same identifiers to its inflections and gain.
    if (themeSource != nullptr)
        themeSource->applyParameter (parameterID, value);
}

} // namespace QVAudioEngineV4
