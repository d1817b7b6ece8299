// The TCP framing: the input is the byte stream a client sends. Frames are read one after
// another as the connection's reading thread reads them, until the bytes end or a header is
// refused; each payload is decoded and parsed as the transport core would.
#include "FuzzSupport.h"
#include "QVConnection.h"
#include "common/CheckedJson.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    qvfuzz::initialise();
    size_t position = 0;

    const QVConnection::ByteReader reader = [&] (void* destination, size_t wanted)
    {
        if (wanted > size - position)
            return false;

        std::memcpy (destination, data + position, wanted);
        position += wanted;
        return true;
    };

    for (;;)
    {
        juce::MemoryBlock payload;
        juce::uint32 announced = 0;
        const auto result = QVConnection::readFrame (reader, payload, announced);

        if (result == QVConnection::ReadResult::emptyFrame)
            continue;

        if (result != QVConnection::ReadResult::frame)
            break;

        // A frame holds exactly what its header announced, and framing it again gives the
        // bytes it came in.
        if (payload.getSize() != announced || announced > QVConnection::maxPayloadBytes)
            abort();

        const auto frame = QVConnection::makeFrame (payload.getData(), payload.getSize());

        if (std::memcmp (frame.getData(), data + position - frame.getSize(), frame.getSize()) != 0)
            abort();

        bool valid = false;
        const auto text = CommunicationInterface::decodeMessage (static_cast<const char*> (payload.getData()),
                                                                 payload.getSize(), &valid);
        juce::var value;

        if (valid && QVAudioEngineV4::CheckedJson::parse (text, value).wasOk())
            juce::ignoreUnused (CommunicationInterface::toWireText (value));
    }

    return 0;
}
