// One message as the transport core receives it (the bytes of a line or a frame): decoding,
// the JSON envelope, the command table and whichever command the message names.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto request = qvfuzz::parseInput (data, size);

    if (qvfuzz::leavesScratch (request) || qvfuzz::waitsTooLong (request))
        return 0;

    qvfuzz::transport().handleIncomingMessage (data, size);
    qvfuzz::resetEngine();
    return 0;
}
