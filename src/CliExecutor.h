#pragma once

#include "common/QVJuce.h"
#include "engine/AudioEngine.h"
#include "CommunicationInterface.h"

/**
    Runs the messages of one transport against the engine and sends the replies; also turns
    the engine's events into callback messages for its transport.

    Threads: executeCommand runs on the transport's command thread, one message at a time. The
    listener operations run on whichever thread raises the event (the command thread for play
    states, the MIDI thread, a render pool thread) and send at once through the transport, which
    serialises the writes. The one exception: while the command that starts a render runs, the
    progress and end of this executor's renders are held until its reply has gone out, so that a
    render which ends quickly never reports its end before the reply to the request that started
    it.
*/
class CliExecutor : public QVAudioEngineV4::AudioEngineListener,
                    public QVAudioEngineV4::RenderJob::Listener
{
public:
    CliExecutor (QVAudioEngineV4::QVAudioEngine* engine, CommunicationInterface* communicationInterface);
    ~CliExecutor() override;

    /** Runs one incoming message and sends exactly one reply, after the command has finished;
        returns the reply. The transport's command thread. */
    juce::var executeCommand (juce::var message);

    // AudioEngineListener: any thread (command, MIDI), under the engine's listener-list lock.
    void inflectionSliderChanged (int index, float value) override;
    void musicVolumeChanged (float value) override;
    void movieVolumeChanged (float value) override;
    void auxSliderChanged (int index, float value) override;
    void playStateChanged (bool playing, bool audition) override;

    // RenderJob::Listener: only for renders this executor asked for. Render pool thread; takes
    // renderLock.
    void renderProgress (float progress) override;
    void renderFinished (bool success) override;

    /** Holds render callbacks from now until the reply to the command in progress has been
        sent. Called by a command before it starts a render. The transport's command thread. */
    void holdRenderCallbacksUntilReply();

    static const juce::Identifier paramCommand;

    QVAudioEngineV4::QVAudioEngine* engine;
    CommunicationInterface* communicationInterface;

private:
    /** Sends a render callback, or holds it while the command that starts a render runs.
        Render pool thread; takes renderLock, but does not send under it. */
    void sendRenderCallback (juce::var message);
    /** Sends the held render callbacks and stops holding them. The transport's command thread,
        after the reply. */
    void releaseHeldRenderCallbacks();

    /** Guards the two members below; never held while sending. */
    juce::CriticalSection renderLock;
    bool holdingRenderCallbacks = false;
    juce::Array<juce::var> heldRenderCallbacks;

    JUCE_DECLARE_NON_COPYABLE (CliExecutor)
};
