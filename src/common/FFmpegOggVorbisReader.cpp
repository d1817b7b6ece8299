#include "common/FFmpegOggVorbisReader.h"
#include "common/SharedResources.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
}

#include <array>
#include <cstring>
#include <deque>

namespace QVAudioEngineV4
{

namespace
{
    /** FFmpeg's Vorbis decoder puts the channels of 3- to 8-channel streams in its own order:
        plane i holds Vorbis channel vorbisChannelOfPlane[n - 1][i]. Wider streams keep the
        stream's order, as the framework's reader does for all. */
    constexpr int vorbisChannelOfPlane[8][8] = {
        { 0 },
        { 0, 1 },
        { 0, 2, 1 },
        { 0, 1, 2, 3 },
        { 0, 2, 1, 3, 4 },
        { 0, 2, 1, 5, 3, 4 },
        { 0, 2, 1, 6, 5, 3, 4 },
        { 0, 2, 1, 7, 5, 6, 3, 4 },
    };

    /** The page checksum: CRC-32 with the polynomial 0x04c11db7, not reflected, starting at 0. */
    juce::uint32 oggChecksum (const juce::uint8* data, size_t size, juce::uint32 crc = 0)
    {
        static const auto table = []
        {
            std::array<juce::uint32, 256> t {};

            for (juce::uint32 i = 0; i < 256; ++i)
            {
                auto r = i << 24;

                for (int bit = 0; bit < 8; ++bit)
                    r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04c11db7u : r << 1;

                t[i] = r;
            }

            return t;
        }();

        for (size_t i = 0; i < size; ++i)
            crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xff];

        return crc;
    }

    /** One Ogg page: where it starts and ends in the file, its header fields and its data. */
    struct OggPage
    {
        juce::int64 start = 0, end = 0;
        juce::int64 granule = -1;
        juce::uint32 serial = 0;
        juce::uint8 flags = 0;
        std::vector<juce::uint8> lacing;
        std::vector<juce::uint8> body;

        bool continues() const noexcept  { return (flags & 1) != 0; }
        bool endsStream() const noexcept { return (flags & 4) != 0; }
    };

    //==============================================================================
    class FFmpegOggVorbisReader final : public juce::AudioFormatReader
    {
    public:
        explicit FFmpegOggVorbisReader (juce::InputStream* in)
            : juce::AudioFormatReader (in, "Ogg Vorbis (FFmpeg)")
        {
            bitsPerSample = 32;
            usesFloatingPointData = true;
        }

        ~FFmpegOggVorbisReader() override
        {
            avcodec_free_context (&decoder);
            av_frame_free (&frame);
            av_packet_free (&packet);
        }

        /** Reads the three header packets and the last page's granule position (the length),
            and opens the decoder. */
        bool open()
        {
            fileSize = input->getTotalLength();
            packet = av_packet_alloc();
            frame = av_frame_alloc();

            if (fileSize <= 0 || packet == nullptr || frame == nullptr)
                return false;

            restartAt (0);
            std::vector<juce::uint8> headers[3];

            for (auto& header : headers)
                if (! nextPacket (header))
                    return false;

            if (headers[0].size() < 16 || headers[0][0] != 1 || std::memcmp (headers[0].data() + 1, "vorbis", 6) != 0)
                return false;

            serial = page.serial;
            numChannels = headers[0][11];
            sampleRate = (double) juce::ByteOrder::littleEndianInt (headers[0].data() + 12);

            // Audio starts with the page after the last header (where encoders put it).
            dataStart = page.end;

            // The decoder takes the rate as an int; a damaged header may claim billions.
            if (numChannels == 0 || sampleRate <= 0.0 || sampleRate > maxReaderSampleRate
                 || segment < (int) page.lacing.size() || ! readLength())
                return false;

            for (int plane = 0; plane < (int) numChannels; ++plane)
                planeOfChannel.push_back (plane);

            if (numChannels <= 8)
                for (int plane = 0; plane < (int) numChannels; ++plane)
                    planeOfChannel[(size_t) vorbisChannelOfPlane[numChannels - 1][plane]] = plane;

            forwardDecodeLimit = (juce::int64) sampleRate * 2;
            return openDecoder (headers) && startFromTheBeginning();
        }

        bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                          juce::int64 startSampleInFile, int numSamples) override
        {
            auto position = startSampleInFile;
            int done = 0;
            bool placed = false;   // the decoder was just placed before position: decode on to it

            while (done < numSamples && position < lengthInSamples)
            {
                if (position >= bufferStart && position < bufferStart + bufferLength)
                {
                    const auto offset = (int) (position - bufferStart);
                    const auto count = juce::jmin (numSamples - done, bufferLength - offset);
                    copyOut (destChannels, numDestChannels, startOffsetInDestBuffer + done, offset, count);
                    done += count;
                    position += count;
                    continue;
                }

                if (! placed && ! canDecodeForwardTo (position))
                {
                    if (! seekTo (position))
                        break;

                    placed = true;
                    continue;   // a seek leaves its first frames decoded
                }

                if (! decodeNextFrame())
                    break;
            }

            zeroOut (destChannels, numDestChannels, startOffsetInDestBuffer + done, numSamples - done);
            return true;
        }

    private:
        //==============================================================================
        /** Reads the page that starts exactly at the position; false when none does (or, when
            checked, its checksum is wrong: a page found by searching the file is checked, so that
            "OggS" inside audio data is not taken for one). */
        bool readPageAt (juce::int64 position, OggPage& result, bool checkChecksum)
        {
            juce::uint8 header[27];

            if (position < 0 || position + 27 > fileSize || ! input->setPosition (position)
                || input->read (header, 27) != 27 || std::memcmp (header, "OggS", 4) != 0 || header[4] != 0)
                return false;

            const int numSegments = header[26];
            result.lacing.resize ((size_t) numSegments);

            if (input->read (result.lacing.data(), numSegments) != numSegments)
                return false;

            size_t bodySize = 0;

            for (auto l : result.lacing)
                bodySize += l;

            result.body.resize (bodySize);

            if (input->read (result.body.data(), (int) bodySize) != (int) bodySize)
                return false;

            if (checkChecksum)
            {
                const auto stored = juce::ByteOrder::littleEndianInt (header + 22);
                std::memset (header + 22, 0, 4);
                auto crc = oggChecksum (header, 27);
                crc = oggChecksum (result.lacing.data(), result.lacing.size(), crc);
                crc = oggChecksum (result.body.data(), result.body.size(), crc);

                if (crc != stored)
                    return false;
            }

            result.start = position;
            result.end = position + 27 + numSegments + (juce::int64) bodySize;
            result.granule = (juce::int64) juce::ByteOrder::littleEndianInt64 (header + 6);
            result.serial = juce::ByteOrder::littleEndianInt (header + 14);
            result.flags = header[5];
            return true;
        }

        /** The first page of the stream that starts at or after the position, or false. */
        bool findPageFrom (juce::int64 position, OggPage& result)
        {
            constexpr int scanSize = 65536;
            std::vector<char> scan ((size_t) scanSize + 3);

            for (auto from = juce::jmax ((juce::int64) 0, position); from < fileSize; from += scanSize)
            {
                if (! input->setPosition (from))
                    return false;

                const auto numRead = input->read (scan.data(), scanSize + 3);

                for (int i = 0; i + 4 <= numRead; ++i)
                    if (std::memcmp (scan.data() + i, "OggS", 4) == 0 && readPageAt (from + i, result, true) && result.serial == serial)
                        return true;
            }

            return false;
        }

        /** The length: the granule position of the stream's last page. */
        bool readLength()
        {
            OggPage last;
            lengthInSamples = -1;

            for (auto from = fileSize - 65536; lengthInSamples < 0; from -= 65536)
            {
                for (auto position = juce::jmax ((juce::int64) 0, from); findPageFrom (position, last); position = last.end)
                    if (last.granule >= 0)
                        lengthInSamples = last.granule;

                if (from <= 0)
                    break;
            }

            return lengthInSamples > 0;
        }

