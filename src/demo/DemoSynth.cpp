/*
 * Synthesises the demo instruments sample by sample at the engine's processing rate and mixes a
 * part's notes into a stereo buffer. renderPart turns each note's beat and length into a start
 * sample and a sounding length (fixed for drums and bell, held time plus release for the rest). It
 * renders each note mono through renderNote into a scratch vector, then adds it, panned, into a
 * private stereo mix. The voices share the small building blocks here: a seeded noise source, a
 * state-variable filter, one-pole high-passes, a polyBLEP saw, an envelope and a 10 ms end fade.
 * The echo is applied to the whole part's mix before that mix is added into the caller's buffer,
 * so what the buffer already holds is kept.
 */
#include "demo/DemoSynth.h"
#include "common/EngineTypes.h"

#include <cmath>

namespace QVDemo
{

namespace
{
    // Every conversion between seconds and samples in this file uses this rate, which the
    // instruments header gives as 48000 Hz.
    constexpr double rate = QVAudioEngineV4::processingSampleRate;
    constexpr double twoPi = juce::MathConstants<double>::twoPi;

    /** White noise from a linear congruential generator: the same seed, the same noise. */
    struct Noise
    {
        // Multiplying by an odd constant is a one-to-one map modulo 2^32, so distinct seeds, such
        // as the per-note seeds renderPart makes, start from distinct states; a seed of 0 starts
        // at state 1.
        explicit Noise (juce::uint32 seed) : state (seed * 2654435761u + 1u) {}

        float next() noexcept
        {
            // A linear congruential step; unsigned arithmetic wraps modulo 2^32.
            state = state * 1664525u + 1013904223u;
            // The top 24 bits, 0 to 16777215, divided by 2^23 give a value in [0, 2), so the
            // result lies in [-1, 1).
            return (float) ((double) (state >> 8) / 8388608.0 - 1.0);
        }

        juce::uint32 state;
    };

    /** A state-variable filter (trapezoidal), low-pass and band-pass outputs. */
    struct Filter
    {
        void set (double cutoff, double resonance) noexcept
        {
            // g is the prewarped integrator gain tan(pi·fc/fs); the cut-off is clamped between 20
            // Hz and 0.45 of the rate (21600 Hz at 48000), which keeps the tangent finite, below
            // its pole at half the rate.
            g = std::tan (juce::MathConstants<double>::pi * juce::jlimit (20.0, 0.45 * rate, cutoff) / rate);
            // k is the damping, the inverse of the resonance: a resonance of 0.6 gives a k of
            // about 1.67.
            k = 1.0 / resonance;
        }

        /** Processes one sample; returns the low-pass output and leaves the band-pass in bandPass. */
        double lowPass (double x) noexcept
        {
            // One trapezoidal step: v1 (band-pass) and v2 (low-pass) are solved from the input and
            // the two integrator states, then each state advances as 2v − s, the update that keeps
            // the integrators trapezoidal.
            const auto v3 = x - s2;
            const auto v1 = (g * v3 + s1) / (1.0 + g * (g + k));
            const auto v2 = s2 + g * v1;
            s1 = 2.0 * v1 - s1;
            s2 = 2.0 * v2 - s2;
            bandPass = v1;
            return v2;
        }

        double g = 0.0, k = 1.0, s1 = 0.0, s2 = 0.0, bandPass = 0.0;
    };

    /** A one-pole high-pass. */
    struct HighPass
    {
        // Pole coefficient exp(−2π·fc/fs): for 900 Hz at 48000 it is about 0.889. Because the
        // previous input is subtracted, a constant input decays to 0.
        explicit HighPass (double cutoff) : a (std::exp (-twoPi * cutoff / rate)) {}

        double process (double x) noexcept
        {
            const auto y = a * (previousOut + x - previousIn);
            previousIn = x;
            previousOut = y;
            return y;
        }

        double a, previousIn = 0.0, previousOut = 0.0;
    };

