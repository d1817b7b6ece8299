/*
 * Keeps each message an engine sends as its wire-text line under a mutex and wakes waiters through
 * a condition variable. run drives the executor directly, and withoutElapsed makes lines with
 * durations compare.
 */
#include "TransportFixtures.h"

#include "ThemeFixtures.h"

namespace qvtest
{

CapturingTransport::CapturingTransport (QVAudioEngineV4::QVAudioEngine* e)
    : CommunicationInterface (e)
{
    attachToEngine();
}

CapturingTransport::~CapturingTransport()
{
    detachFromEngine();
}

// onSend runs before the lock is taken, so a hook may hold the sender without stopping other
// threads from reading lines.
void CapturingTransport::sendReturnMessage (juce::var message)
{
    const auto line = toWireText (message);

    if (onSend)
        onSend (line);

    const std::lock_guard<std::mutex> lg (mutex);
    lines.add (line);
    sentOne.notify_all();
}

juce::var CapturingTransport::run (const juce::String& json)
{
    return executor->executeCommand (parseJSON (json));
}

juce::StringArray CapturingTransport::takeLines()
{
    const std::lock_guard<std::mutex> lg (mutex);
    auto taken = lines;
    lines.clear();
    return taken;
}

juce::StringArray CapturingTransport::getLines() const
{
    const std::lock_guard<std::mutex> lg (mutex);
    return lines;
}

bool CapturingTransport::waitForLineContaining (const juce::String& text, int timeoutMs) const
{
    std::unique_lock<std::mutex> ul (mutex);
    return sentOne.wait_for (ul, std::chrono::milliseconds (timeoutMs), [&]
    {
        for (const auto& line : lines)
            if (line.contains (text))
                return true;

        return false;
    });
}

// Only the first "\"elapsed\": " (11 characters) is handled: "\"elapsed\": 1234," becomes
// "\"elapsed\": N,".
juce::String withoutElapsed (const juce::String& line)
{
    auto text = line;
    const int at = text.indexOf ("\"elapsed\": ");

    if (at >= 0)
    {
        int end = at + 11;

        while (end < text.length() && juce::CharacterFunctions::isDigit (text[end]))
            ++end;

        text = text.substring (0, at + 11) + "N" + text.substring (end);
    }

    return text;
}

} // namespace qvtest
