/*
 * Turns key-frame curves read from JSON into parameter values and hands them to listeners. Each
 * AutomatedParameter keeps a map from sample position to value and interpolates it linearly. When
 * active, applyAutomations evaluates every parameter at one position and calls each listener's
 * applyParameter with its ID and value. AutomatedProcessor adds itself as a listener of its own
 * automator for its whole lifetime.
 */
#include "common/ParameterAutomator.h"
#include "common/EngineTypes.h"

#include <cmath>

namespace QVAudioEngineV4
{

namespace
{
    // Positions must fit a long long; beyond about ±9.2e18 the conversion is undefined.
    constexpr double maxPosition = 9.2e18;
}

//==============================================================================
void ParameterAutomator::AutomatedParameter::addKeyFramesFromJSON (const juce::Array<juce::var>* keyFrameList,
                                                                   double rate)
{
    if (keyFrameList == nullptr)
        return;

    for (const auto& keyFrame : *keyFrameList)
    {
        // JUCE counts arrays as objects too; only real key-frame objects count.
        if (keyFrame.getDynamicObject() == nullptr)
            continue;

        // The "ts" time is scaled by rate into a sample position, so ts 1.5 at rate 48000 becomes
        // 72000; a missing "ts" counts as 0.
        const double scaled = toDoubleChecked (keyFrame.getProperty ("ts", 0)) * rate;

        if (! std::isfinite (scaled) || std::abs (scaled) >= maxPosition)
            continue;

        const auto position = (long long) scaled;   // truncates toward zero
        // Two key frames that truncate to the same position keep only the later one's value.
        keyFrames[position] = toFloatSaturated (toDoubleChecked (keyFrame.getProperty ("v", 0)));
    }
}

float ParameterAutomator::AutomatedParameter::getValueAt (long long position) const noexcept
{
    // With no key frames the parameter reads as 1.0.
    if (keyFrames.empty())
        return 1.0f;

    const auto next = keyFrames.upper_bound (position);

    // Past the last key frame the last value holds, and before the first the first value holds.
    if (next == keyFrames.end())
        return std::prev (next)->second;

    if (next == keyFrames.begin())
        return next->second;

    const auto previous = std::prev (next);

    // Both differences are non-negative; unsigned arithmetic keeps them exact and free of
    // overflow even for key frames far apart.
    const auto span    = (unsigned long long) next->first - (unsigned long long) previous->first;
    const auto elapsed = (unsigned long long) position    - (unsigned long long) previous->first;

    // With key frames 0→0 and 100→2, position 25 gives span 100, elapsed 25, t 0.25 and value 0.5;
    // a position exactly on a key frame gives elapsed 0 and its own value.
    const float t = (float) elapsed / (float) span;
    return previous->second + (next->second - previous->second) * t;
}

//==============================================================================
ParameterAutomator::~ParameterAutomator() = default;

void ParameterAutomator::applyAutomations (long long position)
{
    // While inactive, no listener is called at all.
    if (! active.load (std::memory_order_relaxed))
        return;

    for (auto* parameter : parameters)
    {
        const float value = parameter->getValueAt (position);
        listeners.call ([parameter, value] (Listener& l) { l.applyParameter (parameter->parameterID, value); });
    }
}

ParameterAutomator::AutomatedParameter* ParameterAutomator::getParameter (const juce::Identifier& parameterID) const noexcept
{
    // This is a linear search, and the first parameter with a matching ID is returned.
    for (auto* parameter : parameters)
        if (parameter->parameterID == parameterID)
            return parameter;

    return nullptr;
}

//==============================================================================
AutomatedProcessor::AutomatedProcessor()
{
    automator.listeners.add (this);
}

AutomatedProcessor::AutomatedProcessor (const BusesProperties& ioLayouts)
    : HeadlessAudioProcessor (ioLayouts)
{
    automator.listeners.add (this);
}

AutomatedProcessor::~AutomatedProcessor()
{
    automator.listeners.remove (this);
}

void AutomatedProcessor::applyAutomations (long long position)
{
    automator.applyAutomations (position);
}

} // namespace QVAudioEngineV4
