// The settings file: its text is written to a settings file in the scratch folder and the
// engine (Fake devices only) is initialised with it, as at start-up.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& engine = qvfuzz::engine();

    if (qvfuzz::leavesScratch (qvfuzz::parseInput (data, size)))
        return 0;

    static const auto file = qvfuzz::scratchFolder().getChildFile ("settings-file").getChildFile ("AE-Settings.json");
    file.getParentDirectory().createDirectory();
    file.replaceWithData (data, size);

    const auto previousSettingsFile = engine.settingsFile;
    engine.initialiseWithSettings (file);
    engine.settingsFile = previousSettingsFile;
    qvfuzz::resetEngine();
    return 0;
}
