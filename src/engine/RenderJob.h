#pragma once

#include "common/QVJuce.h"
#include "common/EngineTypes.h"
#include "common/ParameterAutomator.h"

namespace QVAudioEngineV4
{

class RenderRegistry;

/**
    An offline render of a processor (a private copy of the timeline) into an audio file, run on
    the engine's render pool.

    The job pulls the processor block by block in non-real-time mode and writes every block to
    the file, so the file ends exactly at the given length. It reports progress at most
    progressRate times a second and its end exactly once, through its listeners, from the pool
    thread. The end is reported only after the writer has been deleted, so a listener told
    "finished" finds the file complete and closed on disk. A job removed from the pool before it
    ran reports its end (failure) when it is deleted.

    Cancelling: the pool's removeAllJobs (or removeJob) with interruption; the job sees it between
    two blocks and leaves a shorter file with a valid header.
*/
class RenderJob : public juce::ThreadPoolJob
{
public:
    /** Hears how a render goes: progress in percent, then the end, once. Calls come from the
        render pool's thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** Percentage of the samples written before the current block: 0 to under 100. */
        virtual void renderProgress (float progress) = 0;
        /** True when every sample was written and the file is complete and closed. */
        virtual void renderFinished (bool success) = 0;
    };

    /** What a render writes. Only length, muteVideo and outputFile differ between renders. */
    struct Parameters
    {
        /** Sample frames to write; the file ends exactly here. */
        juce::int64 length = 0;
        /** The rate the processor runs at and the file is written at. */
        double sampleRate = processingSampleRate;
        /** Samples per processBlock call. */
        int blockSize = 256;
        /** Channels written: the processor's first ones. */
        int numChannels = 2;
        /** Bits per sample of the file (integer PCM for WAV and AIFF). */
        int bitsPerSample = 24;
        /** Progress reports per second, at most. */
        float progressRate = 4.0f;
        /** Keeps a timeline's video soundtrack out of the mix during the render. */
        bool muteVideo = true;
        /** The file being written. Reopened at the end to check what reached the disk. */
        juce::File outputFile;
    };

    /** The job owns the processor and the writer (which owns the file's output stream). The
        listener, when given, must stay valid until the job reports its end or until it is taken
        off with removeListener. The registry, when given, must outlive the job: the job enters
        itself in it here and leaves it in its destructor. */
    RenderJob (const Parameters& parameters,
               std::unique_ptr<AutomatedProcessor> processor,
               std::unique_ptr<juce::AudioFormatWriter> writer,
               Listener* listener,
               RenderRegistry* registry);

    /** Reports a failure when the job never ran, then deletes the writer (closing the file) and
        the processor. Pool thread or the thread that removed the job. */
    ~RenderJob() override;

    /** Runs the whole render. Pool thread. */
    JobStatus runJob() override;

    /** Takes a listener off; waits for a call to it in progress. Any thread. */
    void removeListener (Listener* listener);

    const Parameters parameters;

private:
    /** Writes processor blocks until length or until the pool asks the job to exit. Returns the
        sample frames written (at most length). */
    juce::int64 renderBlocks();
    /** Deletes the writer, which completes and closes the file, then reopens the file and checks
        its rate, channels and length. */
    bool closeAndVerify (juce::int64 framesWritten);
    void reportEnd (bool success);
    /** The elapsed time and the speed over the audio actually written (a cancelled render
        wrote less than its length). */
    void logTimes (juce::uint32 startMs, juce::int64 framesWritten) const;

    // Destroyed from the bottom up: the registry entry goes first (no one reaches the job any
    // more), then the writer closes the file, then the processor and its themes are deleted.
    std::unique_ptr<AutomatedProcessor> processor;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;
    std::atomic<bool> endReported { false };
    RenderRegistry* registry;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RenderJob)
};

/**
    The render jobs that exist (queued or running), so that a transport going away can take its
    listener off every one of them and a second render into a file being written is refused.
    Any thread; guarded by its own lock.
*/
class RenderRegistry
{
public:
    void add (RenderJob* job);
    void remove (RenderJob* job);

    /** Takes the listener off every job; returns after any call to it in progress. */
    void removeListener (RenderJob::Listener* listener);

    /** True while a job writes that file. */
    bool isWriting (const juce::File& file) const;

    int size() const;

private:
    juce::CriticalSection lock;
    juce::Array<RenderJob*> jobs;
};

} // namespace QVAudioEngineV4
