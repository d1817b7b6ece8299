#pragma once

#include "ProcessRunner.h"

namespace qvtest
{

/**
    A private JACK server on the dummy driver, started for one test under a name of its own
    and stopped when the object goes away. JACK clients of this process find it through
    JACK_DEFAULT_SERVER, which start() sets.
*/
class JackServer
{
public:
    /** A server at that rate and period whose "system" client has playbackPorts playback ports. */
    JackServer (int sampleRate, int periodSize, int playbackPorts = 2);
    ~JackServer();

    /** Starts jackd and waits until a client can connect. */
    bool start (juce::String& error);
    void stop();

    const juce::String& getName() const noexcept { return name; }

    static bool isAvailable();

private:
    juce::String name;
    int rate, period, playback;
    ProcessRunner process;
    bool running = false;
};

/**
    A JACK client that records what the given output ports play, into memory, from its own
    real-time callback. Nothing is allocated once recording has started.
*/
class JackRecorder
{
public:
    JackRecorder (const juce::String& serverName, int numChannels, int capacitySamples);
    ~JackRecorder();

    bool isOpen() const noexcept { return client != nullptr; }

    /** Connects every audio output port of the named client to the recorder's inputs, in order. */
    int connectFrom (const juce::String& clientName);

    void startRecording();
    /** Samples per channel recorded so far. Any thread. */
    int getRecordedCount() const noexcept { return written.load(); }

    /** When a recorded sample reached the ports, as juce::Time high-resolution ticks: the time
        the server's cycle that delivered it began, plus its place in the cycle. -1 for a sample
        not recorded yet. Any thread. */
    juce::int64 getTicksOfSample (int sampleIndex) const;
    /** Waits until the buffer is full, or the time-out passes; returns the samples per channel recorded. */
    int waitUntilFull (int timeoutMs);

    /** Fills the buffer once more, up to `attempts` times in all, until a take passes without
        the server reporting an xrun: the test server runs without real-time priority, so a busy
        machine can make a cycle late, and the gap that leaves is not the played signal's.
        Returns false if a take did not fill within the time-out. */
    bool recordTakeWithoutXruns (int timeoutMs, int attempts = 3);
    /** Xruns the server has reported since the recorder opened. Any thread. */
    int getXrunCount() const noexcept { return xruns.load(); }
    /** Xruns the server reported during the last take of recordTakeWithoutXruns(). */
    int getXrunsInLastTake() const noexcept { return xrunsInLastTake; }

    const std::vector<float>& getChannel (int channel) const { return data[(size_t) channel]; }
    double getSampleRate() const;

private:
    static int processCallback (unsigned int numFrames, void* arg);
    static int xrunCallback (void* arg);

    void* client = nullptr;
    std::vector<void*> ports;
    std::vector<std::vector<float>> data;
    std::atomic<int> written { 0 };
    /** Per cycle, its first sample and the time its callback began; filled up to numCycles. */
    struct Cycle { int start; juce::int64 ticks; };
    std::vector<Cycle> cycles;
    std::atomic<int> numCycles { 0 };
    std::atomic<bool> recording { false };
    std::atomic<int> xruns { 0 };
    int xrunsInLastTake = 0;
    int capacity;
};

/** A recorded sine's frequency (from its rising zero crossings), RMS level and largest step
    between neighbouring samples (a click or a gap shows as a step larger than the sine's own). */
struct SineFigures
{
    double frequency = 0.0;
    double rms = 0.0;
    double largestStep = 0.0;
};

SineFigures measureSine (const std::vector<float>& samples, double sampleRate);

/** Opens the JACK type's first output device on the manager with its default outputs, unless a
    JACK device is open already. */
bool openJackOutput (juce::AudioDeviceManager& deviceManager);

} // namespace qvtest