    /** A band-limited sawtooth (polyBLEP) from a phase in [0, 1) and its increment. */
    double saw (double phase, double increment) noexcept
    {
        // The naive saw rises from −1 to 1 over a cycle; the two branches subtract a polynomial
        // correction within one increment either side of the wrap, which softens the jump that
        // would otherwise alias.
        auto value = 2.0 * phase - 1.0;

        if (phase < increment)
        {
            // Just after the wrap, t runs from 0 to 1 across the first increment; at t = 0 the
            // correction is −1, which lifts the −1 start to 0, the middle of the jump.
            const auto t = phase / increment;
            value -= t + t - t * t - 1.0;
        }
        else if (phase > 1.0 - increment)
        {
            // Just before the wrap, t runs from −1 up to 0; at t = 0 the correction is 1, which
            // pulls the value near 1 down to 0.
            const auto t = (phase - 1.0) / increment;
            value -= t * t + t + t + 1.0;
        }

        return value;
    }

    // Keeps phases in [0, 1); a negative phase wraps too, because floor rounds down.
    double wrap (double phase) noexcept { return phase - std::floor (phase); }

    /** Attack, decay, sustain while held, then a release that ends exactly at 0. */
    struct Envelope
    {
        double attack, decay, sustain, release;

        // t is the time since the note started and held is how long the note is held, both in
        // seconds.
        double at (double t, double held) const noexcept
        {
            const auto level = [this] (double time)
            {
                if (time < attack)
                    return time / attack;

                // With a decay of 0, as pluck and bell pass, this branch is never taken: every
                // time below attack + 0 was already handled above, so the division never sees a
                // zero decay.
                if (time < attack + decay)
                    return 1.0 - (1.0 - sustain) * (time - attack) / decay;

                return sustain;
            };

            if (t < held)
                return level (t);

            // The release starts from whatever level the note had when released, even mid-attack,
            // and falls as (1 − r)²: with a 0.05 s release, 25 ms after release the level is a
            // quarter of what it was.
            const auto r = (t - held) / release;
            return r >= 1.0 ? 0.0 : level (held) * (1.0 - r) * (1.0 - r);
        }
    };

    /** A fade over the last 10 ms of a sound of the given length, so that every sound ends at 0. */
    double endFade (double t, double length) noexcept
    {
        // Example: a 0.5 s sound stays at 1 until 0.49 s, is 0.5 at 0.495 s and reaches 0 at its
        // end; the clamp holds it at 1 before the last 10 ms.
        return juce::jlimit (0.0, 1.0, (length - t) / 0.01);
    }

    //==========================================================================
    // Each voice writes one note, mono, into out (which is as long as the note may sound).

    void kick (std::vector<float>& out, Noise& noise)
    {
        const auto length = (double) out.size() / rate;
        double phase = 0.0;

        for (size_t i = 0; i < out.size(); ++i)
        {
            const auto t = (double) i / rate;
            // The frequency falls from 158 Hz towards 48 Hz with a 35 ms time constant;
            // accumulating the phase, rather than computing sin(2π·f·t), keeps the waveform
            // continuous while the pitch sweeps.
            phase = wrap (phase + (48.0 + 110.0 * std::exp (-t / 0.035)) / rate);
            const auto body = std::sin (twoPi * phase) * std::exp (-t / 0.3);
            // A 2 ms noise burst gives the attack its click.
            const auto click = noise.next() * std::exp (-t / 0.002) * 0.3;
            out[i] = (float) ((body + click) * endFade (t, length));
        }
    }

    void snare (std::vector<float>& out, Noise& noise)
    {
        const auto length = (double) out.size() / rate;
        // High-passing the noise at 900 Hz keeps the rattle above the 190 Hz tone.
        HighPass highPass (900.0);

        for (size_t i = 0; i < out.size(); ++i)
        {
            const auto t = (double) i / rate;
            const auto tone = std::sin (twoPi * 190.0 * t) * std::exp (-t / 0.07) * 0.6;
            const auto rattle = highPass.process (noise.next()) * std::exp (-t / 0.12);
            out[i] = (float) ((tone + rattle) * endFade (t, length));
        }
    }

