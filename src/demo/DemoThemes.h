#pragma once

#include "demo/DemoSynth.h"

#include <functional>

namespace QVDemo
{

/** One stem of a demo theme: what it plays in each section, and in which patterns it sounds. */
struct StemScore
{
    juce::String name;
    std::vector<Part> intro, loop, ending;   // the parts of each section, from the section's start
    float peak = 0.25f;                      // the stem file is scaled to this peak
    std::function<bool (int a, int b, int c)> soundsAt;   // the inflection levels (0 to 2) it sounds at
};

/** A demo theme: its layout, tempo, sections and stems, and the keys its config.json carries
    besides the layout's own (effects, mixer). */
struct ThemeScore
{
    juce::String name;
    int version = 3;                         // 1: each stem file loops whole; 2, 3: clean start, loop, ending
    double beatsPerMinute = 120.0;
    int beatsPerBar = 4;
    int introBars = 1, loopBars = 4, endingBars = 2;   // version 1 uses the loop only
    std::vector<StemScore> stems;
    juce::var extraConfig;                   // an object whose properties are copied into config.json
};

/** The four demo themes: two of the current layout (version 3, multistem), one of version 2
    and one of version 1. The same every time. */
std::vector<ThemeScore> demoThemes();

/** The "Patterns" object of a theme: for each of the 27 level combinations that has stems,
    the stems whose soundsAt is true there. */
juce::var patternsOf (const ThemeScore& theme);

} // namespace QVDemo
