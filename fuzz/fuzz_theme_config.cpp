// A theme's config.json, through the theme factory, in a folder of generated stems: every
// file name the tests' themes use is there (a two-stem and a one-stem multistem file, stereo
// stems, numbered stems, a transition and an Ogg Vorbis stem). A theme that loads is played
// for a few blocks, offline, with the inflections moved.
#include "FuzzSupport.h"
#include "themes/ThemeSource.h"

#include "AudioFixtures.h"
#include "ThemeFixtures.h"

#include <cmath>

namespace
{
    const juce::File& themeFolder()
    {
        static const juce::File folder = [] {
            auto f = qvfuzz::scratchFolder().getChildFile ("theme");
            constexpr int frames = 6000;
            qvtest::writeMultistemWav (f.getChildFile ("multi.wav"), 2, frames);
            qvtest::writeMultistemWav (f.getChildFile ("multistem.wav"), 1, frames);

            for (auto name : { "a.wav", "b.wav", "01.wav", "02.wav", "03.wav", "trans0.wav" })
                qvtest::writeStemWav (f.getChildFile (name), 0, frames);

            qvtest::writeOggVorbis (f.getChildFile ("x.ogg"), 2, frames, [] (int i, int c) {
                return 0.25f * std::sin ((float) i * 0.05f * (float) (c + 1));
            });
            return f;
        }();
        return folder;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    qvfuzz::initialise();
    const auto& folder = themeFolder();

    if (qvfuzz::leavesScratch (qvfuzz::parseInput (data, size)))
        return 0;

    const auto config = folder.getChildFile ("config.json");
    config.replaceWithData (data, size);

    QVAudioEngineV4::AudioSettings settings;
    settings.audioExtension = "wav";
    auto source = QVAudioEngineV4::ThemeSource::createThemeSource ("Theme", config, settings);

    if (source == nullptr || ! source->initialised)
        return 0;

    constexpr int blockSize = 512;
    source->properties.realtime = false;
    source->prepareToPlay (blockSize, 48000.0);

    juce::AudioBuffer<float> buffer (2, blockSize);
    const juce::int64 starts[] = { -1000, 0, 5000, 48000 * 20 };

    for (auto start : starts)
    {
        source->setNextReadPosition (start);

        for (int block = 0; block < 4; ++block)
        {
            source->setInflection (block % 3, 0.5 * block);
            source->getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, blockSize));
        }
    }

    juce::ignoreUnused (source->getDebugStemInformation(), source->getTotalLength());
    source->releaseResources();
    return 0;
}