    void clap (std::vector<float>& out, Noise& noise)
    {
        const auto length = (double) out.size() / rate;
        Filter filter;
        filter.set (1300.0, 1.2);

        for (size_t i = 0; i < out.size(); ++i)
        {
            const auto t = (double) i / rate;
            double env = 0.0;

            // Three 6 ms bursts 11 ms apart; from the third burst on, a longer 90 ms tail at half
            // level is added.
            for (auto burst : { 0.0, 0.011, 0.022 })
                if (t >= burst)
                    env += std::exp (-(t - burst) / 0.006);

            if (t >= 0.022)
                env += 0.5 * std::exp (-(t - 0.022) / 0.09);

            // Only the band-pass output is used: lowPass is called to advance the filter and fill
            // bandPass, and its return value is dropped.
            filter.lowPass (noise.next());
            out[i] = (float) (2.5 * filter.bandPass * env * endFade (t, length));
        }
    }

    void hat (std::vector<float>& out, Noise& noise, double decay)
    {
        const auto length = (double) out.size() / rate;
        // Two cascaded one-pole high-passes at 7000 Hz give a steeper slope than one would.
        HighPass first (7000.0), second (7000.0);

        for (size_t i = 0; i < out.size(); ++i)
        {
            const auto t = (double) i / rate;
            out[i] = (float) (second.process (first.process (noise.next())) * std::exp (-t / decay) * endFade (t, length));
        }
    }

    void bass (std::vector<float>& out, double frequency, double held)
    {
        const Envelope envelope { 0.004, 0.25, 0.6, 0.05 };
        const auto increment = frequency / rate;
        Filter filter;
        double phase = 0.0;

        for (size_t i = 0; i < out.size(); ++i)
        {
            const auto t = (double) i / rate;
            // The cut-off is reset every sample, sweeping from 1580 Hz at the start towards 180 Hz
            // with a 120 ms time constant.
            filter.set (180.0 + 1400.0 * std::exp (-t / 0.12), 0.8);
            // The saw and the sine share one phase, so the sine sits at the fundamental under the
            // saw.
            const auto tone = 0.7 * saw (phase, increment) + 0.5 * std::sin (twoPi * phase);
            phase = wrap (phase + increment);
            out[i] = (float) (filter.lowPass (tone) * envelope.at (t, held));
        }
    }

    void pad (std::vector<float>& out, double frequency, double held)
    {
        const Envelope envelope { 0.35, 0.5, 0.8, 0.6 };
        // The saws sit at the centre pitch, 8 cents sharp and 8 cents flat; their staggered start
        // phases keep them from lining up at the note's start.
        const double detune[] { 1.0, std::pow (2.0, 8.0 / 1200.0), std::pow (2.0, -8.0 / 1200.0) };
        double phases[] { 0.0, 0.33, 0.67 };
        Filter filter;
        filter.set (1500.0, 0.6);

        for (size_t i = 0; i < out.size(); ++i)
        {
            const auto t = (double) i / rate;
            double tone = 0.0;

            for (int v = 0; v < 3; ++v)
            {
                const auto increment = frequency * detune[v] / rate;
                tone += saw (phases[v], increment) / 3.0;
                phases[v] = wrap (phases[v] + increment);
            }

            out[i] = (float) (filter.lowPass (tone) * envelope.at (t, held));
        }
    }

    void pluck (std::vector<float>& out, double frequency, double held, Noise& noise)
    {
        // The delay is one period in samples: 440 Hz gives 48000/440 ≈ 109.1, rounded to 109. The
        // minimum of 2 keeps next from equalling at.
        const auto period = juce::jmax (2, (int) std::lround (rate / frequency));
        std::vector<double> line ((size_t) period);
        double smoothed = 0.0;

        // Fills the line with noise smoothed by a one-pole average, which softens the initial
        // brightness.
        for (auto& sample : line)
            sample = smoothed = 0.5 * smoothed + 0.5 * noise.next();

        const Envelope envelope { 0.001, 0.0, 1.0, 0.3 };

        for (size_t i = 0; i < out.size(); ++i)
        {
            const auto t = (double) i / rate;
            // The line is a ring read once per period; each sample read is replaced by the average
            // of it and its neighbour, scaled by 0.996. High frequencies therefore die faster, and
            // the whole string loses 0.4% per pass.
            const auto at = i % (size_t) period;
            const auto next = (at + 1) % (size_t) period;
            const auto value = line[at];
            line[at] = 0.996 * 0.5 * (line[at] + line[next]);
            out[i] = (float) (value * envelope.at (t, held));
        }
    }

