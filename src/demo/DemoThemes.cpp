/*
 * Writes the four demo themes as note data and derives each theme's level patterns. Small helpers
 * turn bar-sized patterns into note lists by shifting, joining, repeating them per bar, and
 * building chords, stabs, arpeggios and bass lines. Each theme function fills a ThemeScore with
 * its tempo, its bar counts for intro, loop and ending, and its stems, whose intro, loop and
 * ending are lists of instrument parts. Each stem also carries the peak its rendering is scaled to
 * and a soundsAt predicate over three levels, each 0 to 2. patternsOf evaluates every stem's
 * predicate for all 27 level combinations and builds a map from three-letter keys to stem indices.
 */
#include "demo/DemoThemes.h"

// The music of the demo themes, written as notes. Beats count from the start of each section;
// a bar has four beats. Pitches are MIDI note numbers (60 is middle C).

namespace QVDemo
{

namespace
{
    using Chord = std::vector<int>;
    using Notes = std::vector<Note>;

    Note note (double beat, double length, int pitch, float velocity = 1.0f)
    {
        return { beat, length, pitch, velocity };
    }

    /** The notes shifted by a number of beats. */
    Notes shifted (Notes notes, double beats)
    {
        for (auto& n : notes)
            n.beat += beats;

        return notes;
    }

    // Concatenates the pieces in the order given, keeping each note's beat as it is, so pieces
    // meant for later bars must already be shifted.
    Notes joined (std::initializer_list<Notes> pieces)
    {
        Notes all;

        for (const auto& piece : pieces)
            all.insert (all.end(), piece.begin(), piece.end());

        return all;
    }

    /** A one-bar pattern played in each of the bars. */
    Notes everyBar (int bars, const Notes& bar)
    {
        Notes all;

        for (int b = 0; b < bars; ++b)
            for (const auto& n : shifted (bar, 4.0 * b))
                all.push_back (n);

        return all;
    }

    /** Drum hits (pitch unused) at the beats of one bar. */
    Notes hits (std::initializer_list<double> beats, float velocity = 1.0f)
    {
        Notes all;

        for (auto beat : beats)
            all.push_back (note (beat, 0.25, 0, velocity));

        return all;
    }

    /** Each chord held for one bar (less the gap), one chord a bar. */
    Notes heldChords (const std::vector<Chord>& chords, double length = 4.0, float velocity = 1.0f)
    {
        Notes all;

        for (size_t b = 0; b < chords.size(); ++b)
            for (auto pitch : chords[b])
                all.push_back (note (4.0 * (double) b, length, pitch, velocity));

        return all;
    }

    /** Chord stabs: in each bar, the chord at each (beat, length) of the rhythm. */
    Notes stabs (const std::vector<Chord>& chords, const std::vector<std::pair<double, double>>& rhythm, float velocity)
    {
        Notes all;

        for (size_t b = 0; b < chords.size(); ++b)
            for (const auto& [beat, length] : rhythm)
                for (auto pitch : chords[b])
                    all.push_back (note (4.0 * (double) b + beat, length, pitch, velocity));

        return all;
    }

    /** Broken chords: in each bar, steps of the given length through the chord's notes in the
        order given (indices into the chord), transposed, up to the beat where the bar stops. */
    Notes arpeggio (const std::vector<Chord>& chords, double step, const std::vector<int>& order,
                    int transpose, float velocity, double stopBeat = 4.0)
    {
        Notes all;

        for (size_t b = 0; b < chords.size(); ++b)
        {
            int i = 0;

            // The small tolerance stops rounding that builds up in beat from adding a step just
            // short of stopBeat.
            for (double beat = 0.0; beat < stopBeat - 1.0e-9; beat += step, ++i)
            {
                const auto& chord = chords[b];
                // i walks the order cyclically, and each order entry is taken modulo the chord's
                // size, so an index beyond a shorter chord wraps round. With Nightfall's A minor
                // {57, 60, 64}, order 0, 1, 2 and a transpose of 12, the first three steps are 69,
                // 72 and 76.
                const auto pitch = chord[(size_t) order[(size_t) i % order.size()] % chord.size()] + transpose;
                // Each note lasts 90% of its step; i restarts each bar, and every fourth step from
                // the bar's start plays at full velocity, the others at 75%.
                all.push_back (note (4.0 * (double) b + beat, step * 0.9, pitch,
                                     velocity * (i % 4 == 0 ? 1.0f : 0.75f)));
            }
        }

        return all;
    }

