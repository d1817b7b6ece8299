// Damaged media through the FFmpeg format: a reader is made on the bytes (a memory stream) and
// the whole track is read, in blocks and at a few positions.
#include "FuzzSupport.h"
#include "common/FFmpegAudioFormat.h"

#include "ReaderCheck.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    qvfuzz::initialise();
    QVAudioEngineV4::FFmpegAudioFormat format;
    auto* stream = new juce::MemoryInputStream (data, size, false);
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (stream, true));

    if (reader != nullptr)
        qvfuzz::readEverything (*reader);

    return 0;
}
