#include "themes/StemReadAhead.h"

namespace QVAudioEngineV4
{

StemReadAhead::StemReadAhead (juce::AudioFormatReader& readerToUse,
                              juce::CriticalSection& lockOfReader,
                              juce::TimeSliceThread* threadToUse,
                              int channels,
                              int readAheadFrames,
                              Wrap wrapping)
    : reader (readerToUse),
      readerLock (lockOfReader),
      thread (threadToUse),
      numChannels (juce::jmax (1, channels)),
      readAhead (readAheadFrames),
      wrap (wrapping)
{
}

StemReadAhead::~StemReadAhead()
{
    detach();
}

juce::uint64 StemReadAhead::pack (juce::uint32 gen, juce::int64 count) noexcept
{
    return ((juce::uint64) (gen & generationMask) << countBits) | ((juce::uint64) count & countMask);
}

void StemReadAhead::attach()
{
    if (thread != nullptr && ! attached)
    {
        thread->addTimeSliceClient (this);
        attached = true;
    }
}

void StemReadAhead::detach()
{
    // Waits for a chunk the thread is decoding for this source.
    if (thread != nullptr && attached)
    {
        thread->removeTimeSliceClient (this);
        attached = false;
    }
}

//==============================================================================
void StemReadAhead::prepareToPlay (int samplesPerBlockExpected, double sampleRate, bool offline, bool prefill)
{
    detach();

    capacity = juce::jmax (readAhead, minimumFrames, 2 * samplesPerBlockExpected);

    if (offline)
        capacity = juce::jmax (capacity, offlineMinimumFrames);

    chunkFrames = juce::jlimit (256, 8192, capacity / 4);
    ring.setSize (numChannels, capacity, false, true, false);
    ring.clear();

    // In real time the thread looks in at least four times per span the ring holds.
    const auto rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    maxIdleWaitMs = juce::jlimit (1, 20, (int) (capacity * 1000.0 / rate / 4.0));
    idleWaitMs = 1;
    offlineReads.store (offline, std::memory_order_relaxed);

    // The ring's contents are gone: start again where the reading stands.
    startGeneration (getNextReadPosition());

    if (prefill)
    {
        const juce::ScopedLock sl (readerLock);

        while (fillChunk (true) > 0) {}
    }

    attach();
}

void StemReadAhead::releaseResources()
{
    detach();
    ring.setSize (numChannels, 0);
    capacity = 0;
    startGeneration (getNextReadPosition());
}

//==============================================================================
void StemReadAhead::startGeneration (juce::int64 position)
{
    ++generation;
    genStart = position;
    readCount = 0;

    requestedStart.store (position, std::memory_order_relaxed);
    consumed.store (pack (generation, 0), std::memory_order_relaxed);
    // Publishes the start and the consumed count along with the generation.
    requestedGeneration.store (generation, std::memory_order_release);
}

void StemReadAhead::setNextReadPosition (juce::int64 position)
{
    const auto current = getNextReadPosition();

    if (position == current)
        return;

    if (position > current && position - current <= getNumBufferedFrames())
    {
        moveOn ((int) (position - current));
        return;
    }

    startGeneration (position);

    if (thread != nullptr && attached)
        thread->moveToFrontOfQueue (this);
}

int StemReadAhead::getNumBufferedFrames() const noexcept
{
    const auto word = published.load (std::memory_order_acquire);

    if (capacity <= 0 || generationOf (word) != (generation & generationMask))
        return 0;

    return (int) juce::jlimit ((juce::int64) 0, (juce::int64) capacity, countOf (word) - readCount);
}

void StemReadAhead::moveOn (int numFrames)
{
    readCount += numFrames;
    // Hands the frames read back to whoever fills the ring.
    consumed.store (pack (generation, readCount), std::memory_order_release);
}

void StemReadAhead::copyOut (const juce::AudioSourceChannelInfo& info, int offset, int numFrames) const
{
    if (numFrames <= 0)
        return;

    const int slot = (int) (readCount % capacity);
    const int first = juce::jmin (numFrames, capacity - slot);
    const int channels = juce::jmin (numChannels, info.buffer->getNumChannels());

    // Through the ring's sample pointers only: the buffer's "is clear" flag belongs to the
    // thread that fills it.
    for (int c = 0; c < channels; ++c)
    {
        info.buffer->copyFrom (c, info.startSample + offset, ring.getReadPointer (c, slot), first);

        if (first < numFrames)
            info.buffer->copyFrom (c, info.startSample + offset + first, ring.getReadPointer (c), numFrames - first);
    }

}

//==============================================================================
void StemReadAhead::read (const juce::AudioSourceChannelInfo& info)
{
    offlineReads.store (false, std::memory_order_relaxed);

    const int n = info.numSamples;
    const int buffered = juce::jmin (n, getNumBufferedFrames());

    copyOut (info, 0, buffered);

    // What is not buffered yet plays as silence; the ring skips it.
    if (buffered < n)
        info.buffer->clear (info.startSample + buffered, n - buffered);

    moveOn (n);
}

void StemReadAhead::readExactly (const juce::AudioSourceChannelInfo& info)
{
    if (capacity <= 0)
    {
        info.clearActiveBufferRegion();
        moveOn (info.numSamples);
        return;
    }

    offlineReads.store (true, std::memory_order_relaxed);
    bool decodedHere = false;

    // A region longer than the ring is read in parts the ring can hold.
    for (int done = 0; done < info.numSamples;)
    {
        const int part = juce::jmin (info.numSamples - done, capacity);

        while (getNumBufferedFrames() < part)
        {
            // The thread steps aside between chunks for a waiting reader.
            readerWaiting.store (true, std::memory_order_relaxed);
            const juce::ScopedLock sl (readerLock);
            readerWaiting.store (false, std::memory_order_relaxed);

            // Taking the lock waited out the chunk being decoded; whatever is still missing is
            // decoded here, in order, into the ring. The part fits the ring, and frames not read
            // yet leave room for at least one more, so each turn makes progress.
            if (getNumBufferedFrames() < part)
            {
                const bool progressed = fillChunk (true) > 0;
                jassert (progressed);
                decodedHere = decodedHere || progressed;

                if (! progressed)
                    break;
            }
        }

        // Only if the ring could not be filled (never expected): silence rather than stale frames.
        const int exact = juce::jmin (part, getNumBufferedFrames());
        copyOut (info, done, exact);

        if (exact < part)
            info.buffer->clear (info.startSample + done + exact, part - exact);

        moveOn (part);
        done += part;
    }

    // The thread may be idle, waiting out its pause: it has room to decode ahead again.
    if (decodedHere && thread != nullptr)
        thread->notify();
}

//==============================================================================
int StemReadAhead::useTimeSlice()
{
    const bool offline = offlineReads.load (std::memory_order_relaxed);
    int filled = 0;

    for (;;)
    {
        int frames = 0;

        {
            const juce::ScopedLock sl (readerLock);
            frames = fillChunk (false);
        }

        filled += frames;

        // Offline, chunk after chunk until the ring is full; in real time one per turn, so that
        // the other sources on this thread get theirs.
        if (frames == 0 || ! offline || readerWaiting.load (std::memory_order_relaxed))
            break;
    }

    if (filled > 0)
    {
        idleWaitMs = 1;
        return 0;
    }

    if (offline)
        return 1;

    idleWaitMs = juce::jmin (idleWaitMs * 2, maxIdleWaitMs);
    return idleWaitMs;
}

int StemReadAhead::fillChunk (bool forReader)
{
    if (capacity <= 0)
        return 0;

    const auto requested = requestedGeneration.load (std::memory_order_acquire);

    if (requested != fillGeneration)
    {
        fillGeneration = requested;
        fillStart = requestedStart.load (std::memory_order_relaxed);
        fillCount = 0;
    }

    // The frames the reader is done with may be overwritten.
    const auto word = consumed.load (std::memory_order_acquire);
    const auto consumedCount = generationOf (word) == (fillGeneration & generationMask) ? countOf (word) : (juce::int64) 0;

    // A real-time reader that went on past what was buffered played those frames as silence:
    // skip them.
    fillCount = juce::jmax (fillCount, consumedCount);

    const int room = capacity - (int) (fillCount - consumedCount);
    const int frames = juce::jmin (room, chunkFrames);

    if (frames <= 0 || (! forReader && frames < chunkFrames))
        return 0;

    decodeInto ((int) (fillCount % capacity), fillStart + fillCount, frames);
    fillCount += frames;
    published.store (pack (fillGeneration, fillCount), std::memory_order_release);
    return frames;
}

void StemReadAhead::decodeInto (int slot, juce::int64 streamPosition, int numFrames)
{
    while (numFrames > 0)
    {
        const int part = juce::jmin (numFrames, capacity - slot);
        decodeContiguous (slot, streamPosition, part);
        slot = (slot + part) % capacity;
        streamPosition += part;
        numFrames -= part;
    }
}

void StemReadAhead::decodeContiguous (int slot, juce::int64 streamPosition, int numFrames)
{
    const auto length = reader.lengthInSamples;

    if (length <= 0)
    {
        ring.clear (slot, numFrames);
        return;
    }

    while (numFrames > 0)
    {
        int part = numFrames;

        if (wrap == Wrap::loop)
        {
            const auto inFile = ((streamPosition % length) + length) % length;
            part = (int) juce::jmin ((juce::int64) numFrames, length - inFile);
            reader.read (&ring, slot, part, inFile, true, true);
        }
        else if (streamPosition < 0)
        {
            part = (int) juce::jmin ((juce::int64) numFrames, -streamPosition);
            ring.clear (slot, part);
        }
        else if (streamPosition >= length)
        {
            ring.clear (slot, numFrames);
        }
        else
        {
            part = (int) juce::jmin ((juce::int64) numFrames, length - streamPosition);
            reader.read (&ring, slot, part, streamPosition, true, true);
        }

        slot += part;
        streamPosition += part;
        numFrames -= part;
    }
}

} // namespace QVAudioEngineV4
