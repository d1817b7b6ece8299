/*
 * Writes an mp4 test video through FFmpeg's libavformat and libavcodec. VideoFileWriter opens an
 * mp4 output context, adds a video stream (H.264, else MPEG-4 part 2) and an AAC stream, then
 * keeps encoding whichever stream's next timestamp is earlier, so packets reach the muxer
 * interleaved. Each video frame is drawn straight into the YUV 4:2:0 planes of one reused AVFrame.
 * The audio is computed in full by demoSoundtrack when the writer is built, then copied out one
 * encoder frame at a time. The shared pip constants keep the picture's flash in step with the
 * soundtrack's pip.
 */
#include "demo/DemoVideo.h"
#include "common/EngineTypes.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace QVDemo
{

namespace
{
    // Both dimensions are even, so the 4:2:0 chroma planes are exactly half the size in each
    // direction.
    constexpr int width = 320, height = 180, framesPerSecond = 25;
    // The AAC stream, its time base and the soundtrack all use this one rate.
    constexpr int audioRate = (int) QVAudioEngineV4::processingSampleRate;
    // Read by both the picture's flash and the soundtrack's pip, so the two stay aligned.
    constexpr double pipInterval = 10.0, pipLength = 0.1;

    // Returns null when neither encoder exists, and openStream reports that as a failure.
    const AVCodec* videoEncoder()
    {
        if (auto* h264 = avcodec_find_encoder (AV_CODEC_ID_H264))
            return h264;

        return avcodec_find_encoder (AV_CODEC_ID_MPEG4);
    }

    //==========================================================================
    // The test picture, drawn straight into the frame's Y, U and V planes (BT.601, limited range).

    struct Yuv { uint8_t y, u, v; };

    // Colour bars at 75 %: white, yellow, cyan, green, magenta, red, blue.
    const Yuv bars[] { { 180, 128, 128 }, { 162, 44, 142 }, { 131, 156, 44 }, { 112, 72, 58 },
                       { 84, 184, 198 }, { 65, 100, 212 }, { 35, 212, 114 } };

    // Fills the half-open rectangle [x0, x1) x [y0, y1), clamped to the picture. Chroma has half
    // the resolution, so odd edges are rounded outward. With x0 = 3 and x1 = 6, luma columns 3 to
    // 5 are set, and chroma starts at column 1 with width (3 + 1) / 2 = 2, which covers luma 2 to
    // 5.
    void fill (AVFrame& frame, int x0, int y0, int x1, int y1, Yuv colour)
    {
        x0 = juce::jlimit (0, width, x0);  x1 = juce::jlimit (0, width, x1);
        y0 = juce::jlimit (0, height, y0); y1 = juce::jlimit (0, height, y1);

        // Rows step by linesize, not width, because FFmpeg may pad each row of the buffer.
        for (int y = y0; y < y1; ++y)
            std::memset (frame.data[0] + y * frame.linesize[0] + x0, colour.y, (size_t) juce::jmax (0, x1 - x0));

        // With y0 = 1 and y1 = 4, chroma rows 0 and 1 are filled, so the half row at each edge is
        // still coloured.
        for (int y = y0 / 2; y < (y1 + 1) / 2; ++y)
        {
            std::memset (frame.data[1] + y * frame.linesize[1] + x0 / 2, colour.u, (size_t) juce::jmax (0, (x1 - x0 + 1) / 2));
            std::memset (frame.data[2] + y * frame.linesize[2] + x0 / 2, colour.v, (size_t) juce::jmax (0, (x1 - x0 + 1) / 2));
        }
    }

    /** A digit as seven segments, 24 x 40 pixels at (x, y). */
    void drawDigit (AVFrame& frame, int x, int y, int digit, Yuv colour)
    {
        // Segments a (top), b (top right), c (bottom right), d (bottom), e (bottom left),
        // f (top left), g (middle), bit 0 for a.
        static const int masks[] { 0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F };
        // t is the segment thickness. Each rect is x0, y0, x1, y1 relative to the digit's corner.
        // Segment g spans rows 18 to 23, which centres it on h / 2.
        constexpr int w = 24, h = 40, t = 5;
        const int mask = masks[digit % 10];
        const int rects[7][4] { { 0, 0, w, t }, { w - t, 0, w, h / 2 }, { w - t, h / 2, w, h }, { 0, h - t, w, h },
                                { 0, h / 2, t, h }, { 0, 0, t, h / 2 }, { 0, h / 2 - t / 2, w, h / 2 + t - t / 2 } };

        // Bit s of the mask lights segment s in the order a to g. For example, 1 is 0x06, which
        // lights only b and c.
        for (int s = 0; s < 7; ++s)
            if ((mask >> s) & 1)
                fill (frame, x + rects[s][0], y + rects[s][1], x + rects[s][2], y + rects[s][3], colour);
    }

    // index is the frame number. seconds is the whole video's length, and it sets the progress
    // bar's speed.
    void drawTestPicture (AVFrame& frame, int index, double seconds)
    {
        const auto time = (double) index / framesPerSecond;
        const int barsHeight = height * 2 / 3;

        // The integer edges (0, 45, 91, ...) let the seven bars tile the 320 columns with no gaps.
        for (int b = 0; b < 7; ++b)
            fill (frame, b * width / 7, 0, (b + 1) * width / 7, barsHeight, bars[b]);

        // The lower third: grey, white for two frames at every pip.
        const bool flash = std::fmod (time, pipInterval) < 2.0 / framesPerSecond;
        // flash holds while fmod (time, 10) < 0.08, which is frames 250 and 251 of every 250, the
        // first two after each 10 s mark.
        fill (frame, 0, barsHeight, width, height, flash ? Yuv { 235, 128, 128 } : Yuv { 40, 128, 128 });

        const int second = (int) time;
        // On the white flash the digits turn black, so they stay readable.
        const Yuv digitColour = flash ? Yuv { 16, 128, 128 } : Yuv { 235, 128, 128 };
        // The tens digit sits at x = 132 and the units at x = 164, 8 pixels apart. The count wraps
        // after 99 s.
        drawDigit (frame, width / 2 - 28, barsHeight + 10, (second / 10) % 10, digitColour);
        drawDigit (frame, width / 2 + 4, barsHeight + 10, second % 10, digitColour);

        // A bar that crosses the picture once over the video's length.
        const int x = (int) (time / seconds * (width - 8));
        fill (frame, x, barsHeight - 6, x + 8, barsHeight, { 235, 128, 128 });
    }

    //==========================================================================
    /** One encoded stream of the file. */
    struct Stream
    {
        // The av free functions take the pointer's address, null it, and accept an already null
        // pointer, so a partly opened Stream is released correctly.
        ~Stream()
        {
            av_packet_free (&packet);
            av_frame_free (&frame);
            avcodec_free_context (&codec);
        }

        AVStream* stream = nullptr;
        AVCodecContext* codec = nullptr;
        AVFrame* frame = nullptr;
        AVPacket* packet = nullptr;
        // Counts frames for video and samples for audio, since each time base is one frame or one
        // sample.
        int64_t nextPts = 0;          // in the codec's time base
        // Set when draining starts. The write loop ends once both streams have it.
        bool finished = false;
    };

    // Single use: write allocates the format context and the streams, and the destructor releases
    // them.
    class VideoFileWriter
    {
    public:
        explicit VideoFileWriter (double s) : seconds (s), soundtrack (demoSoundtrack (s)) {}

        // The streams' codecs are freed before the file is closed and the format context freed. pb
        // is closed only if avio_open got that far. On a failed write the file is left without a
        // trailer.
        ~VideoFileWriter()
        {
            video.reset();
            audio.reset();

            if (format != nullptr)
            {
                if (format->pb != nullptr)
                    avio_closep (&format->pb);

                avformat_free_context (format);
            }
        }

        juce::Result write (const juce::File& file)
        {
            const auto path = file.getFullPathName();
            file.deleteFile();

            if (avformat_alloc_output_context2 (&format, nullptr, "mp4", path.toRawUTF8()) < 0 || format == nullptr)
                return juce::Result::fail ("FFmpeg cannot write mp4 files");

            // The streams must exist with their codec parameters before avformat_write_header
            // runs.
            if (auto result = openVideo(); result.failed())
                return result;

            if (auto result = openAudio(); result.failed())
                return result;

            if (avio_open (&format->pb, path.toRawUTF8(), AVIO_FLAG_WRITE) < 0)
                return juce::Result::fail ("cannot write " + path);

            if (avformat_write_header (format, nullptr) < 0)
                return juce::Result::fail ("cannot start " + path);

            // Interleave: always encode the stream that is furthest behind.
            while (! video->finished || ! audio->finished)
            {
                // Ties go to video. Once one stream finishes, the other is encoded alone until it
                // finishes too.
                const bool videoNext = audio->finished
                    || (! video->finished && av_compare_ts (video->nextPts, video->codec->time_base,
                                                            audio->nextPts, audio->codec->time_base) <= 0);
                const bool ok = videoNext ? encodeVideoFrame() : encodeAudioFrame();

                if (! ok)
                    return juce::Result::fail ("encoding " + path + " failed");
            }

            if (av_write_trailer (format) < 0)
                return juce::Result::fail ("cannot finish " + path);

            return juce::Result::ok();
        }

    private:
        // Steps run in this order: allocate, configure, set the global-header flag, open, then
        // copy parameters to the stream. The muxer may replace the stream time base when the
        // header is written, so send rescales every packet.
        juce::Result openStream (Stream& s, const AVCodec* encoder, const std::function<void (AVCodecContext&)>& configure)
        {
            if (encoder == nullptr)
                return juce::Result::fail ("FFmpeg has no encoder for the demo video");

            s.stream = avformat_new_stream (format, nullptr);
            s.codec = avcodec_alloc_context3 (encoder);
            s.frame = av_frame_alloc();
            s.packet = av_packet_alloc();

            if (s.stream == nullptr || s.codec == nullptr || s.frame == nullptr || s.packet == nullptr)
                return juce::Result::fail ("out of memory");

            configure (*s.codec);

            // mp4 keeps codec setup data in the container header rather than inline, and this flag
            // must be set before avcodec_open2.
            if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0)
                s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

            if (avcodec_open2 (s.codec, encoder, nullptr) < 0
                || avcodec_parameters_from_context (s.stream->codecpar, s.codec) < 0)
                return juce::Result::fail (juce::String ("cannot open the ") + encoder->name + " encoder");

            s.stream->time_base = s.codec->time_base;
            return juce::Result::ok();
        }

        juce::Result openVideo()
        {
            video = std::make_unique<Stream>();
            // A GOP of framesPerSecond gives one keyframe per second.
            auto result = openStream (*video, videoEncoder(), [] (AVCodecContext& c)
            {
                c.width = width;
                c.height = height;
                c.time_base = { 1, framesPerSecond };
                c.framerate = { framesPerSecond, 1 };
                c.gop_size = framesPerSecond;
                c.pix_fmt = AV_PIX_FMT_YUV420P;
                c.bit_rate = 400000;
                c.thread_count = 1;

                // "preset" is an option private to the H.264 encoder, so it is set only there.
                if (c.codec_id == AV_CODEC_ID_H264)
                    av_opt_set (c.priv_data, "preset", "veryfast", 0);
            });

            if (result.failed())
                return result;

            // The frame buffer is allocated only after the codec opened, with the same format and
            // size.
            video->frame->format = AV_PIX_FMT_YUV420P;
            video->frame->width = width;
            video->frame->height = height;
            return av_frame_get_buffer (video->frame, 0) < 0 ? juce::Result::fail ("out of memory") : juce::Result::ok();
        }

        juce::Result openAudio()
        {
            audio = std::make_unique<Stream>();
            // AAC takes planar float, which matches the JUCE buffer's separate channels, so each
            // channel is copied with one memcpy.
            auto result = openStream (*audio, avcodec_find_encoder (AV_CODEC_ID_AAC), [] (AVCodecContext& c)
            {
                c.sample_fmt = AV_SAMPLE_FMT_FLTP;
                c.sample_rate = audioRate;
                c.bit_rate = 128000;
                c.time_base = { 1, audioRate };
                av_channel_layout_default (&c.ch_layout, 2);
            });

            if (result.failed())
                return result;

            audio->frame->format = AV_SAMPLE_FMT_FLTP;
            audio->frame->sample_rate = audioRate;
            // A frame_size of 0 means the encoder takes any frame length, and then 1024 is used.
            audio->frame->nb_samples = audio->codec->frame_size > 0 ? audio->codec->frame_size : 1024;
            av_channel_layout_copy (&audio->frame->ch_layout, &audio->codec->ch_layout);
            return av_frame_get_buffer (audio->frame, 0) < 0 ? juce::Result::fail ("out of memory") : juce::Result::ok();
        }

        bool encodeVideoFrame()
        {
            // Rounded to whole frames: 10.02 s gives lround (250.5) = 251 frames.
            const auto total = (int64_t) std::lround (seconds * framesPerSecond);

            if (video->nextPts >= total)
                return finish (*video);

            // The encoder may still hold a reference to the previous frame's buffer, so a fresh
            // one is made before drawing.
            if (av_frame_make_writable (video->frame) < 0)
                return false;

            // nextPts also serves as the frame index, because the time base is 1 /
            // framesPerSecond.
            drawTestPicture (*video->frame, (int) video->nextPts, seconds);
            video->frame->pts = video->nextPts++;
            return send (*video, video->frame);
        }

        bool encodeAudioFrame()
        {
            const auto total = (int64_t) soundtrack.getNumSamples();
            const auto start = audio->nextPts;

            if (start >= total)
                return finish (*audio);

            if (av_frame_make_writable (audio->frame) < 0)
                return false;

            // Only the last frame may be shorter than the encoder's frame size.
            const auto count = (int) std::min<int64_t> (audio->codec->frame_size > 0 ? audio->codec->frame_size : 1024,
                                                        total - start);
            audio->frame->nb_samples = count;

            for (int ch = 0; ch < 2; ++ch)
                std::memcpy (audio->frame->data[ch], soundtrack.getReadPointer (ch, (int) start), sizeof (float) * (size_t) count);

            audio->frame->pts = start;
            audio->nextPts += count;
            return send (*audio, audio->frame);
        }

        bool finish (Stream& s)
        {
            s.finished = true;
            return send (s, nullptr);   // drains the encoder
        }

        // A null frame puts the encoder into draining. The loop then writes every ready packet.
        // EAGAIN means it wants more input and EOF means draining is complete, and both return
        // true.
        bool send (Stream& s, const AVFrame* frame)
        {
            if (avcodec_send_frame (s.codec, frame) < 0)
                return false;

            for (;;)
            {
                const auto received = avcodec_receive_packet (s.codec, s.packet);

                if (received == AVERROR (EAGAIN) || received == AVERROR_EOF)
                    return true;

                if (received < 0)
                    return false;

                // Packets come out in the codec's time base and must be converted to the stream's,
                // which the muxer may have changed.
                av_packet_rescale_ts (s.packet, s.codec->time_base, s.stream->time_base);
                s.packet->stream_index = s.stream->index;

                // The muxer buffers packets to order them across the two streams.
                if (av_interleaved_write_frame (format, s.packet) < 0)
                    return false;
            }
        }

        const double seconds;
        // The whole soundtrack stays in memory: two channels of seconds times audioRate floats.
        const juce::AudioBuffer<float> soundtrack;
        AVFormatContext* format = nullptr;
        std::unique_ptr<Stream> video, audio;
    };
}

