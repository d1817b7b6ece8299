#pragma once

#include "common/QVJuce.h"

namespace QVAudioEngineV4
{

/**
    Opens a reader that decodes an Ogg Vorbis file through FFmpeg's libraries, about twice as fast
    as the framework's Ogg Vorbis reader, giving the same frames in the same channel order (within
    the two decoders' rounding, far below 1e-4) and the same length.

    Opening is light: the container's headers and its last page (for the length) are read,
    nothing is decoded. Positioned reads are exact: reading on decodes on; a read elsewhere seeks
    by granule position to a page before the wanted frame and places the decoded frames by their
    timestamps, and falls back to decoding from the start when a seek does not land before it.

    Returns null when the file is not an Ogg Vorbis file that this path can place exactly (no
    length in the container, a first frame not at 0); the caller then uses another reader. A
    reader is used by one thread at a time. Any thread.
*/
std::unique_ptr<juce::AudioFormatReader> openFFmpegOggVorbisReader (const juce::File& file);

} // namespace QVAudioEngineV4
