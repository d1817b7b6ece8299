/*
 * Runs a throwaway jackd on the dummy driver and records what another JACK client plays into it.
 * JackServer::start launches jackd, exports its name through JACK_DEFAULT_SERVER and polls with a
 * probe client until the server accepts connections. JackRecorder copies each process cycle into
 * preallocated per-channel vectors on JACK's thread, publishing progress through atomics that test
 * threads read, and notes when each cycle began so that a sample maps to a time. Without
 * QV_HAVE_JACK every JACK step reports failure or does nothing.
 */
#include "JackServer.h"

#if QV_HAVE_JACK
 #include <jack/jack.h>
#endif

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace qvtest
{

JackServer::JackServer (int sampleRate, int periodSize, int playbackPorts)
    : name ("qvtest-" + juce::String (::getpid()) + "-" + juce::String (juce::Random::getSystemRandom().nextInt (1000000))),
      rate (sampleRate), period (periodSize), playback (playbackPorts)
{
}

JackServer::~JackServer()
{
    stop();
}

bool JackServer::isAvailable()
{
#if QV_HAVE_JACK
    return juce::File ("/usr/bin/jackd").existsAsFile();
#else
    return false;
#endif
}

bool JackServer::start (juce::String& error)
{
#if QV_HAVE_JACK
    // The -r before -d is jackd's own switch for running without real-time scheduling; the options
    // after "-d dummy" go to the driver: rate, period and playback port count.
    if (! process.start ({ "/usr/bin/jackd", "-n", name, "-r", "-d", "dummy",
                           "-r", juce::String (rate), "-p", juce::String (period), "-P", juce::String (playback) }))
    {
        error = "jackd could not be started";
        return false;
    }

    // running is set as soon as the process exists, so stop() also ends a server that never became
    // reachable.
    running = true;
    ::setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);

    const auto deadline = juce::Time::getMillisecondCounter() + 15000;

    while (juce::Time::getMillisecondCounter() < deadline)
    {
        if (! process.isRunning())
        {
            error = "jackd ended: " + process.getErrorOutput();
            return false;
        }

        jack_status_t status;
        if (auto* probe = jack_client_open ("qvprobe", (jack_options_t) (JackNoStartServer | JackServerName), &status, name.toRawUTF8()))
        {
            jack_client_close (probe);
            return true;
        }

        juce::Thread::sleep (100);
    }

    error = "jackd did not come up in time";
    return false;
#else
    error = "built without JACK";
    return false;
#endif
}

void JackServer::stop()
{
    if (! running)
        return;

    process.kill (SIGTERM);

    // SIGTERM comes first; when the wait gives -1000, the server is killed outright and waited for
    // again.
    if (process.waitForExit (5000) == -1000)
    {
        process.kill (SIGKILL);
        process.waitForExit (5000);
    }

    running = false;
}

