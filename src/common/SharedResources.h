#pragma once

#include "common/QVJuce.h"

namespace QVAudioEngineV4
{

/**
    The process-wide pool of read-ahead threads that every stem source is attached to.
    Reach it only through juce::SharedResourcePointer<BufferingThreadsArray>, which
    builds it with four threads.
*/
class BufferingThreadsArray
{
public:
    /** Builds the pool that the shared holder hands out: four threads. */
    BufferingThreadsArray();
    explicit BufferingThreadsArray (int numThreads);
    ~BufferingThreadsArray();

    /** The thread for the next stem source, in rotation; null when the pool has no thread. */
    juce::TimeSliceThread* getNextThread();

    int getNumThreads() const noexcept { return threads.size(); }
    juce::TimeSliceThread* getThread (int index) const noexcept { return threads[index]; }

private:
    juce::OwnedArray<juce::TimeSliceThread> threads;
    // Hand-outs happen only while a theme is loaded, but loads may come from the command
    // thread and the render threads at once, so the counter is atomic.
    std::atomic<int> rotation { 0 };

    JUCE_DECLARE_NON_COPYABLE (BufferingThreadsArray)
};

/** The most channels and the highest rate a stem or soundtrack file may declare. A damaged
    header can claim tens of thousands of channels or a rate of billions, and read-ahead buffers
    are sized per channel, the soundtrack's resampler per rate ratio: such a file is refused
    rather than allowed to allocate gigabytes. */
static constexpr int maxReaderChannels = 256;
static constexpr double maxReaderSampleRate = 768000.0;

/** Whether the reader declares between 1 and maxReaderChannels channels and a finite rate above
    0 and at most maxReaderSampleRate; logs "Unreadable audio file <path>: <reason>" when not.
    Any thread. */
bool hasPlayableShape (const juce::AudioFormatReader& reader, const juce::File& file);

/** One audio format manager shared by all readers: WAV, AIFF, FLAC and Ogg Vorbis, then
    FFmpegAudioFormat for the audio track of video files and compressed audio. */
class SharedFormatManager : public juce::AudioFormatManager
{
public:
    SharedFormatManager();
};

} // namespace QVAudioEngineV4
