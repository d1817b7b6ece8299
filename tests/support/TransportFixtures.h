#pragma once

#include "CliExecutor.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace qvtest
{

/**
    A transport that keeps every message it is asked to send, as the JSON line the stdin
    transport would write, so that a test can drive an executor and read back the replies and
    callbacks in the order they were sent. Sending is safe from any thread.
*/
class CapturingTransport : public CommunicationInterface
{
public:
    explicit CapturingTransport (QVAudioEngineV4::QVAudioEngine* engine);
    ~CapturingTransport() override;

    void sendReturnMessage (juce::var message) override;

    /** Parses the text and runs it through the executor; returns the reply. */
    juce::var run (const juce::String& json);

    /** Every line sent so far, and forgets them. */
    juce::StringArray takeLines();
    juce::StringArray getLines() const;

    /** Waits until a line containing the text has been sent; false on time-out. */
    bool waitForLineContaining (const juce::String& text, int timeoutMs = 60000) const;

    /** Called on the sending thread with each line, before it is stored; lets a test hold a
        sender (a render thread, say) at a point of its choosing. */
    std::function<void (const juce::String&)> onSend;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable sentOne;
    juce::StringArray lines;
};

/** The line with a duration's digits after "elapsed" replaced by N, so that lines compare. */
juce::String withoutElapsed (const juce::String& line);

} // namespace qvtest
