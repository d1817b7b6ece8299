/*
 * Encodes float samples to AAC-LC in an ADTS stream and writes the bytes into a juce::OutputStream
 * through a write callback that FFmpeg's I/O layer calls. create checks the parameters, then open
 * sets up the encoder, the ADTS muxer, the custom I/O context, a reusable frame and packet, and
 * writes the header. Each write goes through fillFrames, which cuts the samples into encoder-sized
 * frames; sendFrame hands each full frame to the encoder, and drainPackets muxes every packet that
 * comes out. checkOutput then flushes the buffered bytes to the stream. The destructor calls
 * finish to encode the partial frame and write the trailer; once any step fails, the failed flag
 * stops all further writing.
 */
#include "common/FFmpegAudioWriter.h"
#include "common/FFmpegAudioFormat.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>

namespace QVAudioEngineV4
{

namespace
{

// Index 0 is what a caller gets without choosing: transparent for music at 48000 Hz stereo.
constexpr int defaultBitRate = 256000;
// Kept in ascending order. A quality index i > 0 maps to otherBitRates[i - 1], so index 1 gives
// 96000 and index 5 gives 320000.
constexpr int otherBitRates[] { 96000, 128000, 160000, 192000, 320000 };

// Muxed bytes collect in an I/O buffer of this size until avio hands them to writeToStream.
constexpr int ioBufferSize = 32768;

juce::String describeError (int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] {};
    av_strerror (error, text, sizeof (text));
    return juce::String::fromUTF8 (text);
}

/** FFmpeg's own AAC encoder (never an external one that may happen to be built in). */
const AVCodec* findEncoder()
{
    return avcodec_find_encoder_by_name ("aac");
}

bool encoderTakesRate (const AVCodec& encoder, double sampleRate)
{
    // The encoder takes an integer rate, so a fractional rate such as 44100.5 is refused rather
    // than truncated. An encoder with no rate list accepts no rate here.
    if (sampleRate != std::floor (sampleRate) || encoder.supported_samplerates == nullptr)
        return false;

    for (auto* rate = encoder.supported_samplerates; *rate != 0; ++rate)
        if (*rate == (int) sampleRate)
            return true;

    return false;
}

/** A sample as the encoder gets it: clipped to full scale like integer PCM, silence when not
    finite (the encoder refuses a frame holding NaN or infinity, which would end the stream). */
inline float sanitise (float sample)
{
    // This must run before jlimit: every comparison with NaN is false, so jlimit would pass a NaN
    // through unchanged.
    if (! std::isfinite (sample))
        return 0.0f;

    return juce::jlimit (-1.0f, 1.0f, sample);
}

} // namespace

//==============================================================================
/** The library's objects of one writer, freed together. */
struct FFmpegAudioWriter::Codec
{
    // The muxer is freed before the I/O context it points to. av_freep frees the buffer the
    // context holds at this point, which is not necessarily the one open allocated. Any member may
    // still be null after a failed open.
    ~Codec()
    {
        av_packet_free (&packet);
        av_frame_free (&frame);
        avcodec_free_context (&encoder);
        avformat_free_context (muxer);  // leaves the custom I/O context alone

        if (io != nullptr)
        {
            av_freep (&io->buffer);
            avio_context_free (&io);
        }
    }

    AVCodecContext* encoder = nullptr;
    AVFormatContext* muxer = nullptr;
    AVStream* stream = nullptr;  // owned by the muxer
    AVIOContext* io = nullptr;
    AVFrame* frame = nullptr;    // the frame being filled, planar float
    AVPacket* packet = nullptr;
    // Counts samples because the encoder's time base is 1/sampleRate.
    juce::int64 nextPts = 0;     // in samples
};

//==============================================================================
juce::StringArray FFmpegAudioWriter::getQualityOptions()
{
    juce::StringArray options;
    options.add (juce::String (defaultBitRate / 1000) + " kbit/s");

    for (auto rate : otherBitRates)
        options.add (juce::String (rate / 1000) + " kbit/s");

    return options;
}

int FFmpegAudioWriter::bitRateForQualityOption (int qualityOptionIndex)
{
    // Index 0 is the default rate and sits outside otherBitRates. Out-of-range indices give 0,
    // which create rejects.
    if (qualityOptionIndex == 0)
        return defaultBitRate;

    if (qualityOptionIndex > 0 && qualityOptionIndex <= (int) std::size (otherBitRates))
        return otherBitRates[qualityOptionIndex - 1];

    return 0;
}