        //==============================================================================
        /** Makes the page at the position (which must start one) the next to read packets from,
            with nothing assembled yet: a packet continued from the page before is skipped. */
        void restartAt (juce::int64 position)
        {
            nextPagePosition = position;
            segment = 0;
            page.lacing.clear();
            page.body.clear();
            bodyOffset = 0;
            pending.clear();
            skipContinuedPacket = true;
        }

        /** Assembles the next whole packet. endGranule is the page's granule position when the
            packet is the last one to end on its page (its output ends there), otherwise -1. */
        bool nextPacket (std::vector<juce::uint8>& out, juce::int64* endGranule = nullptr)
        {
            pending.clear();

            for (;;)
            {
                if (segment >= (int) page.lacing.size())
                {
                    OggPage next;

                    if (! readPageAt (nextPagePosition, next, false) || (serial != 0 && next.serial != serial))
                        return false;

                    // A packet begun on a page we did not read cannot be completed.
                    if (! next.continues() && ! pending.empty())
                        pending.clear();

                    if (next.continues() && skipContinuedPacket)
                        dropContinuation = true;

                    skipContinuedPacket = false;
                    page = std::move (next);
                    nextPagePosition = page.end;
                    segment = 0;
                    bodyOffset = 0;
                    lastPacketEnd = -1;

                    for (int i = 0; i < (int) page.lacing.size(); ++i)
                        if (page.lacing[(size_t) i] < 255)
                            lastPacketEnd = i;

                    // A page without segments carries nothing: read on from the next one.
                    if (page.lacing.empty())
                        continue;
                }

                const int size = page.lacing[(size_t) segment];
                pending.insert (pending.end(), page.body.begin() + (std::ptrdiff_t) bodyOffset,
                                page.body.begin() + (std::ptrdiff_t) (bodyOffset + (size_t) size));
                bodyOffset += (size_t) size;

                const bool ends = size < 255;
                const bool lastOnPage = ends && segment == lastPacketEnd;
                ++segment;

                if (! ends)
                    continue;

                if (dropContinuation)
                {
                    dropContinuation = false;
                    pending.clear();
                    continue;
                }

                out.swap (pending);
                pending.clear();

                if (endGranule != nullptr)
                    *endGranule = lastOnPage && ! page.endsStream() ? page.granule : -1;

                return true;
            }
        }

        //==============================================================================
        bool openDecoder (const std::vector<juce::uint8> (&headers)[3])
        {
            const auto* codec = avcodec_find_decoder (AV_CODEC_ID_VORBIS);
            decoder = avcodec_alloc_context3 (codec);

            if (codec == nullptr || decoder == nullptr)
                return false;

            // The three headers, Xiph-laced, as the decoder takes them.
            std::vector<juce::uint8> extradata { 2 };

            for (int h = 0; h < 2; ++h)
            {
                auto size = headers[h].size();

                for (; size >= 255; size -= 255)
                    extradata.push_back (255);

                extradata.push_back ((juce::uint8) size);
            }

            for (const auto& header : headers)
                extradata.insert (extradata.end(), header.begin(), header.end());

            decoder->extradata = static_cast<uint8_t*> (av_mallocz (extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));

            if (decoder->extradata == nullptr)
                return false;

            std::memcpy (decoder->extradata, extradata.data(), extradata.size());
            decoder->extradata_size = (int) extradata.size();
            decoder->sample_rate = (int) sampleRate;
            av_channel_layout_default (&decoder->ch_layout, (int) numChannels);
            decoder->thread_count = 1;

            if (avcodec_open2 (decoder, codec, nullptr) < 0)
                return false;

            decoded.setSize ((int) numChannels, 8192);
            return true;
        }

