// A key-frame list as a project or a timeline request carries it: merged into an automated
// parameter, then evaluated everywhere it can be asked, through the automator and its listener.
#include "FuzzSupport.h"
#include "common/ParameterAutomator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
    struct CheckingListener : QVAudioEngineV4::ParameterAutomator::Listener
    {
        void applyParameter (const juce::Identifier&, float) override {}
    };
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    qvfuzz::initialise();
    const auto value = qvfuzz::parseInput (data, size);
    auto* list = value.getArray();

    if (list == nullptr)
        return 0;

    using QVAudioEngineV4::ParameterAutomator;
    ParameterAutomator automator;
    CheckingListener listener;
    automator.listeners.add (&listener);

    auto* parameter = automator.parameters.add (new ParameterAutomator::AutomatedParameter ("A"));
    parameter->addKeyFramesFromJSON (list, 48000.0);
    // Merging the same list again replaces every key frame by itself.
    const auto before = parameter->keyFrames;
    parameter->addKeyFramesFromJSON (list, 48000.0);

    const auto same = [] (float a, float b) { return a == b || (std::isnan (a) && std::isnan (b)); };

    if (parameter->keyFrames.size() != before.size()
        || ! std::equal (before.begin(), before.end(), parameter->keyFrames.begin(),
                         [&] (const auto& x, const auto& y) { return x.first == y.first && same (x.second, y.second); }))
        abort();

    const long long extremes[] = { std::numeric_limits<long long>::min(), -1, 0, 1,
                                   std::numeric_limits<long long>::max() };

    for (auto position : extremes)
        automator.applyAutomations (position);

    for (const auto& [position, v] : parameter->keyFrames)
    {
        juce::ignoreUnused (v);

        for (long long delta : { -1LL, 0LL, 1LL })
            if ((delta < 0 && position == std::numeric_limits<long long>::min())
                || (delta > 0 && position == std::numeric_limits<long long>::max()))
                continue;
            else
                automator.applyAutomations (position + delta);
    }

    automator.listeners.remove (&listener);
    return 0;
}