std::unique_ptr<FFmpegAudioWriter> FFmpegAudioWriter::create (juce::OutputStream* stream, double sampleRate,
                                                              unsigned int numChannels, int qualityOptionIndex)
{
    const auto bitRate = bitRateForQualityOption (qualityOptionIndex);
    const auto* encoder = findEncoder();

    // An out-of-range quality index fails here through its bit rate of 0.
    if (stream == nullptr || numChannels < 1 || numChannels > 2 || bitRate <= 0)
        return {};

    if (encoder == nullptr)
    {
        juce::Logger::writeToLog ("FFmpeg audio: this FFmpeg has no AAC encoder");
        return {};
    }

    if (! encoderTakesRate (*encoder, sampleRate))
        return {};

    // open may fail after part of the setup; the Codec destructor frees whatever it got as far as
    // allocating.
    std::unique_ptr<FFmpegAudioWriter> writer (new FFmpegAudioWriter (stream, sampleRate, numChannels));

    if (writer->open (bitRate))
        return writer;

    // Clearing output stops the base class from deleting the stream. finish does nothing here,
    // because headerWritten is still false.
    writer->output = nullptr;  // the caller keeps the stream
    return {};
}

FFmpegAudioWriter::FFmpegAudioWriter (juce::OutputStream* stream, double rate, unsigned int channels)
    : juce::AudioFormatWriter (stream, FFmpegAudioFormat::formatName, rate, channels, 32),
      codec (std::make_unique<Codec>())
{
    usesFloatingPointData = true;
}

FFmpegAudioWriter::~FFmpegAudioWriter()
{
    // finish must run while codec and output still exist, since it encodes and writes through the
    // callback. The base class destructor deletes the stream after this body ends.
    finish();
    codec.reset();
}

//==============================================================================
bool FFmpegAudioWriter::open (int bitRate)
{
    const auto* aac = findEncoder();
    auto& c = *codec;
    c.encoder = avcodec_alloc_context3 (aac);

    if (c.encoder == nullptr)
        return false;

    c.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c.encoder->sample_rate = (int) sampleRate;
    av_channel_layout_default (&c.encoder->ch_layout, (int) numChannels);
    c.encoder->bit_rate = bitRate;
    c.encoder->profile = FF_PROFILE_AAC_LOW;
    // With a time base of 1/sampleRate, pts values count samples.
    c.encoder->time_base = { 1, (int) sampleRate };

    if (auto result = avcodec_open2 (c.encoder, aac, nullptr); result < 0)
    {
        juce::Logger::writeToLog ("FFmpeg audio: cannot open the AAC encoder: " + describeError (result));
        return false;
    }

    // The muxer is chosen by name, because no file name is ever given to the library.
    if (avformat_alloc_output_context2 (&c.muxer, nullptr, "adts", nullptr) < 0 || c.muxer == nullptr)
    {
        juce::Logger::writeToLog ("FFmpeg audio: this FFmpeg cannot write ADTS streams");
        return false;
    }

    c.stream = avformat_new_stream (c.muxer, nullptr);

    if (c.stream == nullptr || avcodec_parameters_from_context (c.stream->codecpar, c.encoder) < 0)
        return false;

    c.stream->time_base = c.encoder->time_base;

    auto* buffer = static_cast<unsigned char*> (av_malloc (ioBufferSize));

    if (buffer == nullptr)
        return false;

    // Write flag 1, with this writer as the opaque pointer. There is no read or seek callback, so
    // the muxer can only write forward.
    c.io = avio_alloc_context (buffer, ioBufferSize, 1, this, nullptr, writeToStream, nullptr);

    if (c.io == nullptr)
    {
        av_free (buffer);
        return false;
    }

    c.muxer->pb = c.io;
    // Tells the library that pb belongs to the caller, so it is not closed along with the muxer.
    c.muxer->flags |= AVFMT_FLAG_CUSTOM_IO;

    c.frame = av_frame_alloc();
    c.packet = av_packet_alloc();

    if (c.frame == nullptr || c.packet == nullptr)
        return false;

    c.frame->format = c.encoder->sample_fmt;
    c.frame->sample_rate = c.encoder->sample_rate;
    // frame_size is only known after avcodec_open2; the frame buffer is allocated for a full frame
    // of that size.
    c.frame->nb_samples = c.encoder->frame_size;

    if (av_channel_layout_copy (&c.frame->ch_layout, &c.encoder->ch_layout) < 0
        || av_frame_get_buffer (c.frame, 0) < 0)
        return false;

    if (auto result = avformat_write_header (c.muxer, nullptr); result < 0)
    {
        juce::Logger::writeToLog ("FFmpeg audio: cannot start the ADTS stream: " + describeError (result));
        return false;
    }

    // finish writes a trailer only when this is set, so a writer whose open failed writes nothing
    // more.
    headerWritten = true;
    return true;
}

//==============================================================================
bool FFmpegAudioWriter::write (const int** samplesToWrite, int numSamples)
{
    if (failed)
        return false;

    if (numSamples <= 0)
        return true;

    // Floating-point writers get float data behind the int pointers.
    const auto** channels = reinterpret_cast<const float**> (samplesToWrite);
    int numSourceChannels = 0;

    // Counting stops at the first null pointer. Channels from that one on are written as silence
    // by fillFrames.
    while (numSourceChannels < (int) numChannels && channels != nullptr && channels[numSourceChannels] != nullptr)
        ++numSourceChannels;

    return fillFrames (channels, numSourceChannels, numSamples) && checkOutput();
}

