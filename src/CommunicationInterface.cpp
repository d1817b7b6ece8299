#include "CommunicationInterface.h"
#include "CliExecutor.h"
#include "common/CheckedJson.h"

#include <cstring>

using namespace QVAudioEngineV4;

CommunicationInterface::CommunicationInterface (QVAudioEngine* e)
    : executor (std::make_unique<CliExecutor> (e, this)), engine (e)
{
}

CommunicationInterface::~CommunicationInterface()
{
    detachFromEngine();
    executor.reset();
}

void CommunicationInterface::attachToEngine()
{
    if (engine != nullptr && ! attached)
    {
        engine->addListener (executor.get());
        attached = true;
    }
}

void CommunicationInterface::detachFromEngine()
{
    // Removing takes the listener list's lock, so a callback running on another thread
    // finishes before this returns, and none starts afterwards.
    if (attached)
    {
        engine->removeListener (executor.get());
        attached = false;
    }

    // A render this transport asked for may still run: it must not report to a gone executor.
    if (engine != nullptr && executor != nullptr)
        engine->removeRenderListener (executor.get());
}

//==============================================================================
void CommunicationInterface::handleIncomingMessage (const void* data, size_t size)
{
    bool isValidText = true;
    const auto text = decodeMessage (static_cast<const char*> (data), size, &isValidText);
    handleIncomingText (text, isValidText);
}

void CommunicationInterface::handleIncomingText (const juce::String& text, bool isValidText)
{
    // The parser accepts an object or an array at the top level; empty text parses to void.
    juce::var value;
    const auto result = isValidText ? CheckedJson::parse (text, value) : juce::Result::fail ("not UTF-8");

    if (result.failed() || value.isVoid())
    {
        auto* error = new juce::DynamicObject();
        error->setProperty ("error", "No valid JSON");
        error->setProperty ("origin", text);
        sendReturnMessage (juce::var (error));
        return;
    }

    executor->executeCommand (value);
}

juce::String CommunicationInterface::decodeMessage (const char* data, size_t size, bool* isValid)
{
    const bool hasNul = std::memchr (data, 0, size) != nullptr;
    const bool valid = ! hasNul && juce::CharPointer_UTF8::isValidString (data, (int) size);

    if (isValid != nullptr)
        *isValid = valid;

    if (valid)
        return juce::String::fromUTF8 (data, (int) size);

    // Not UTF-8 text: keep every byte visible (as its Latin-1 character) for the error reply,
    // so the reply itself is well-formed. Zero bytes are left out.
    juce::String text;
    text.preallocateBytes (size * 2);

    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0)
            text += juce::String::charToString ((juce::juce_wchar) (unsigned char) data[i]);

    return text;
}

juce::String CommunicationInterface::toWireText (const juce::var& message)
{
    const auto text = juce::JSON::toString (message, true);

    // JUCE writes the control character 7 as the escape "\a", which JSON does not have: a
    // client's parser would reject the whole message. Outside strings the text holds no
    // backslash, and inside them every backslash starts an escape of two characters, so the
    // pairs can be read off from the left.
    if (! text.contains ("\\a"))
        return text;

    juce::String fixed;
    fixed.preallocateBytes (text.getNumBytesAsUTF8() + 16);

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (c != '\\' || p.isEmpty())
        {
            fixed += juce::String::charToString (c);
            continue;
        }

        const auto escaped = p.getAndAdvance();
        fixed += escaped == 'a' ? juce::String ("\\u0007") : "\\" + juce::String::charToString (escaped);
    }

    return fixed;
}
