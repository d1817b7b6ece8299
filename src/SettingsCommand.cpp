#include "QVCommands.h"
// Temporary stand-in until the settings file support is merged.
juce::var SettingsCommand::executeCommand (CliExecutor* e) { return AbstractCommand::executeCommand (e); }
