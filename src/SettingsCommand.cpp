/*
 * Reads and changes the engine's audio settings and answers with the full configuration.
 * executeCommand applies a device type change, then an output device change, then the engine
 * settings, then builds the reply from the state that results, so the reply always shows the
 * settings after this request. Device changes run under the engine's playbackLock and end with
 * prepareForCurrentDevice. Problems with an index are reported in the reply's error field, and the
 * request object itself, with the configuration added, is the reply.
 */
#include "QVCommands.h"
#include "CliExecutor.h"

using namespace QVAudioEngineV4;

namespace
{
    const juce::Identifier paramSetType           { "setType" };
    const juce::Identifier paramSetDevice         { "setDevice" };
    const juce::Identifier paramSetLibraryPath    { "setLibraryPath" };
    const juce::Identifier paramSetAudioExtension { "setAudioExtension" };
    const juce::Identifier paramSetPreBufferSize  { "setPreBufferSize" };
    const juce::Identifier paramSetCueDelay       { "setCueDelay" };
    const juce::Identifier paramSetBufferOnInst   { "setBufferOnInstanciation" };

    juce::var toVarArray (const juce::StringArray& strings)
    {
        juce::Array<juce::var> array;

        for (const auto& s : strings)
            array.add (s);

        return array;
    }

    /** A path from a request: absolute as given, relative to the working folder otherwise. */
    juce::File fileFromRequest (const juce::String& path)
    {
        return juce::File::isAbsolutePath (path) ? juce::File (path)
                                                 : juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }
}

juce::var SettingsCommand::executeCommand (CliExecutor*)
{
    auto& deviceManager = engine->deviceManager;

    // Creates the device types and rescans them when the list needs it (never scanned, or the
    // system reported a change).
    const auto& types = deviceManager.getAvailableDeviceTypes();

    // The type is changed before the device, so a setDevice index in the same request counts in
    // the new type's device list.
    if (has (paramSetType))
    {
        const int index = toIntSaturated (message[paramSetType]);

        // Accepts 0 to size − 1: with three types, index 3 or −1 gives "type not in range" and
        // nothing changes.
        if (juce::isPositiveAndBelow (index, types.size()))
        {
            // The playback operations read the device under the same lock.
            const juce::ScopedLock sl (engine->playbackLock);
            deviceManager.setCurrentAudioDeviceType (types[index]->getTypeName(), true);
            engine->prepareForCurrentDevice();
        }
        else
        {
            set (paramError, "type not in range");
        }
    }

    if (has (paramSetDevice))
    {
        // Read after any type change above, so it lists the devices of the type just chosen.
        const auto outputNames = getCurrentTypeOutputNames();
        const int index = toIntSaturated (message[paramSetDevice]);

        if (juce::isPositiveAndBelow (index, outputNames.size()))
        {
            const juce::ScopedLock sl (engine->playbackLock);
            auto setup = deviceManager.getAudioDeviceSetup();
            setup.outputDeviceName = outputNames[index];
            deviceManager.setAudioDeviceSetup (setup, true);
            engine->prepareForCurrentDevice();
        }
        else
        {
            set (paramError, "device not in range");
        }
    }

    applyEngineSettings();
    addConfiguration();

    // Saved after every settings command, also when nothing changed.
    engine->saveSettings (engine->settingsFile);
    return message;
}

// The output device names of the current device type, or of the first type when no type's name
// matches the current one; an empty list when no type exists.
juce::StringArray SettingsCommand::getCurrentTypeOutputNames() const
{
    const auto& types = engine->deviceManager.getAvailableDeviceTypes();
    const auto currentName = engine->deviceManager.getCurrentAudioDeviceType();

    for (auto* type : types)
        if (type->getTypeName() == currentName)
            return type->getDeviceNames (false);

    return types.isEmpty() ? juce::StringArray() : types.getFirst()->getDeviceNames (false);
}

void SettingsCommand::applyEngineSettings()
{
    if (has (paramSetLibraryPath))
    {
        const auto path = getText (paramSetLibraryPath);

        // A folder that does not exist is ignored without an error.
        if (path.isNotEmpty())
        {
            // A relative path such as "lib" resolves against the working folder at the moment of
            // the request.
            const auto folder = fileFromRequest (path);

            if (folder.exists())
            {
                engine->libraryPath = folder;
                set (paramSetLibraryPath, path);
            }
        }
    }

    if (has (paramSetAudioExtension))
        engine->audioSettings.audioExtension = getText (paramSetAudioExtension);

    // Values are stored as the request gives them; toIntSaturated turns the request value into an
    // int.
    if (has (paramSetPreBufferSize))
        engine->audioSettings.preBufferSize = toIntSaturated (message[paramSetPreBufferSize]);

    if (has (paramSetCueDelay))
        engine->cueDelay = toIntSaturated (message[paramSetCueDelay]);

    if (has (paramSetBufferOnInst))
        engine->audioSettings.bufferOnInstanciation = message[paramSetBufferOnInst];
}

// Adds the device types, their devices, the open device's rates and the engine settings to the
// reply. The open device's name is looked up in every type's list, so each type listing a device
// of that name gets selectedDeviceName and selectedDeviceID.
void SettingsCommand::addConfiguration()
{
    auto& deviceManager = engine->deviceManager;
    const auto& types = deviceManager.getAvailableDeviceTypes();
    const auto currentTypeName = deviceManager.getCurrentAudioDeviceType();
    auto* device = deviceManager.getCurrentAudioDevice();
    const auto deviceName = device != nullptr ? device->getName() : juce::String();

    juce::Array<juce::var> typeList;

    for (int i = 0; i < types.size(); ++i)
    {
        const auto names = types[i]->getDeviceNames (false);
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("name", types[i]->getTypeName());
        entry->setProperty ("devices", toVarArray (names));

        if (names.contains (deviceName))
        {
            entry->setProperty ("selectedDeviceName", deviceName);
            entry->setProperty ("selectedDeviceID", names.indexOf (deviceName));
        }

        // selectedTypeID is only set when some type's name matches the current type.
        if (types[i]->getTypeName() == currentTypeName)
            set ("selectedTypeID", i);

        typeList.add (juce::var (entry));
    }

    // An empty type list is sent as void, not as an empty array; the MIDI list below does the
    // same.
    set ("types", typeList.isEmpty() ? juce::var() : juce::var (typeList));
    set ("selectedTypeName", currentTypeName);

    if (device != nullptr)
    {
        juce::Array<juce::var> rates;

        for (auto rate : device->getAvailableSampleRates())
            rates.add (rate);

        set ("sampleRates", rates);
    }

    // Without an open device the rate falls back to processingSampleRate and the block size to 0,
    // and sampleRates is left out.
    set ("sampleRate", device != nullptr ? device->getCurrentSampleRate() : processingSampleRate);
    set ("blockSize", device != nullptr ? device->getCurrentBufferSizeSamples() : 0);

    juce::StringArray midiNames;

    for (const auto& midiDevice : juce::MidiInput::getAvailableDevices())
        midiNames.add (midiDevice.name);

    set ("midiDevices", midiNames.isEmpty() ? juce::var() : toVarArray (midiNames));
    set ("midiMappings", engine->getMidiMappings());
    set ("libraryPath", engine->libraryPath.getFullPathName());
    set ("audioExtension", engine->audioSettings.audioExtension);
    set ("preBufferSize", engine->audioSettings.preBufferSize);
    set ("cueDelay", engine->cueDelay);
    set ("bufferOnInstanciation", engine->audioSettings.bufferOnInstanciation);
}
