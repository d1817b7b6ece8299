#pragma once

#include "common/QVJuce.h"

#include <atomic>

namespace QVAudioEngineV4
{

/**
    Reads an audio file ahead of a stem, on one of the shared read-ahead threads, into a ring
    buffer that the stem's rendering thread reads from.

    What is read is a stream of frames over the file. With Wrap::none frame p of the stream is
    frame p of the file, and silence before 0 and after the end; with Wrap::loop it is frame p
    modulo the file's length, so a stream read from any position runs on across the loop point
    as it runs on within the file.

    Two ways to read, chosen by the caller per read:
    - read() (real time): copies what the ring holds from the read position on and plays silence
      for the rest. It never waits, never takes a lock, never allocates and never touches the disk.
    - readExactly() (offline): gives exactly the stream's frames. When the ring does not hold them
      yet, the reading thread takes the reader's lock, which it waits for at most while one chunk
      is decoded into the ring (the chunk the read needs next, since the ring fills in order), and
      if the frames are still missing it decodes the next chunk into the ring itself. Nothing
      depends on the read-ahead size or on when the read-ahead thread runs, and no wait can run
      out into silence.

    The read-ahead thread decodes a chunk at a time under the reader's lock, never under anything
    the real-time reader needs: the ring is single-producer, single-consumer, and the read-ahead
    thread publishes each chunk with one atomic store. The rendering thread owns the read position;
    a positioning that leaves the buffered range starts a new generation, which the read-ahead
    thread picks up at its next turn (the positioning moves the source to the front of its thread's
    queue). Offline the read-ahead thread decodes chunk after chunk without pausing until the ring is
    full, and steps aside between chunks for a reader that wants the lock.

    Ownership: the reader, its lock and the thread are not owned. The reader and the lock must
    outlive this source, and so must the thread (the source detaches itself from it on release and
    on destruction). Several sources over one reader must share one lock.
*/
class StemReadAhead : private juce::TimeSliceClient
{
public:
    enum class Wrap { none, loop };

    /** Loading thread. readAheadFrames is the configured read-ahead; the ring holds at least
        minimumFrames and two prepared blocks. thread may be null: real-time reads are then silent
        and offline reads decode on the reading thread. */
    StemReadAhead (juce::AudioFormatReader& reader,
                   juce::CriticalSection& readerLock,
                   juce::TimeSliceThread* thread,
                   int numChannels,
                   int readAheadFrames,
                   Wrap wrap);

    /** Detaches from the thread (waiting for a chunk it is decoding). Owner thread. */
    ~StemReadAhead() override;

    /** Allocates the ring and attaches to the thread; with prefill, first fills the ring from the
        read position on this thread. Offline the ring holds at least offlineMinimumFrames, so
        that the read-ahead thread decodes in long chunks whatever the configured read-ahead.
        Owner thread, while nobody reads. */
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate, bool offline, bool prefill);

    /** Detaches from the thread and frees the ring; reads are silent until the next prepare.
        Owner thread, while nobody reads. */
    void releaseResources();

    /** Owner (rendering) thread. Moving forward within what is buffered keeps the ring; anywhere
        else the ring starts again there. Takes the thread's queue lock briefly (never a lock held
        while decoding). */
    void setNextReadPosition (juce::int64 position);

    /** Owner thread. */
    juce::int64 getNextReadPosition() const noexcept { return genStart + readCount; }

    /** Real time: fills the region with what is buffered, silence for the rest, and moves on by
        the region's length. Only the source's channels are written (all are cleared where nothing
        is buffered). Owner (audio) thread; never blocks. */
    void read (const juce::AudioSourceChannelInfo& info);

    /** Offline: fills the region with exactly the stream's frames and moves on. Owner (render)
        thread; may wait for, or do, the decoding. Silent while not prepared. */
    void readExactly (const juce::AudioSourceChannelInfo& info);

    /** Frames buffered from the read position on. Owner thread. */
    int getNumBufferedFrames() const noexcept;

    /** Frames the ring holds once prepared; 0 before. Owner thread. */
    int getCapacity() const noexcept { return capacity; }

    static constexpr int minimumFrames = 1024;
    static constexpr int offlineMinimumFrames = 16384;

private:
    int useTimeSlice() override;

    /** Decodes the next chunk of the current generation into the ring and publishes it. Returns
        the frames decoded: 0 when the ring has no room (for the read-ahead thread: no room for
        a whole chunk). Caller holds readerLock. */
    int fillChunk (bool forReader);
    void decodeInto (int slot, juce::int64 streamPosition, int numFrames);
    void decodeContiguous (int slot, juce::int64 streamPosition, int numFrames);

    void startGeneration (juce::int64 position);
    void copyOut (const juce::AudioSourceChannelInfo& info, int offset, int numFrames) const;
    void moveOn (int numFrames);
    void attach();
    void detach();

    // Generation and frame count share one 64-bit word, so that a count is never read with
    // another generation's label.
    static constexpr int countBits = 40;
    static constexpr juce::uint64 countMask = (juce::uint64 (1) << countBits) - 1;
    static constexpr juce::uint32 generationMask = (juce::uint32 (1) << (64 - countBits)) - 1;
    static juce::uint64 pack (juce::uint32 generation, juce::int64 count) noexcept;
    static juce::uint32 generationOf (juce::uint64 word) noexcept { return (juce::uint32) (word >> countBits); }
    static juce::int64 countOf (juce::uint64 word) noexcept { return (juce::int64) (word & countMask); }

    juce::AudioFormatReader& reader;
    juce::CriticalSection& readerLock;
    juce::TimeSliceThread* const thread;
    const int numChannels;
    const int readAhead;
    const Wrap wrap;

    // Set by prepare and release while the thread is detached.
    juce::AudioBuffer<float> ring;
    int capacity = 0;
    int chunkFrames = 0;
    int maxIdleWaitMs = 1;
    bool attached = false;

    // The reading side: owner thread only.
    juce::uint32 generation = 0;
    juce::int64 genStart = 0;
    juce::int64 readCount = 0;

    // Written by the reading side, read by whoever fills.
    std::atomic<juce::uint32> requestedGeneration { 0 };
    std::atomic<juce::int64> requestedStart { 0 };
    std::atomic<juce::uint64> consumed { 0 };
    std::atomic<bool> offlineReads { false };
    std::atomic<bool> readerWaiting { false };

    // Written by whoever fills, under readerLock.
    juce::uint32 fillGeneration = 0;
    juce::int64 fillStart = 0;
    juce::int64 fillCount = 0;
    std::atomic<juce::uint64> published { 0 };

    // The read-ahead thread's own.
    int idleWaitMs = 1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StemReadAhead)
};

} // namespace QVAudioEngineV4