    /** A bass line: in each bar, the rhythm's notes as intervals above the bar's root. */
    Notes bassLine (const std::vector<int>& roots, const Notes& rhythm)
    {
        Notes all;

        for (size_t b = 0; b < roots.size(); ++b)
            for (auto n : rhythm)
                all.push_back (note (4.0 * (double) b + n.beat, n.length, roots[b] + n.pitch, n.velocity));

        return all;
    }

    Part part (Instrument instrument, Notes notes, float gain = 1.0f, float pan = 0.0f, double echoBeats = 0.0)
    {
        return { instrument, std::move (notes), gain, pan, echoBeats };
    }

    // Parses a JSON literal into the var stored as a theme's extra configuration.
    juce::var json (const char* text)
    {
        return juce::JSON::parse (text);
    }

    //==========================================================================
    /** A minor, 96 beats a minute: a dark, steady scene. Six stems in one multistem file. */
    ThemeScore nightfall()
    {
        ThemeScore t;
        t.name = "Nightfall";
        t.version = 3;
        t.beatsPerMinute = 96.0;
        t.introBars = 1;
        t.loopBars = 4;
        t.endingBars = 2;

        // Triads as MIDI note numbers; the loop plays one chord a bar, over the bass roots in
        // loopRoots, which sit an octave or more below.
        const Chord am { 57, 60, 64 }, f { 53, 57, 60 }, c { 55, 60, 64 }, g { 55, 59, 62 };
        const std::vector<Chord> loop { am, f, c, g };
        const std::vector<int> loopRoots { 45, 41, 36, 43 };
        const Notes bassRhythm { note (0, 0.75, 0), note (1, 0.5, 0, 0.8f), note (1.5, 0.5, 12, 0.7f),
                                 note (2, 0.75, 0), note (3, 0.5, 0, 0.8f), note (3.5, 0.5, 7, 0.7f) };
        const std::vector<int> arpOrder { 0, 1, 2, 1, 0, 2, 1, 2 };

        StemScore drums { "drums" };
        // The intro is a single bar; this snare roll fills its second half, up to the loop.
        drums.intro = { part (Instrument::snare, hits ({ 2, 2.5, 3, 3.25, 3.5, 3.75 }, 0.6f)) };
        // Snare: three bars of backbeat, then a fill that is shifted 12 beats so that it falls in
        // the fourth bar.
        drums.loop = { part (Instrument::kick, everyBar (4, hits ({ 0, 1.75, 2.5 }))),
                       part (Instrument::snare, joined ({ everyBar (3, hits ({ 1, 3 }, 0.9f)),
                                                          shifted (hits ({ 1, 3, 3.25, 3.5, 3.75 }, 0.9f), 12) })) };
        // The ending's last kick and its open hat at beat 4 fall on the first beat of its second
        // bar; the open hat has a fixed 0.6 s sound and plays at 0.6 gain.
        drums.ending = { part (Instrument::kick, hits ({ 0, 2.5, 4 })),
                         part (Instrument::snare, hits ({ 1, 3 }, 0.9f)),
                         part (Instrument::openHat, hits ({ 4 }), 0.6f) };
        drums.peak = 0.3f;
        // The arguments are the levels a, b and c, each 0 to 2: the drums sound once a reaches 1,
        // or whenever c is at 2.
        drums.soundsAt = [] (int a, int, int c) { return a >= 1 || c == 2; };

        StemScore hats { "hats" };
        hats.loop = { part (Instrument::closedHat, everyBar (4, joined ({ hits ({ 0, 1, 2, 3 }, 0.8f),
                                                                         hits ({ 0.5, 1.5, 2.5, 3.5 }, 0.45f) })), 1.0f, 0.3f),
                      part (Instrument::openHat, hits ({ 7.5, 15.5 }, 0.5f), 1.0f, 0.3f) };
        hats.ending = { part (Instrument::closedHat, hits ({ 0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5 }, 0.6f), 1.0f, 0.3f) };
        hats.peak = 0.12f;
        hats.soundsAt = [] (int a, int, int) { return a == 2; };

        StemScore bass { "bass" };
        bass.intro = { part (Instrument::bass, { note (0, 3, 43) }) };
        bass.loop = { part (Instrument::bass, bassLine (loopRoots, bassRhythm)) };
        bass.ending = { part (Instrument::bass, joined ({ bassLine ({ 41 }, bassRhythm), { note (4, 3, 45) } })) };
        bass.peak = 0.3f;
        bass.soundsAt = [] (int a, int b, int) { return b >= 1 || a == 2; };

        StemScore pads { "pads" };
        // The intro chord is held 3.4 beats, leaving the end of the bar clear before the loop's
        // first chord.
        pads.intro = { part (Instrument::pad, heldChords ({ g }, 3.4, 0.8f)) };
        pads.loop = { part (Instrument::pad, heldChords (loop)) };
        pads.ending = { part (Instrument::pad, joined ({ heldChords ({ f }), shifted (heldChords ({ am }, 3.0), 4) })) };
        pads.peak = 0.22f;
        pads.soundsAt = [] (int, int, int) { return true; };

        StemScore arp { "arpeggio" };
        // Quarter-beat steps stopping at beat 3 give twelve plucks, the last at beat 2.75.
        arp.intro = { part (Instrument::pluck, arpeggio ({ g }, 0.25, arpOrder, 12, 0.7f, 3.0), 1.0f, 0.35f) };
        arp.loop = { part (Instrument::pluck, arpeggio (loop, 0.25, arpOrder, 12, 0.8f), 1.0f, 0.35f) };
        // The ending's closing notes start 0.05 beats apart, like a strum, in the second bar.
        arp.ending = { part (Instrument::pluck, joined ({ arpeggio ({ f }, 0.25, arpOrder, 12, 0.8f),
                                                         shifted ({ note (0, 2, 69), note (0.05, 2, 72), note (0.1, 2, 76) }, 4) }),
                             1.0f, 0.35f) };
        arp.peak = 0.2f;
        arp.soundsAt = [] (int a, int b, int) { return a >= 1 || b == 2; };

        StemScore lead { "lead" };
        lead.intro = { part (Instrument::lead, { note (3, 0.45, 71, 0.8f), note (3.5, 0.3, 74, 0.8f) }, 1.0f, -0.15f) };
        // An echo of 0.75 beats is 22500 samples at 96 beats a minute, about 0.47 s after each
        // note.
        lead.loop = { part (Instrument::lead,
                            { note (0, 1.5, 76), note (1.5, 0.5, 74), note (2, 1, 72), note (3, 0.5, 71), note (3.5, 0.5, 72),
                              note (4, 2, 69), note (6, 1, 72), note (7, 1, 77),
                              note (8, 1.5, 76), note (9.5, 0.5, 79), note (10, 1, 76), note (11, 1, 74),
                              note (12, 2, 74), note (14, 1, 71), note (15, 0.5, 67), note (15.5, 0.5, 71) },
                            1.0f, -0.15f, 0.75) };
        lead.ending = { part (Instrument::lead, { note (0, 2, 72), note (2, 1, 69), note (3, 1, 71), note (4, 2.5, 69) },
                              1.0f, -0.15f, 0.75) };
        lead.peak = 0.2f;
        lead.soundsAt = [] (int, int, int c) { return c >= 1; };

        // The order of this list fixes the stem indices that patternsOf writes into each pattern.
        t.stems = { drums, hats, bass, pads, arp, lead };
        t.extraConfig = json (R"({"EffectsV2": {
            "Pre": [{"name": "PlumetCompressor", "ratio": 1.6, "threshold": -14, "attack": 0.01, "release": 0.15, "makeup": 1.5}],
            "Post": [{"name": "KrovLimiter", "pregain": 0, "lattacktime": 0.002, "decaytime": 0.01}]}})");
        return t;
    }

    /** D major, 120 beats a minute: bright and moving. Six stems in one multistem file; the
        mixer crossfades between levels with equal gain. */
    ThemeScore daybreak()
    {
        ThemeScore t;
        t.name = "Daybreak";
        t.version = 3;
        t.beatsPerMinute = 120.0;
        t.introBars = 1;
        t.loopBars = 4;
        t.endingBars = 2;

        const Chord d { 62, 66, 69 }, a { 61, 64, 69 }, bm { 59, 62, 66 }, g { 59, 62, 67 };
        const std::vector<Chord> loop { d, a, bm, g };
        const std::vector<int> loopRoots { 38, 45, 47, 43 };
        // A root and its octave on every half beat, each note 0.4 beats long.
        const Notes octaveBass { note (0, 0.4, 0, 0.8f), note (0.5, 0.4, 12, 0.6f), note (1, 0.4, 0, 0.8f), note (1.5, 0.4, 12, 0.6f),
                                 note (2, 0.4, 0, 0.8f), note (2.5, 0.4, 12, 0.6f), note (3, 0.4, 0, 0.8f), note (3.5, 0.4, 12, 0.6f) };
        // Pairs of (beat, length) within each bar.
        const std::vector<std::pair<double, double>> stabRhythm { { 0, 0.5 }, { 1.5, 0.5 }, { 2.5, 0.25 }, { 3, 0.75 } };
        const std::vector<int> bellOrder { 0, 1, 2, 1 };

        StemScore drums { "drums" };
        drums.intro = { part (Instrument::kick, hits ({ 0, 1, 2, 3 }, 0.8f)),
                        part (Instrument::clap, hits ({ 2, 2.5, 3, 3.25 }, 0.6f)) };
        // A kick on every beat, claps on beats 1 and 3 with an extra one at 15.5 on the loop's
        // last half beat, and off-beat closed hats panned left.
        drums.loop = { part (Instrument::kick, everyBar (4, hits ({ 0, 1, 2, 3 }))),
                       part (Instrument::clap, joined ({ everyBar (4, hits ({ 1, 3 }, 0.8f)), hits ({ 15.5 }, 0.5f) })),
                       part (Instrument::closedHat, everyBar (4, hits ({ 0.5, 1.5, 2.5, 3.5 }, 0.5f)), 1.0f, -0.3f) };
        drums.ending = { part (Instrument::kick, hits ({ 0, 1, 2, 3, 4 })),
                         part (Instrument::clap, hits ({ 1, 3, 4 }, 0.8f)),
                         part (Instrument::openHat, hits ({ 4 }), 0.6f) };
        drums.peak = 0.3f;
        // The drums sound when a is at 2 or c reaches 1.
        drums.soundsAt = [] (int a, int, int c) { return a == 2 || c >= 1; };

        StemScore bass { "bass" };
        bass.intro = { part (Instrument::bass, { note (0, 3, 45) }) };
        bass.loop = { part (Instrument::bass, bassLine (loopRoots, octaveBass)) };
        // One more bar of the octave pattern on the loop's first root, then that root held 2 beats
        // from beat 4.
        bass.ending = { part (Instrument::bass, joined ({ bassLine ({ 38 }, octaveBass), { note (4, 2, 38) } })) };
        bass.peak = 0.28f;
        bass.soundsAt = [] (int a, int, int) { return a >= 1; };

        StemScore keys { "keys" };
        keys.intro = { part (Instrument::keys, stabs ({ a }, { { 0, 0.5 }, { 1.5, 0.5 }, { 2.5, 0.5 } }, 0.7f)) };
        keys.loop = { part (Instrument::keys, stabs (loop, stabRhythm, 0.8f)) };
        // A bar of D stabs, then the D chord held 2.5 beats from the start of the ending's second
        // bar.
        keys.ending = { part (Instrument::keys, joined ({ stabs ({ d }, stabRhythm, 0.8f), shifted (heldChords ({ d }, 2.5), 4) })) };
        keys.peak = 0.22f;
        keys.soundsAt = [] (int, int, int) { return true; };

        StemScore bells { "bells" };
        bells.intro = { part (Instrument::bell, { note (0, 1, 81, 0.5f) }, 1.0f, 0.4f) };
        // Half-beat steps give eight notes a bar through the order 0, 1, 2, 1, with steps 0 and 4
        // at full velocity.
        bells.loop = { part (Instrument::bell, arpeggio (loop, 0.5, bellOrder, 12, 0.5f), 1.0f, 0.4f) };
        bells.ending = { part (Instrument::bell, joined ({ arpeggio ({ d }, 0.5, bellOrder, 12, 0.5f), { note (4, 1, 86, 0.6f) } }),
                               1.0f, 0.4f) };
        bells.peak = 0.15f;
        // The bells sound only when b or c is at 2.
        bells.soundsAt = [] (int, int b, int c) { return b == 2 || c == 2; };

        StemScore lead { "lead" };
        lead.intro = { part (Instrument::lead, { note (3.5, 0.3, 81, 0.8f) }, 1.0f, -0.2f) };
        lead.loop = { part (Instrument::lead,
                            { note (0, 1, 78), note (1, 1, 81), note (2, 1.5, 86), note (3.5, 0.5, 85),
                              note (4, 1, 83), note (5, 1, 81), note (6, 2, 76),
                              note (8, 1, 78), note (9, 0.5, 79), note (9.5, 0.5, 78), note (10, 1, 74), note (11, 1, 71),
                              note (12, 1, 74), note (13, 1, 76), note (14, 1, 78), note (15, 1, 81) },
                            1.0f, -0.2f, 0.5) };
        lead.ending = { part (Instrument::lead, { note (0, 1, 81), note (1, 1, 78), note (2, 2, 76), note (4, 2.5, 74) },
                              1.0f, -0.2f, 0.5) };
        lead.peak = 0.18f;
        lead.soundsAt = [] (int, int, int c) { return c >= 1; };

        StemScore pad { "pad" };
        pad.intro = { part (Instrument::pad, heldChords ({ a }, 3.0, 0.6f)) };
        pad.loop = { part (Instrument::pad, heldChords (loop, 4.0, 0.7f)) };
        // The D chord is held twice, once per ending bar, 3 beats each time.
        pad.ending = { part (Instrument::pad, heldChords ({ d, d }, 3.0, 0.7f)) };
        pad.peak = 0.15f;
        pad.soundsAt = [] (int, int b, int) { return b >= 1; };

        t.stems = { drums, bass, keys, bells, lead, pad };
        t.extraConfig = json (R"({"Mixer": {"EqualGain": true},
            "EffectsV2": {"Pre": [{"name": "KrovCompressor", "threshold": -16, "headroom": 6,
                                   "dattacktime": 0.01, "releasetime": 0.2, "mastergain": 2}]}})");
        return t;
    }

    /** E minor, 100 beats a minute, fingerpicked: the version-2 layout, one stereo file per
        stem. Its loop lengths sit in the old "Effects" object beside the compressor's settings. */
    ThemeScore harbour()
    {
        ThemeScore t;
        t.name = "Harbour";
        t.version = 2;
        t.beatsPerMinute = 100.0;
        t.introBars = 1;
        t.loopBars = 4;
        t.endingBars = 2;

        const Chord em { 64, 67, 71 }, c { 60, 64, 67 }, g { 59, 62, 67 }, d { 62, 66, 69 };
        const std::vector<Chord> loop { em, c, g, d };
        const std::vector<int> loopRoots { 40, 36, 43, 38 };
        const Notes bassRhythm { note (0, 1.5, 0), note (1.5, 0.5, 7, 0.7f), note (2, 1.5, 0, 0.9f), note (3.5, 0.5, 12, 0.7f) };
        const std::vector<int> pickOrder { 0, 1, 2, 1, 0, 2, 1, 2 };

        StemScore drums { "drums" };
        // No intro parts are given, so the drums first play with the loop.
        drums.loop = { part (Instrument::kick, everyBar (4, hits ({ 0, 2.5 }, 0.9f))),
                       part (Instrument::snare, everyBar (4, hits ({ 1, 3 }, 0.6f))) };
        drums.ending = { part (Instrument::kick, hits ({ 0, 2.5, 4 }, 0.9f)),
                         part (Instrument::snare, hits ({ 1, 3 }, 0.6f)) };
        drums.peak = 0.28f;
        drums.soundsAt = [] (int a, int, int c) { return a >= 1 || c == 2; };

        StemScore hats { "hats" };
        hats.loop = { part (Instrument::closedHat, everyBar (4, hits ({ 0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5 }, 0.5f)), 1.0f, -0.35f) };
        hats.ending = { part (Instrument::closedHat, hits ({ 0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5 }, 0.5f), 1.0f, -0.35f),
                        part (Instrument::openHat, hits ({ 4 }, 0.5f), 1.0f, -0.35f) };
        hats.peak = 0.1f;
        hats.soundsAt = [] (int a, int, int) { return a == 2; };

        StemScore bass { "bass" };
        bass.intro = { part (Instrument::bass, { note (0, 3, 38) }) };
        bass.loop = { part (Instrument::bass, bassLine (loopRoots, bassRhythm)) };
        bass.ending = { part (Instrument::bass, joined ({ bassLine ({ 36 }, bassRhythm), { note (4, 3, 40) } })) };
        bass.peak = 0.3f;
        // The bass sounds once either a or b reaches 1.
        bass.soundsAt = [] (int a, int b, int) { return a >= 1 || b >= 1; };

        StemScore guitar { "guitar" };
        // Half-beat picking that stops at beat 3.5 gives seven notes, at beats 0 to 3.
        guitar.intro = { part (Instrument::pluck, arpeggio ({ d }, 0.5, pickOrder, 0, 0.8f, 3.5), 1.0f, 0.25f) };
        guitar.loop = { part (Instrument::pluck, arpeggio (loop, 0.5, pickOrder, 0, 0.9f), 1.0f, 0.25f) };
        // The ending strums five notes 0.05 beats apart from beat 4, each held 3 beats.
        guitar.ending = { part (Instrument::pluck, joined ({ arpeggio ({ c }, 0.5, pickOrder, 0, 0.9f),
                                                            { note (4, 3, 52), note (4.05, 3, 59), note (4.1, 3, 64),
                                                              note (4.15, 3, 67), note (4.2, 3, 71) } }),
                                1.0f, 0.25f) };
        guitar.peak = 0.32f;
        guitar.soundsAt = [] (int, int, int) { return true; };

        StemScore flute { "flute" };
        // The flute is the lead voice at 0.8 gain, echoed 0.75 beats later, which at 100 beats a
        // minute is 0.45 s.
        flute.loop = { part (Instrument::lead,
                             { note (0, 1.5, 71), note (1.5, 0.5, 67), note (2, 2, 76),
                               note (4, 1, 76), note (5, 1, 74), note (6, 1, 72), note (7, 1, 71),
                               note (8, 1.5, 74), note (9.5, 0.5, 71), note (10, 2, 67),
                               note (12, 1, 69), note (13, 1, 66), note (14, 1, 69), note (15, 1, 74) },
                             0.8f, -0.1f, 0.75) };
        flute.ending = { part (Instrument::lead, { note (0, 2, 76), note (2, 2, 74), note (4, 3, 71) }, 0.8f, -0.1f, 0.75) };
        flute.peak = 0.18f;
        flute.soundsAt = [] (int, int b, int c) { return c >= 1 || b == 2; };

        // Five stems, so the indices in this theme's patterns run from 0 to 4.
        t.stems = { drums, hats, bass, guitar, flute };
        t.extraConfig = json (R"({"Effects": {"threshold": -18, "headroom": 8, "dattacktime": 0.02,
                                              "releasetime": 0.3, "mastergain": 1}})");
        return t;
    }

    /** F major, 80 beats a minute, ambient: the version-1 layout, numbered stem files that each
        loop whole. */
    ThemeScore drift()
    {
        ThemeScore t;
        t.name = "Drift";
        t.version = 1;
        t.beatsPerMinute = 80.0;
        // With no intro or ending bars, the theme is its four-bar loop alone.
        t.introBars = 0;
        t.loopBars = 4;
        t.endingBars = 0;

        const Chord fmaj7 { 53, 57, 60, 64 }, dm7 { 50, 53, 57, 60 }, bbmaj7 { 46, 50, 53, 57 }, csus { 48, 53, 55 };

        StemScore pad { "pad" };
        pad.loop = { part (Instrument::pad, heldChords ({ fmaj7, dm7, bbmaj7, csus }, 4.0, 0.8f)) };
        pad.peak = 0.25f;
        pad.soundsAt = [] (int, int, int) { return true; };

        StemScore bells { "bells" };
        // Sparse bell notes over the 16 loop beats, each echoed 0.75 beats later, 27000 samples at
        // 80 beats a minute.
        bells.loop = { part (Instrument::bell, { note (0, 1, 84, 0.6f), note (1.5, 1, 81, 0.5f), note (4, 1, 77, 0.6f),
                                                 note (6, 1, 86, 0.4f), note (8, 1, 82, 0.6f), note (9.5, 1, 77, 0.5f),
                                                 note (12, 1, 79, 0.6f), note (14, 1, 84, 0.5f) },
                               1.0f, 0.3f, 0.75) };
        bells.peak = 0.18f;
        bells.soundsAt = [] (int a, int, int c) { return a >= 1 || c >= 1; };

        StemScore bass { "bass" };
        // One root a bar, each held 3.5 beats, which leaves half a beat before the next.
        bass.loop = { part (Instrument::bass, { note (0, 3.5, 41), note (4, 3.5, 38), note (8, 3.5, 34), note (12, 3.5, 36) }) };
        bass.peak = 0.28f;
        bass.soundsAt = [] (int, int b, int) { return b >= 1; };

        StemScore shaker { "shaker" };
        // Three layers fill all sixteen sixteenth positions of a bar: beats at 0.7, off-beats at
        // 0.4 and the sixteenths between them at 0.2.
        shaker.loop = { part (Instrument::closedHat,
                              everyBar (4, joined ({ hits ({ 0, 1, 2, 3 }, 0.7f), hits ({ 0.5, 1.5, 2.5, 3.5 }, 0.4f),
                                                     hits ({ 0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 3.25, 3.75 }, 0.2f) })),
                              1.0f, -0.3f) };
        shaker.peak = 0.1f;
        // The shaker sounds only when a or c is at 2.
        shaker.soundsAt = [] (int a, int, int c) { return a == 2 || c == 2; };

        t.stems = { pad, bells, bass, shaker };
        t.extraConfig = json (R"({"Effects": {"pregain": 2, "lattacktime": 0.003, "decaytime": 0.02}})");
        return t;
    }
}

