#pragma once

#include "demo/DemoThemes.h"

namespace QVDemo
{

/** Where the demo content lives inside its folder. */
struct DemoFolder
{
    explicit DemoFolder (const juce::File& root);

    juce::File root;
    juce::File library;    // the theme library: one folder per theme
    juce::File settings;   // a settings file whose "libraryPath" is the library
    juce::File project;    // the 60 s project
    juce::File video;      // the video the project is laid against, with a soundtrack
    juce::File stamp;      // written last: says the content is complete, and for which folder
};

/** Length of the demo project and of its video, in seconds. */
constexpr double demoProjectSeconds = 60.0;

/** True when the folder holds complete demo content generated for this folder by this version
    of the generator. */
bool isDemoComplete (const DemoFolder& folder);

/**
    Writes the demo content into the folder (creating it, replacing earlier demo content): the
    four themes, the video, the settings file and the project, then the stamp. Says what it
    wrote through the callback, one line at a time. Any thread; takes a few seconds.
*/
juce::Result generateDemo (const DemoFolder& folder, const std::function<void (const juce::String&)>& say);

/** The stems of one theme as they are written: the clean start, the loop (with the sound that
    runs past its end folded onto its start, so that it repeats seamlessly) and the ending, at
    48000 Hz, stereo, each scaled to its stem's peak. */
std::vector<juce::AudioBuffer<float>> renderStems (const ThemeScore& theme);

/** Section lengths of a theme in samples. */
struct SectionLengths
{
    int cleanStart = 0, loop = 0, ending = 0;
    int total() const noexcept { return cleanStart + loop + ending; }
};

SectionLengths sectionLengths (const ThemeScore& theme);

/** The demo project: the themes placed on a 60 s timeline with key-frame automation of A, B, C,
    the music volume M and the video volume V, laid against the video file. */
juce::var demoProject (const juce::File& videoFile);

} // namespace QVDemo
