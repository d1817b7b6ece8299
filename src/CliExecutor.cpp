/*
 * Turns each incoming message into one reply and forwards the engine's notifications to the same
 * transport. executeCommand dispatches an object by its "command" key, or loads it as a project
 * when it has both tracks and automations, then sends the reply. Slider, play and render
 * notifications are built as small callback objects and sent at once. The exception is render
 * callbacks: between holdRenderCallbacksUntilReply and the next reply they queue under renderLock,
 * and are sent after that reply.
 */
#include "CliExecutor.h"
#include "QVCommands.h"

using namespace QVAudioEngineV4;

const juce::Identifier CliExecutor::paramCommand { "command" };

//==============================================================================
namespace
{
    // Every notification starts from this object; the caller adds "aspect" and "value" as needed
    // before sending.
    juce::var makeCallback (const char* callback, const char* type)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("callback", callback);
        object->setProperty ("type", type);
        return juce::var (object);
    }
}

CliExecutor::CliExecutor (QVAudioEngine* e, CommunicationInterface* ci)
    : engine (e), communicationInterface (ci)
{
}

CliExecutor::~CliExecutor() = default;

// The reply is always sent before returning. A message that is no object, such as a JSON array,
// gets ["error", "No JSON object"]. An object with neither a command nor both tracks and
// automations leaves result void.
juce::var CliExecutor::executeCommand (juce::var message)
{
    const auto t0 = juce::Time::getMillisecondCounter();
    juce::var result;

    if (auto* object = message.getDynamicObject())
    {
        if (object->hasProperty (paramCommand))
        {
            const auto name = object->getProperty (paramCommand).toString();
            auto command = AbstractCommand::create (name, engine, message);
            result = command->executeCommand (this);
        }
        else if (object->hasProperty (Prop::tracks) && object->hasProperty (Prop::automations))
        {
            result = engine->timeline->loadFromJSON (message, engine);
        }
    }
    else
    {
        juce::Array<juce::var> error;
        error.add ("error");
        error.add ("No JSON object");
        result = error;
    }

    // A void result echoes the request with an error added; the echo carries no "elapsed".
    if (result.isVoid())
    {
        result = message;

        if (auto* object = result.getDynamicObject())
            object->setProperty (AbstractCommand::paramError, "Malformed package");
    }
    else if (auto* object = result.getDynamicObject())
    {
        // Unsigned subtraction keeps this right across a wrap of the millisecond counter.
        object->setProperty ("elapsed", (int) (juce::Time::getMillisecondCounter() - t0));
    }

    // Sending the reply first means any render callbacks held during the command reach the client
    // after it.
    communicationInterface->sendReturnMessage (result);
    releaseHeldRenderCallbacks();
    return result;
}

// Only the next executeCommand clears this, through releaseHeldRenderCallbacks; until then
// progress and finish callbacks only queue.
void CliExecutor::holdRenderCallbacksUntilReply()
{
    const juce::ScopedLock sl (renderLock);
    holdingRenderCallbacks = true;
}

//==============================================================================
void CliExecutor::inflectionSliderChanged (int index, float value)
{
    // The three inflection parameters by name, not by their JSON keys "A", "B" and "C".
    static const char* const aspectNames[] = { "momentum", "depth", "power" };

    auto message = makeCallback ("midi", "inflection");

    // An index outside 0 to 2 sends only "value", with no aspect.
    if (index >= 0 && index < 3)
        message.getDynamicObject()->setProperty ("aspect", aspectNames[index]);

    message.getDynamicObject()->setProperty ("value", (double) value);
    communicationInterface->sendReturnMessage (message);
}

void CliExecutor::musicVolumeChanged (float value)
{
    auto message = makeCallback ("midi", "slider");
    message.getDynamicObject()->setProperty ("aspect", "music");
    message.getDynamicObject()->setProperty ("value", (double) value);
    communicationInterface->sendReturnMessage (message);
}

void CliExecutor::movieVolumeChanged (float value)
{
    auto message = makeCallback ("midi", "slider");
    message.getDynamicObject()->setProperty ("aspect", "soundtrack");
    message.getDynamicObject()->setProperty ("value", (double) value);
    communicationInterface->sendReturnMessage (message);
}

void CliExecutor::auxSliderChanged (int index, float value)
{
    auto message = makeCallback ("midi", "aux");
    // Unlike the inflection callback, the aspect here is the raw index number.
    message.getDynamicObject()->setProperty ("aspect", index);
    message.getDynamicObject()->setProperty ("value", (double) value);
    communicationInterface->sendReturnMessage (message);
}

void CliExecutor::playStateChanged (bool playing, bool audition)
{
    auto message = makeCallback ("play", audition ? "audition" : "timeline");
    message.getDynamicObject()->setProperty ("playing", playing);

    if (! audition)
        message.getDynamicObject()->setProperty ("position", (double) engine->timeline->getNextPlaybackPosition() / 48000.0);

    communicationInterface->sendReturnMessage (message);
}

void CliExecutor::renderProgress (float progress)
{
    auto message = makeCallback ("rendering", "progress");
    message.getDynamicObject()->setProperty ("value", (double) progress);
    sendRenderCallback (message);
}

void CliExecutor::renderFinished (bool success)
{
    auto message = makeCallback ("rendering", "success");
    message.getDynamicObject()->setProperty ("value", success);
    sendRenderCallback (message);
}

// The flag is read under the lock, but the send happens after it is released.
void CliExecutor::sendRenderCallback (juce::var message)
{
    {
        const juce::ScopedLock sl (renderLock);

        if (holdingRenderCallbacks)
        {
            heldRenderCallbacks.add (message);
            return;
        }
    }

    communicationInterface->sendReturnMessage (message);
}

void CliExecutor::releaseHeldRenderCallbacks()
{
    // Sent without the lock, so that a render thread is never held up by a slow transport. Until
    // the list is found empty, callbacks arriving meanwhile join it, and so keep their order.
    for (;;)
    {
        juce::Array<juce::var> held;

        {
            const juce::ScopedLock sl (renderLock);

            if (heldRenderCallbacks.isEmpty())
            {
                holdingRenderCallbacks = false;
                return;
            }

            // Swapping empties the shared list at once; the loop then checks again for callbacks
            // that arrived while these were being sent.
            held.swapWith (heldRenderCallbacks);
        }

        for (const auto& message : held)
            communicationInterface->sendReturnMessage (message);
    }
}
