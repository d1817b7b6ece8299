// Damaged Ogg Vorbis files through the FFmpeg Ogg Vorbis reader: the bytes are written to a
// file, a reader is opened on it and the whole file is read, in blocks and at a few positions.
#include "FuzzSupport.h"
#include "common/FFmpegOggVorbisReader.h"

#include "ReaderCheck.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    qvfuzz::initialise();
    static const auto file = qvfuzz::scratchFolder().getChildFile ("input.ogg");
    file.replaceWithData (data, size);

    if (auto reader = QVAudioEngineV4::openFFmpegOggVorbisReader (file))
        qvfuzz::readEverything (*reader);

    return 0;
}
