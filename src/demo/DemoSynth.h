#pragma once

#include "common/QVJuce.h"

#include <vector>

namespace QVDemo
{

/** The instruments of the demo music, each synthesised from scratch at 48000 Hz. */
enum class Instrument
{
    kick,        // sine with a falling pitch and a click
    snare,       // a tone under band-limited noise
    clap,        // three short noise bursts
    closedHat,   // high noise, short
    openHat,     // high noise, long
    bass,        // saw and sub sine through a low-pass whose cut-off falls
    pad,         // three detuned saws through a low-pass, slow attack and release
    pluck,       // a plucked string (a noise burst in a damped delay line)
    bell,        // two-operator FM, inharmonic
    keys,        // two-operator FM, harmonic, like an electric piano
    lead         // a pulse with vibrato through a low-pass
};

/** One note: when it starts and how long it is held, in beats from the start of its section. */
struct Note
{
    double beat = 0.0;
    double length = 1.0;
    int pitch = 60;           // MIDI note number; the drums ignore it
    float velocity = 1.0f;
};

/** The notes one instrument plays in one section of a stem. */
struct Part
{
    Instrument instrument = Instrument::pad;
    std::vector<Note> notes;
    float gain = 1.0f;
    float pan = 0.0f;         // -1 left to 1 right
    double echoBeats = 0.0;   // a fading echo this many beats after each note; 0 for none
};

/** Seconds an instrument may sound after the end of its note (release, decay, echoes
    excluded); every note has fallen silent by then. */
double releaseSeconds (Instrument instrument);

/**
    Adds the part's notes, played at the tempo, into the stereo buffer from its sample 0.
    What would fall beyond the buffer's end is left out. The noise of drums and plucks comes
    from the seed, so the same part, tempo and seed always give the same samples.
*/
void renderPart (const Part& part, double beatsPerMinute, juce::AudioBuffer<float>& out, juce::uint32 seed);

/** The frequency of a MIDI note number, A4 (69) at 440 Hz. */
double noteFrequency (int pitch);

} // namespace QVDemo