        void resetDecodeState()
        {
            av_frame_unref (frame);
            bufferInFrame = false;
            avcodec_flush_buffers (decoder);
            anchors.clear();
            anchored = false;
            endOfStream = false;
            bufferStart = 0;
            bufferLength = 0;
        }

        bool canDecodeForwardTo (juce::int64 position) const
        {
            return anchored && ! endOfStream && position >= nextSample && position - nextSample <= forwardDecodeLimit;
        }

        /** Places the decoder before the frame: starts reading at the page after the last one
            whose granule position lies some way before it, then places the decoded frames by the
            granule position of the first page they complete. From the stream's first audio page
            when no earlier start lands before the frame. */
        bool seekTo (juce::int64 position)
        {
            for (const juce::int64 backOff : { (juce::int64) 4096, (juce::int64) sampleRate, (juce::int64) sampleRate * 10 })
            {
                const auto want = position - backOff;

                if (want <= forwardDecodeLimit)
                    break;

                const auto start = pageAfterGranule (want);

                if (start < 0)
                    break;

                resetDecodeState();
                restartAt (start);

                if (decodeNextFrame() && bufferStart <= position)
                    return true;
            }

            return startFromTheBeginning() && decodeNextFrame();
        }

        /** Decoding from the first audio page: its first frame is frame 0 of the stream. */
        bool startFromTheBeginning()
        {
            resetDecodeState();
            restartAt (dataStart);
            anchored = true;
            nextSample = 0;
            return true;
        }

        /** Where the page after the last page whose granule position is at most the sample
            starts, found by bisection over the file; -1 when there is none. */
        juce::int64 pageAfterGranule (juce::int64 sample)
        {
            juce::int64 low = dataStart, high = fileSize;
            OggPage found;

            // low always starts a page whose granule is at most the sample (or is the data start).
            while (high - low > 16384)
            {
                const auto middle = low + (high - low) / 2;
                juce::int64 granule = -1;
                juce::int64 position = middle;

                // The first page from the middle on that tells its position.
                while (findPageFrom (position, found) && found.start < high && (granule = found.granule) < 0)
                    position = found.end;

                if (granule < 0 || found.start >= high)
                    high = middle;
                else if (granule <= sample)
                    low = found.end;
                else
                    high = middle;
            }

            // Then page by page.
            juce::int64 after = low == dataStart ? -1 : low;

            for (auto position = low; findPageFrom (position, found) && (found.granule < 0 || found.granule <= sample); position = found.end)
                if (found.granule >= 0)
                    after = found.end;

            return after;
        }

        /** Decodes the frames of the next packets until some can be placed: after a restart, the
            frames decoded before the first packet that ends a page are kept in `decoded` and
            placed back from that page's granule position. Leaves the placed frames in `decoded`
            (bufferStart, bufferLength). False at the end of the stream. */
        bool decodeNextFrame()
        {
            int held = 0;   // frames decoded but not yet placed
            av_frame_unref (frame);
            bufferInFrame = false;

            while (! endOfStream)
            {
                if (avcodec_receive_frame (decoder, frame) == 0)
                {
                    const auto nb = frame->nb_samples;

                    if (frame->format != AV_SAMPLE_FMT_FLTP || frame->ch_layout.nb_channels != (int) numChannels)
                    {
                        endOfStream = true;
                        return false;
                    }

                    const auto endGranule = anchorOf (frame->pts);

                    // Placed frames are read from the decoder's frame itself.
                    if (anchored)
                    {
                        bufferInFrame = true;
                        place (nextSample, nb);
                        return true;
                    }

                    decoded.setSize ((int) numChannels, juce::jmax (decoded.getNumSamples(), held + nb), true, false, true);

                    for (int c = 0; c < (int) numChannels; ++c)
                        juce::FloatVectorOperations::copy (decoded.getWritePointer (c, held), planeOf (c), nb);

                    av_frame_unref (frame);
                    held += nb;

                    if (endGranule >= 0)
                    {
                        anchored = true;
                        place (endGranule - held, held);
                        return true;
                    }

                    continue;
                }

                juce::int64 endGranule = -1;

                if (! nextPacket (packetData, &endGranule))
                {
                    endOfStream = true;
                    return false;
                }

                // The packet's serial number travels as its timestamp to the frame it gives.
                ++packetSerial;

                if (endGranule >= 0)
                    anchors.push_back ({ packetSerial, endGranule });

                packet->data = packetData.data();
                packet->size = (int) packetData.size();
                packet->pts = packetSerial;
                avcodec_send_packet (decoder, packet);
                packet->data = nullptr;
                packet->size = 0;
            }

            return false;
        }

