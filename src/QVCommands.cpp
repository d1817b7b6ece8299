/*
 * Turns a request's "command" name into a command object through a fixed table of factory
 * functions, falling back to the base class for names it does not list. Each command answers by
 * adding keys to the request object itself and returning it as the reply. Quit stops audition and
 * playback, then asks the application to quit.
 */
#include "QVCommands.h"
#include "CliExecutor.h"

const juce::Identifier AbstractCommand::paramError { "error" };

namespace
{
    using CommandFactory = std::unique_ptr<AbstractCommand> (*) (QVAudioEngineV4::QVAudioEngine*, const juce::var&);

    // Each instantiation gives one table entry a plain function pointer of the CommandFactory
    // type.
    template <typename CommandType>
    std::unique_ptr<AbstractCommand> makeCommand (QVAudioEngineV4::QVAudioEngine* engine, const juce::var& message)
    {
        return std::make_unique<CommandType> (engine, message);
    }

    /** Every command a client can name, by its "command" value. */
    struct CommandEntry
    {
        const char* name;
        CommandFactory create;
    };

    const CommandEntry commandTable[] = {
        { "audition",   makeCommand<AuditionCommand> },
        { "timeline",   makeCommand<TimelineCommand> },
        { "inflection", makeCommand<InflectionCommand> },
        { "test",       makeCommand<TestCommand> },
        { "settings",   makeCommand<SettingsCommand> },
        { "quit",       makeCommand<QuitCommand> },
    };
}

std::unique_ptr<AbstractCommand> AbstractCommand::create (const juce::String& name,
                                                          QVAudioEngineV4::QVAudioEngine* engine,
                                                          const juce::var& message)
{
    // Linear scan in table order, with exact and case-sensitive comparison; an empty or unlisted
    // name matches no entry.
    for (const auto& entry : commandTable)
        if (name == entry.name)
            return entry.create (engine, message);

    return std::make_unique<AbstractCommand> (engine, message);
}

AbstractCommand::AbstractCommand (QVAudioEngineV4::QVAudioEngine* e, juce::var m)
    : engine (e), message (m)
{
}

juce::var AbstractCommand::executeCommand (CliExecutor*)
{
    // The reply is the request itself with this key added, so the client sees which message was
    // refused.
    set (paramError, "Command not understood");
    return message;
}

juce::String AbstractCommand::getText (const juce::Identifier& key, const juce::String& fallback) const
{
    // Any present value, whatever its type, is converted by var::toString; only an absent key
    // gives the fallback.
    return has (key) ? message[key].toString() : fallback;
}

bool AbstractCommand::has (const juce::Identifier& key) const
{
    return message.hasProperty (key);
}

void AbstractCommand::set (const juce::Identifier& key, const juce::var& value)
{
    // A request that is an array has no dynamic object, so nothing is added and the reply is the
    // request unchanged.
    if (auto* object = message.getDynamicObject())
        object->setProperty (key, value);
}

//==============================================================================
juce::var QuitCommand::executeCommand (CliExecutor*)
{
    engine->stopAudition();
    engine->stopPlayback();

    // quit() only posts a message to the message loop. The reply still goes out: a TCP command
    // runs on the message thread itself, and shutdown waits for the stdin thread to finish.
    if (juce::JUCEApplicationBase::getInstance() != nullptr)
        juce::JUCEApplicationBase::quit();

    return message;
}
