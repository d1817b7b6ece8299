#pragma once

#include "common/QVJuce.h"

namespace QVDemo
{

/**
    Writes an mp4 video of the given length through FFmpeg's libraries: a 320 x 180 test picture
    at 25 frames a second (colour bars, the running second in large digits, a bar that crosses the
    screen once, a white flash every 10 s) and a stereo AAC soundtrack at 48000 Hz (demoSoundtrack).
    H.264 when FFmpeg has an encoder for it, else MPEG-4 part 2. Any thread.
*/
juce::Result writeDemoVideo (const juce::File& file, double seconds);

/** The soundtrack: a soft noise bed whose colour drifts, and a 1 kHz pip of 0.1 s at every
    10 s mark, with the picture's flash. Stereo, 48000 Hz. */
juce::AudioBuffer<float> demoSoundtrack (double seconds);

/** The codecs writeDemoVideo uses here, for example "H.264 and AAC". */
juce::String describeDemoVideoCodecs();

} // namespace QVDemo
