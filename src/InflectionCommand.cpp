#include "QVCommands.h"
#include "CliExecutor.h"

#include <cmath>
#include <limits>
#include <optional>

using namespace QVAudioEngineV4;

namespace
{
    const juce::Identifier paramInflection { "inflection" };

    /** The request's number under key, converted as juce::var converts; empty when the key is
        absent or the number is not finite or beyond the single-precision range (it would give
        an infinite inflection or gain, and an infinite gain would reach the output). */
    std::optional<double> readValue (const juce::var& values, const juce::Identifier& key)
    {
        if (! values.hasProperty (key))
            return {};

        const double value = toDoubleChecked (values[key]);

        if (! std::isfinite (value) || std::abs (value) > (double) std::numeric_limits<float>::max())
        {
            juce::Logger::writeToLog ("Inflection command: ignoring " + key.toString() + " = " + values[key].toString());
            return {};
        }

        return value;
    }
}

juce::var InflectionCommand::executeCommand (CliExecutor*)
{
    const auto values = message[paramInflection];

    if (values.getDynamicObject() == nullptr)
    {
        set (paramError, "Inflection command without inflection object");
        return message;
    }

    const auto a = readValue (values, Prop::momentum);
    const auto b = readValue (values, Prop::depth);
    const auto c = readValue (values, Prop::power);
    const auto m = readValue (values, Prop::music);
    const auto v = readValue (values, Prop::video);

    {
        // The audition theme is swapped under playbackLock and the timeline's processors under its
        // callback lock; holding both (in the engine's lock order) keeps every target alive while
        // its values are written. The writes themselves are atomic stores.
        const juce::ScopedLock playback (engine->playbackLock);
        const juce::ScopedLock callback (engine->timeline->getCallbackLock());

        juce::Array<ThemeSource*> targets;

        if (engine->themeProcessor != nullptr && engine->themeProcessor->themeSource != nullptr)
            targets.add (engine->themeProcessor->themeSource.get());

        for (auto* track : engine->timeline->tracks)
            if (track->processor != nullptr && track->processor->themeSource != nullptr)
                targets.add (track->processor->themeSource.get());

        if (values.hasProperty (Prop::momentum) && values.hasProperty (Prop::depth) && values.hasProperty (Prop::power))
        {
            for (auto* target : targets)
            {
                if (a) target->setInflection (0, *a);
                if (b) target->setInflection (1, *b);
                if (c) target->setInflection (2, *c);
            }
        }
        else
        {
            // Set one at a time, each value first rounded to single precision.
            const std::optional<double>* single[] = { &a, &b, &c };

            for (int index = 0; index < 3; ++index)
                if (const auto& value = *single[index])
                    for (auto* target : targets)
                        target->setInflection (index, (double) (float) *value);
        }

        if (m)
            for (auto* target : targets)
                target->setGain ((float) (*m * 0.5));
    }

    if (v)
        engine->timeline->videoGain = (float) (*v * 0.5);

    return message;
}
