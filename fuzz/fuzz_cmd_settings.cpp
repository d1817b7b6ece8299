// A "settings" request: the input is the request object; the harness sets "command" to "settings".
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    return qvfuzz::runCommand ("settings", data, size);
}
