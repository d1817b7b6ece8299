#pragma once

#include "common/QVJuce.h"

#include <cstdint>
#include <memory>

namespace QVAudioEngineV4
{

/**
    Writes AAC-LC in an ADTS stream (the content of a ".aac" file) through FFmpeg's own AAC
    encoder, into a juce::OutputStream: the library sees only a write callback, never a file
    name. Created by FFmpegAudioFormat::createWriterFor, whose construction has routed the
    library's messages (errors only) to juce::Logger.

    The writer takes float samples (isFloatingPoint() is true, so writeFromAudioSampleBuffer
    hands them over unconverted), one or two channels, at any rate the encoder offers (7350 to
    96000 Hz). It cuts what it is given into the encoder's 1024-sample frames itself, so blocks
    of any size may be written. Samples are clipped to [-1, 1] as an integer PCM writer would
    clip them, and values that are not finite are written as silence.

    Deleting the writer encodes the last, partial frame, drains the encoder and ends the stream,
    so the stream holds every sample written; then the base class deletes the output stream.
    ADTS has no field for the encoder's delay: a decoder gives 1024 samples of priming before
    the first sample written, and the last frame is padded to 1024 samples with silence.

    A write the output stream refuses (a full disk) makes that write() and every later one
    return false; deleting the writer then finishes without further ado.

    One thread at a time (the render pool's thread in a render); separate writers may run on
    separate threads at once.
*/
class FFmpegAudioWriter : public juce::AudioFormatWriter
{
public:
    /** The quality options of the format, as bit rates of the whole stream. Index 0 is the
        default, 256 kbit/s; the others follow from the lowest to the highest. */
    static juce::StringArray getQualityOptions();

    /** The bit rate in bit/s that a quality option index stands for, or 0 for an index that is
        not in the list. */
    static int bitRateForQualityOption (int qualityOptionIndex);

    /** Any thread. A writer onto the stream, or null when the rate, the channel count or the
        quality option cannot be written or the library fails to set up; the stream is then
        left to the caller, untouched. On success the writer owns the stream. The bits per
        sample of the request mean nothing for AAC and are not asked for: the writer reports
        32-bit float. */
    static std::unique_ptr<FFmpegAudioWriter> create (juce::OutputStream* stream, double sampleRate,
                                                      unsigned int numChannels, int qualityOptionIndex);

    /** Finishes the stream (see the class comment). The writer's thread. */
    ~FFmpegAudioWriter() override;

    /** Writes numSamples frames of float samples (passed as int pointers, as the base class
        does for floating-point writers); a null channel pointer, or one missing from the
        null-terminated list, is silence. False when the output stream or the encoder failed,
        now or before. The writer's thread. */
    bool write (const int** samplesToWrite, int numSamples) override;

private:
    struct Codec;

    FFmpegAudioWriter (juce::OutputStream* stream, double sampleRate, unsigned int numChannels);

    bool open (int bitRate);
    bool fillFrames (const float* const* channels, int numChannels, int numSamples);
    bool sendFrame (bool flushing);
    bool drainPackets();
    bool checkOutput();
    void finish();
    bool fail (const char* what, int error);

    static int writeToStream (void* opaque, uint8_t* buffer, int size);

    std::unique_ptr<Codec> codec;  // the library's objects; freed before the base class deletes the stream
    int frameFill = 0;             // samples in the frame being filled
    bool headerWritten = false;
    bool failed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FFmpegAudioWriter)
};

} // namespace QVAudioEngineV4