    /** Two-operator FM: a carrier and a modulator at ratio × its frequency. */
    void fm (std::vector<float>& out, double frequency, double ratio, double indexPeak, double indexDecay,
             const Envelope& envelope, double amplitudeDecay, double held)
    {
        double carrier = 0.0, modulator = 0.0;
        const auto length = (double) out.size() / rate;

        for (size_t i = 0; i < out.size(); ++i)
        {
            const auto t = (double) i / rate;
            // The modulation index falls from indexPeak + 0.2 to a floor of 0.2, so the tone is
            // bright at the attack and then mellows.
            const auto index = indexPeak * std::exp (-t / indexDecay) + 0.2;
            // Phases are in cycles, so the modulator's sine adds up to index radians to the
            // carrier's phase.
            const auto value = std::sin (twoPi * carrier + index * std::sin (twoPi * modulator));
            carrier = wrap (carrier + frequency / rate);
            modulator = wrap (modulator + frequency * ratio / rate);
            out[i] = (float) (value * envelope.at (t, held) * std::exp (-t / amplitudeDecay) * endFade (t, length));
        }
    }

    void lead (std::vector<float>& out, double frequency, double held)
    {
        const Envelope envelope { 0.015, 0.2, 0.75, 0.12 };
        Filter filter;
        filter.set (2800.0, 0.7);
        double phase = 0.0;

        for (size_t i = 0; i < out.size(); ++i)
        {
            const auto t = (double) i / rate;
            // Vibrato depth is 0 for the first 150 ms, then ramps over 200 ms to ±0.4% of the
            // frequency, at 5.5 Hz.
            const auto vibratoDepth = 0.004 * juce::jlimit (0.0, 1.0, (t - 0.15) / 0.2);
            const auto increment = frequency * (1.0 + vibratoDepth * std::sin (twoPi * 5.5 * t)) / rate;
            // The difference of two saws 0.35 of a cycle apart is a pulse of 35% width,
            // band-limited as each saw is.
            const auto pulse = saw (phase, increment) - saw (wrap (phase + 0.35), increment);
            phase = wrap (phase + increment);
            out[i] = (float) (0.5 * filter.lowPass (pulse) * envelope.at (t, held));
        }
    }

    /** How long a percussive sound lasts, whatever the note's length. */
    double fixedLength (Instrument instrument)
    {
        // Returning 0 marks an instrument whose sounding length follows the note's held time plus
        // releaseSeconds.
        switch (instrument)
        {
            case Instrument::kick:      return 0.5;
            case Instrument::snare:     return 0.4;
            case Instrument::clap:      return 0.35;
            case Instrument::closedHat: return 0.12;
            case Instrument::openHat:   return 0.6;
            case Instrument::bell:      return 2.5;
            default:                    return 0.0;
        }
    }

    void renderNote (Instrument instrument, const Note& note, double held, std::vector<float>& out, Noise& noise)
    {
        // The drums take no frequency; it is computed for every instrument anyway.
        const auto frequency = noteFrequency (note.pitch);

        switch (instrument)
        {
            case Instrument::kick:      kick (out, noise); break;
            case Instrument::snare:     snare (out, noise); break;
            case Instrument::clap:      clap (out, noise); break;
            case Instrument::closedHat: hat (out, noise, 0.025); break;
            case Instrument::openHat:   hat (out, noise, 0.22); break;
            case Instrument::bass:      bass (out, frequency, held); break;
            case Instrument::pad:       pad (out, frequency, held); break;
            case Instrument::pluck:     pluck (out, frequency, held, noise); break;
            // The bell passes 2.5 as held, whatever the note's length: its voice is fixedLength's
            // 2.5 s, so the release never starts and the sound falls through the 1 s amplitude
            // decay and endFade.
            case Instrument::bell:      fm (out, frequency, 3.5, 3.0, 0.4, { 0.002, 0.0, 1.0, 2.5 }, 1.0, 2.5); break;
            case Instrument::keys:      fm (out, frequency, 1.0, 1.2, 0.3, { 0.003, 1.2, 0.5, 0.25 }, 4.0, held); break;
            case Instrument::lead:      lead (out, frequency, held); break;
        }
    }

