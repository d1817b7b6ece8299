#include "engine/JackMessages.h"

#include <dlfcn.h>

#include <mutex>

namespace QVAudioEngineV4
{

namespace
{
    using MessageFunction = void (*) (const char*);
    using SetMessageFunction = void (*) (MessageFunction);

    void logJackMessage (const char* message)
    {
        juce::Logger::writeToLog ("JACK: " + juce::String::fromUTF8 (message));
    }

    void install()
    {
        // The framework opens the same library by this name when it scans for JACK devices; the
        // handle is kept open for good, so the callbacks stay valid for the process's life.
        auto* handle = dlopen ("libjack.so.0", RTLD_LAZY);

        if (handle == nullptr)
            handle = dlopen ("libjack.so", RTLD_LAZY);

        if (handle == nullptr)
            return;

        if (auto* setError = reinterpret_cast<SetMessageFunction> (dlsym (handle, "jack_set_error_function")))
            setError (logJackMessage);

        if (auto* setInfo = reinterpret_cast<SetMessageFunction> (dlsym (handle, "jack_set_info_function")))
            setInfo (logJackMessage);
    }
}

void routeJackMessagesToLog()
{
    static std::once_flag once;
    std::call_once (once, install);
}

}