std::vector<ThemeScore> demoThemes()
{
    // The themes always come in this order: Nightfall, Daybreak, Harbour, Drift.
    return { nightfall(), daybreak(), harbour(), drift() };
}

juce::var patternsOf (const ThemeScore& theme)
{
    // The returned var holds this object through its reference count and so owns it.
    auto* patterns = new juce::DynamicObject();

    for (int index = 0; index < 27; ++index)
    {
        // The index written in base 3 gives the three levels: index 14 gives a = 1, b = 1, c = 2.
        const int a = index / 9, b = (index / 3) % 3, c = index % 3;
        juce::Array<juce::var> stems;

        // The indices recorded follow the order of theme.stems.
        for (int s = 0; s < (int) theme.stems.size(); ++s)
            if (theme.stems[(size_t) s].soundsAt (a, b, c))
                stems.add (s);

        // A combination at which no stem sounds is left out of the map.
        if (! stems.isEmpty())
        {
            // Each level becomes a letter counted from A, so index 14 becomes the key "BBC"; the
            // trailing 0 ends the string.
            const char key[] { (char) ('A' + a), (char) ('A' + b), (char) ('A' + c), 0 };
            patterns->setProperty (key, stems);
        }
    }

    return juce::var (patterns);
}

} // namespace QVDemo
