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
    serialises the writes; the executor keeps no state of its own.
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

    // RenderJob::Listener: only for renders this executor asked for. Render pool thread.
    void renderProgress (float progress) override;
    void renderFinished (bool success) override;

    static const juce::Identifier paramCommand;

    QVAudioEngineV4::QVAudioEngine* engine;
    CommunicationInterface* communicationInterface;

private:
    JUCE_DECLARE_NON_COPYABLE (CliExecutor)
};