    /** Adds delayed, fading copies of the part, alternating right and left. */
    void addEcho (juce::AudioBuffer<float>& part, int delay)
    {
        constexpr int repeats = 4;
        constexpr float feedback = 0.35f;
        // Echoes are copied from the dry part, so later repeats never pick up earlier ones.
        const juce::AudioBuffer<float> dry (part);
        float level = 1.0f;

        for (int k = 1; k <= repeats; ++k)
        {
            // The repeat levels are 0.35, 0.1225, about 0.043 and about 0.015.
            level *= feedback;
            const auto offset = k * delay;
            const auto count = part.getNumSamples() - offset;

            // Once a repeat would start at or past the end of the buffer, every later one would
            // too, so the loop stops.
            if (count <= 0)
                break;

            // Odd repeats go to channel 1 and even ones to channel 0; both dry channels are summed
            // into that one channel.
            const int toChannel = k % 2 == 1 ? 1 : 0;
            part.addFrom (toChannel, offset, dry, 0, 0, count, level);
            part.addFrom (toChannel, offset, dry, 1, 0, count, level);
        }
    }
}

double noteFrequency (int pitch)
{
    // Twelve steps double the frequency: middle C, 60, gives about 261.6 Hz.
    return 440.0 * std::pow (2.0, (pitch - 69) / 12.0);
}

double releaseSeconds (Instrument instrument)
{
    switch (instrument)
    {
        case Instrument::bass:  return 0.05;
        case Instrument::pad:   return 0.6;
        case Instrument::pluck: return 0.3;
        case Instrument::keys:  return 0.25;
        case Instrument::lead:  return 0.12;
        // For the drums and the bell, whose sound has a fixed length whatever the note, that
        // length serves as the release.
        default:                return fixedLength (instrument);
    }
}

void renderPart (const Part& part, double beatsPerMinute, juce::AudioBuffer<float>& out, juce::uint32 seed)
{
    // At 96 beats a minute and 48000 Hz, a beat is 30000 samples.
    const auto samplesPerBeat = rate * 60.0 / beatsPerMinute;
    const auto total = out.getNumSamples();
    juce::AudioBuffer<float> mixed (2, total);
    mixed.clear();

    // Constant-power panning.
    const auto angle = (juce::jlimit (-1.0f, 1.0f, part.pan) + 1.0f) * juce::MathConstants<float>::pi * 0.25f;
    // A pan of −1 gives angle 0 and gains (1, 0); 0 gives π/4 and about 0.707 each; 1 gives (0,
    // 1). The squares of the two gains always sum to 1.
    const float panGains[] { std::cos (angle), std::sin (angle) };
    const auto fixed = fixedLength (part.instrument);
    std::vector<float> voice;

    for (size_t n = 0; n < part.notes.size(); ++n)
    {
        const auto& note = part.notes[n];
        const auto start = (int) std::lround (note.beat * samplesPerBeat);
        // Held time in seconds: a 2-beat note at 96 beats a minute is 1.25 s.
        const auto held = note.length * samplesPerBeat / rate;
        const auto seconds = fixed > 0.0 ? fixed : held + releaseSeconds (part.instrument);
        // Clipped at the buffer's end, so the tail past it is dropped rather than written out of
        // range.
        const auto count = juce::jmin ((int) std::lround (seconds * rate), total - start);

        // Skips notes that start before the buffer, and notes that start at or after its end,
        // where count is 0 or less.
        if (start < 0 || count <= 0)
            continue;

        voice.assign ((size_t) count, 0.0f);
        // A distinct seed for each note index gives every hit different noise, while the same part
        // and seed still reproduce the same samples.
        Noise noise (seed + (juce::uint32) n * 7919u);
        renderNote (part.instrument, note, held, voice, noise);

        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::addWithMultiply (mixed.getWritePointer (c, start), voice.data(),
                                                          panGains[c] * part.gain * note.velocity, count);
    }

    // The echo applies to this part's own mix before it is added into out, so parts already in out
    // get no echo.
    if (part.echoBeats > 0.0)
        addEcho (mixed, (int) std::lround (part.echoBeats * samplesPerBeat));

    for (int c = 0; c < 2; ++c)
        out.addFrom (c, 0, mixed, c, 0, total);
}

} // namespace QVDemo
