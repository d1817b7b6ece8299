#pragma once

#include "common/QVJuce.h"

#include <juce_graphics/juce_graphics.h>

namespace QVDemo
{

/** Size of the render picture in pixels. */
constexpr int renderPictureWidth = 1600;
constexpr int renderPictureHeight = 900;

/**
    Draws a rendered project on one time axis: the waveform of the audio (48000 Hz) at the top,
    under it one bar per placement of the project, and under those one lane each for the
    automation of A, B, C and the music volume M (0 to 2, interpolated as playback does).
    Labels and the time scale are drawn only when the system has fonts. Any thread; needs no
    display.
*/
juce::Image drawRenderPicture (const juce::AudioBuffer<float>& audio, const juce::var& project,
                               const juce::String& title);

/** Reads the rendered file and the project file, draws the picture and writes it as a PNG. */
juce::Result writeRenderPicture (const juce::File& renderedFile, const juce::File& projectFile, const juce::File& pngFile);

} // namespace QVDemo