// Each channel is a 32-bit LCG noise source, run through a one-pole low-pass whose cutoff drifts,
// plus a shared pip. Every sample stays within 0.12 + 0.3 of zero.
juce::AudioBuffer<float> demoSoundtrack (double seconds)
{
    const auto total = (int) std::lround (seconds * audioRate);
    juce::AudioBuffer<float> out (2, total);
    // The seeds differ, so the left and right noise are uncorrelated.
    juce::uint32 noise[2] { 12345u, 67890u };
    double lowPassed[2] {};

    for (int i = 0; i < total; ++i)
    {
        const auto t = (double) i / audioRate;
        // The noise's colour drifts slowly between dull and bright.
        const auto cutoff = 600.0 + 500.0 * std::sin (juce::MathConstants<double>::twoPi * t / 13.0);
        // The one-pole coefficient is exp (-2 pi fc / rate). The cutoff sweeps between 100 and
        // 1100 Hz over a 13 s period.
        const auto a = std::exp (-juce::MathConstants<double>::twoPi * cutoff / audioRate);
        const auto sincePip = std::fmod (t, pipInterval);
        // A 1 kHz tone of amplitude 0.3, with 5 ms linear ramps at its start and end to avoid
        // clicks.
        const auto pip = sincePip < pipLength
            ? 0.3 * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * t)
                  * juce::jmin (1.0, sincePip / 0.005, (pipLength - sincePip) / 0.005)
            : 0.0;

        for (int ch = 0; ch < 2; ++ch)
        {
            // The arithmetic wraps modulo 2^32 through unsigned overflow.
            noise[ch] = noise[ch] * 1664525u + 1013904223u;
            // The top 24 bits are divided by 2^23 and then 1 is subtracted, which gives white
            // noise in [-1, 1).
            const auto white = (double) (noise[ch] >> 8) / 8388608.0 - 1.0;
            lowPassed[ch] = a * lowPassed[ch] + (1.0 - a) * white;
            out.setSample (ch, i, (float) (0.12 * lowPassed[ch] + pip));
        }
    }

    return out;
}

// Follows the same choice as videoEncoder, so the label matches what writeDemoVideo will produce.
juce::String describeDemoVideoCodecs()
{
    const auto* encoder = videoEncoder();
    const juce::String videoCodec = encoder == nullptr ? "no video encoder"
                                  : encoder->id == AV_CODEC_ID_H264 ? "H.264" : "MPEG-4 part 2";
    return videoCodec + " and AAC";
}

// The log level is global to FFmpeg. It is only lowered, so a level that is already quieter stays
// as it is.
juce::Result writeDemoVideo (const juce::File& file, double seconds)
{
    // The encoders report their statistics on standard error unless told to keep to errors.
    if (av_log_get_level() > AV_LOG_ERROR)
        av_log_set_level (AV_LOG_ERROR);

    VideoFileWriter writer (seconds);
    return writer.write (file);
}

} // namespace QVDemo