        /** The granule position at which the output of the packet with that serial ends, or -1. */
        juce::int64 anchorOf (juce::int64 serialNumber)
        {
            while (! anchors.empty() && anchors.front().first < serialNumber)
                anchors.pop_front();

            if (! anchors.empty() && anchors.front().first == serialNumber)
                return anchors.front().second;

            return -1;
        }

        const float* planeOf (int channel) const
        {
            return reinterpret_cast<const float*> (frame->extended_data[planeOfChannel[(size_t) channel]]);
        }

        void place (juce::int64 start, int length)
        {
            bufferStart = start;
            bufferLength = (int) juce::jlimit ((juce::int64) 0, (juce::int64) length, lengthInSamples - start);
            nextSample = start + length;
        }

        //==============================================================================
        void copyOut (int* const* destChannels, int numDestChannels, int destOffset, int sourceOffset, int count) const
        {
            for (int c = 0; c < numDestChannels; ++c)
                if (auto* dest = reinterpret_cast<float*> (destChannels[c]))
                {
                    if (c < (int) numChannels)
                        juce::FloatVectorOperations::copy (dest + destOffset,
                                                           (bufferInFrame ? planeOf (c) : decoded.getReadPointer (c)) + sourceOffset,
                                                           count);
                    else
                        juce::FloatVectorOperations::clear (dest + destOffset, count);
                }
        }

        static void zeroOut (int* const* destChannels, int numDestChannels, int destOffset, int count)
        {
            if (count <= 0)
                return;

            for (int c = 0; c < numDestChannels; ++c)
                if (auto* dest = destChannels[c])
                    juce::zeromem (dest + destOffset, (size_t) count * sizeof (int));
        }

        //==============================================================================
        AVCodecContext* decoder = nullptr;
        AVPacket* packet = nullptr;
        AVFrame* frame = nullptr;
        std::vector<int> planeOfChannel;
        juce::int64 fileSize = 0, dataStart = 0, forwardDecodeLimit = 0;
        juce::uint32 serial = 0;

        // Packet assembly.
        OggPage page;
        juce::int64 nextPagePosition = 0;
        int segment = 0, lastPacketEnd = -1;
        size_t bodyOffset = 0;
        std::vector<juce::uint8> pending, packetData;   // both keep their capacity from packet to packet
        bool skipContinuedPacket = false, dropContinuation = false;

        // Decoding and placing.
        juce::int64 packetSerial = 0;
        std::deque<std::pair<juce::int64, juce::int64>> anchors;   // packet serial, granule its output ends at
        bool anchored = false, endOfStream = false;
        juce::int64 nextSample = 0;

        // The placed frames: the decoder's last frame, or frames decoded before they could be placed.
        bool bufferInFrame = false;
        juce::AudioBuffer<float> decoded;
        juce::int64 bufferStart = 0;
        int bufferLength = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FFmpegOggVorbisReader)
    };
}

std::unique_ptr<juce::AudioFormatReader> openFFmpegOggVorbisReader (const juce::File& file)
{
    auto stream = std::make_unique<juce::BufferedInputStream> (new juce::FileInputStream (file), 65536, true);

    if (stream->getTotalLength() <= 0)
        return {};

    auto reader = std::make_unique<FFmpegOggVorbisReader> (stream.release());

    if (! reader->open())
        return {};

    return reader;
}

} // namespace QVAudioEngineV4