/** Copies the samples into the frame being filled, sending each frame that becomes full. */
bool FFmpegAudioWriter::fillFrames (const float* const* channels, int numSourceChannels, int numSamples)
{
    auto& c = *codec;
    const auto frameSize = c.encoder->frame_size;

    for (int done = 0; done < numSamples;)
    {
        // sendFrame may have shrunk nb_samples. av_frame_make_writable gives the frame a fresh
        // buffer if the encoder still references the old one.
        if (frameFill == 0)
        {
            // The encoder may still hold the frame it was last sent.
            c.frame->nb_samples = frameSize;

            if (auto result = av_frame_make_writable (c.frame); result < 0)
                return fail ("preparing a frame of", result);
        }

        // For example, with frameSize 1024, frameFill 1000 and 100 new samples: count is 24, the
        // frame is sent, and the remaining 76 start the next frame.
        const auto count = juce::jmin (frameSize - frameFill, numSamples - done);

        for (int ch = 0; ch < (int) numChannels; ++ch)
        {
            auto* dest = reinterpret_cast<float*> (c.frame->extended_data[ch]) + frameFill;

            if (ch < numSourceChannels)
                for (int i = 0; i < count; ++i)
                    dest[i] = sanitise (channels[ch][done + i]);
            else
                juce::FloatVectorOperations::clear (dest, count);
        }

        frameFill += count;
        done += count;

        if (frameFill == frameSize && ! sendFrame (false))
            return false;
    }

    return true;
}

/** Sends the filled part of the frame (all of it unless flushing) and muxes what comes out. */
bool FFmpegAudioWriter::sendFrame (bool flushing)
{
    auto& c = *codec;

    // When flushing, this sends a shorter last frame. pts advances by the samples actually sent.
    if (frameFill > 0)
    {
        c.frame->nb_samples = frameFill;
        c.frame->pts = c.nextPts;
        c.nextPts += frameFill;
        frameFill = 0;

        if (auto result = avcodec_send_frame (c.encoder, c.frame); result < 0)
            return fail ("encoding", result);
    }

    // A null frame puts the encoder into draining mode; after its last packet, receive returns
    // AVERROR_EOF.
    if (flushing)
        if (auto result = avcodec_send_frame (c.encoder, nullptr); result < 0)
            return fail ("encoding", result);

    return drainPackets();
}

bool FFmpegAudioWriter::drainPackets()
{
    auto& c = *codec;

    for (;;)
    {
        auto result = avcodec_receive_packet (c.encoder, c.packet);

        // EAGAIN means the encoder needs more input and EOF means it is fully drained; both end
        // this call successfully.
        if (result == AVERROR (EAGAIN) || result == AVERROR_EOF)
            return true;

        if (result < 0)
            return fail ("encoding", result);

        // The muxer may have changed the stream's time base while writing the header, so
        // timestamps are converted to it.
        av_packet_rescale_ts (c.packet, c.encoder->time_base, c.stream->time_base);
        c.packet->stream_index = c.stream->index;
        result = av_write_frame (c.muxer, c.packet);
        // Unreferencing the packet lets it be reused for the next receive.
        av_packet_unref (c.packet);

        if (result < 0)
            return fail ("writing", result);
    }
}

/** Hands the buffered bytes to the output stream, so that a refusal shows in the write that
    caused it. */
bool FFmpegAudioWriter::checkOutput()
{
    auto* io = codec->io;
    avio_flush (io);
    // A negative return from writeToStream leaves io->error negative. fail logs it and returns
    // false.
    return io->error >= 0 || fail ("writing", io->error);
}

void FFmpegAudioWriter::finish()
{
    // After a failure nothing more is sent, so the stream ends where the error left it.
    if (! headerWritten || failed)
        return;

    // The trailer is written only if flushing the encoder succeeded.
    if (sendFrame (true) && av_write_trailer (codec->muxer) >= 0)
        checkOutput();
}

bool FFmpegAudioWriter::fail (const char* what, int error)
{
    // Only the first failure is logged; failed then stays set for the life of the writer.
    if (! failed)
        juce::Logger::writeToLog (juce::String ("FFmpeg audio: ") + what + " the AAC stream failed: "
                                  + describeError (error));

    failed = true;
    return false;
}

int FFmpegAudioWriter::writeToStream (void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<FFmpegAudioWriter*> (opaque);
    // Returning AVERROR(EIO) makes avio record an error, which checkOutput then reports.
    return self->output->write (buffer, (size_t) size) ? size : AVERROR (EIO);
}

} // namespace QVAudioEngineV4