//==============================================================================
JackRecorder::JackRecorder (const juce::String& serverName, int numChannels, int capacitySamples)
    : cycles ((size_t) capacitySamples / 16 + 1), capacity (capacitySamples)
{
#if QV_HAVE_JACK
    // cycles has one entry per 16 samples plus one, allocated here along with the sample buffers,
    // so the callback only writes into existing memory; cycles past that count get no timestamp.
    jack_status_t status;
    auto* c = jack_client_open ("qvrecorder", (jack_options_t) (JackNoStartServer | JackServerName), &status, serverName.toRawUTF8());

    if (c == nullptr)
        return;

    client = c;

    for (int i = 0; i < numChannels; ++i)
    {
        ports.push_back (jack_port_register (c, ("in_" + juce::String (i + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        data.emplace_back ((size_t) capacitySamples, 0.0f);
    }

    jack_set_process_callback (c, &JackRecorder::processCallback, this);
    jack_set_xrun_callback (c, &JackRecorder::xrunCallback, this);
    jack_activate (c);
#else
    juce::ignoreUnused (serverName, numChannels);
#endif
}

JackRecorder::~JackRecorder()
{
#if QV_HAVE_JACK
    if (client != nullptr)
    {
        jack_deactivate ((jack_client_t*) client);
        jack_client_close ((jack_client_t*) client);
    }
#endif
}

int JackRecorder::processCallback (unsigned int numFrames, void* arg)
{
#if QV_HAVE_JACK
    auto* self = static_cast<JackRecorder*> (arg);

    if (! self->recording.load())
        return 0;

    const auto ticks = juce::Time::getHighResolutionTicks();
    const int start = self->written.load();
    // Frames past capacity are dropped: with capacity 1000, written 900 and a 256-frame cycle,
    // only 100 are copied, and the next cycle copies none.
    const int count = juce::jmin ((int) numFrames, self->capacity - start);

    if (count <= 0)
        return 0;

    if (const int cycle = self->numCycles.load(); cycle < (int) self->cycles.size())
    {
        self->cycles[(size_t) cycle] = { start, ticks };
        self->numCycles.store (cycle + 1);
    }

    for (size_t ch = 0; ch < self->ports.size(); ++ch)
    {
        auto* in = static_cast<const float*> (jack_port_get_buffer ((jack_port_t*) self->ports[ch], numFrames));
        std::copy (in, in + count, self->data[ch].begin() + start);
    }

    // written is stored only after every channel is copied, so a reader that sees the new count
    // also sees the samples.
    self->written.store (start + count);
#else
    juce::ignoreUnused (numFrames, arg);
#endif
    return 0;
}

int JackRecorder::xrunCallback (void* arg)
{
    static_cast<JackRecorder*> (arg)->xruns.fetch_add (1);
    return 0;
}

int JackRecorder::connectFrom (const juce::String& clientName)
{
    int connected = 0;
#if QV_HAVE_JACK
    auto* c = (jack_client_t*) client;
    const auto pattern = "^" + clientName + ":";

    if (const char** names = jack_get_ports (c, pattern.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput))
    {
        // Source ports pair with recorder inputs by position; surplus ports on either side stay
        // unconnected, and the number of successful connections is returned.
        for (int i = 0; names[i] != nullptr && i < (int) ports.size(); ++i)
            if (jack_connect (c, names[i], jack_port_name ((jack_port_t*) ports[(size_t) i])) == 0)
                ++connected;

        jack_free (names);
    }
#else
    juce::ignoreUnused (clientName);
#endif
    return connected;
}

void JackRecorder::startRecording()
{
    numCycles = 0;
    written = 0;
    recording = true;
}

int JackRecorder::waitUntilFull (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (written.load() < capacity && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (20);

    // Recording stops even on a time-out, so a partial take is not extended afterwards.
    recording = false;
    return written.load();
}

bool JackRecorder::recordTakeWithoutXruns (int timeoutMs, int attempts)
{
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        const int before = xruns.load();
        startRecording();

        if (waitUntilFull (timeoutMs) < capacity)
            return false;

        // When every attempt saw an xrun, the method still returns true; getXrunsInLastTake() then
        // shows the last take's count.
        xrunsInLastTake = xruns.load() - before;

        if (xrunsInLastTake == 0)
            break;
    }

    return true;
}

juce::int64 JackRecorder::getTicksOfSample (int sampleIndex) const
{
    if (sampleIndex < 0 || sampleIndex >= written.load())
        return -1;

    // The search runs from the newest cycle back to the first one that began at or before the
    // sample. Example: a cycle starting at sample 256 with ticks T, at 48000 Hz, puts sample 304
    // at T plus 1 ms worth of ticks.
    for (int c = numCycles.load(); --c >= 0;)
    {
        const auto& cycle = cycles[(size_t) c];

        if (cycle.start <= sampleIndex)
            return cycle.ticks + (juce::int64) ((double) (sampleIndex - cycle.start) / getSampleRate()
                                                * (double) juce::Time::getHighResolutionTicksPerSecond());
    }

    return -1;
}

double JackRecorder::getSampleRate() const
{
#if QV_HAVE_JACK
    return client != nullptr ? (double) jack_get_sample_rate ((jack_client_t*) client) : 0.0;
#else
    return 0.0;
#endif
}

//==============================================================================
SineFigures measureSine (const std::vector<float>& samples, double sampleRate)
{
    SineFigures f;
    int crossings = 0, first = -1, last = -1;
    double sumSquares = 0.0;

    for (size_t i = 1; i < samples.size(); ++i)
    {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
        {
            // The first rising crossing only marks a start, and each later one completes a period.
            // A 1000 Hz sine at 48000 Hz crossing first at 10 and last at 4762 has 99 periods,
            // giving 99 × 48000 / 4752 = 1000 Hz.
            if (first < 0) first = (int) i; else ++crossings;
            last = (int) i;
        }

        f.largestStep = juce::jmax (f.largestStep, (double) std::abs (samples[i] - samples[i - 1]));
        sumSquares += (double) samples[i] * samples[i];
    }

    if (crossings > 0 && last > first)
        f.frequency = crossings * sampleRate / (last - first);

    // Sample 0 only serves as the neighbour of sample 1, so the mean of squares is taken over the
    // other size - 1 samples.
    if (samples.size() > 1)
        f.rms = std::sqrt (sumSquares / (double) (samples.size() - 1));

    return f;
}

bool openJackOutput (juce::AudioDeviceManager& dm)
{
    if (dm.getCurrentAudioDeviceType() == "JACK" && dm.getCurrentAudioDevice() != nullptr)
        return true;

    dm.setCurrentAudioDeviceType ("JACK", true);
    auto* type = dm.getCurrentDeviceTypeObject();

    if (type == nullptr)
        return false;

    type->scanForDevices();
    auto setup = dm.getAudioDeviceSetup();
    // JUCE's StringArray gives an empty name for an index past the end, so a JACK type with no
    // output device leads to a failed setup.
    setup.outputDeviceName = type->getDeviceNames (false)[0];
    setup.useDefaultOutputChannels = true;
    return dm.setAudioDeviceSetup (setup, true).isEmpty() && dm.getCurrentAudioDevice() != nullptr;
}

} // namespace qvtest
