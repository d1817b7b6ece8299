#include "demo/DemoLibrary.h"
#include "demo/DemoVideo.h"
#include "common/EngineTypes.h"

#include <future>

namespace QVDemo
{

namespace
{
    constexpr double rate = QVAudioEngineV4::processingSampleRate;

    /** Changes whenever the generated content changes, so that older demo folders are rewritten. */
    const char* const generatorVersion = "quilvarn-demo content 1";

    /** How long sound may run past the end of a section (releases, decays and echoes). */
    constexpr double tailSeconds = 6.0;

    /** The stem files' quality (Ogg Vorbis quality 0.5, about 160 kbit/s for a stereo pair). */
    constexpr int oggQualityIndex = 5;

    /** The sound of a clean start that runs on into the loop fades out over this many samples. */
    constexpr int introFadeLength = 960;

    /** The last part of an ending fades to silence. */
    constexpr double endingFadeSeconds = 0.25;

    juce::AudioBuffer<float> renderSection (const std::vector<Part>& parts, double beatsPerMinute, int length,
                                            juce::uint32 seed)
    {
        juce::AudioBuffer<float> out (2, juce::jmax (1, length));
        out.clear();

        for (size_t p = 0; p < parts.size(); ++p)
            renderPart (parts[p], beatsPerMinute, out, seed + (juce::uint32) p * 104729u);

        return out;
    }

    /** One stem: the sections laid out one after the other (see renderStems). */
    juce::AudioBuffer<float> renderStem (const ThemeScore& theme, const StemScore& stem, juce::uint32 seed)
    {
        const auto lengths = sectionLengths (theme);
        const int c = lengths.cleanStart, l = lengths.loop, e = lengths.ending;
        const int tail = juce::jmin (l, (int) (tailSeconds * rate));
        juce::AudioBuffer<float> file (2, lengths.total());
        file.clear();

        // The loop, with what sounds past its end folded onto its start (heard when it repeats)
        // and carried into the ending (heard when the ending follows it).
        const auto loop = renderSection (stem.loop, theme.beatsPerMinute, l + tail, seed);

        for (int ch = 0; ch < 2; ++ch)
        {
            file.addFrom (ch, c, loop, ch, 0, l);
            file.addFrom (ch, c, loop, ch, l, tail);

            if (e > 0)
                file.addFrom (ch, c + l, loop, ch, l, juce::jmin (tail, e));
        }

        if (c > 0)
        {
            auto intro = renderSection (stem.intro, theme.beatsPerMinute, c + introFadeLength, seed + 1u);
            intro.applyGainRamp (c, introFadeLength, 1.0f, 0.0f);

            for (int ch = 0; ch < 2; ++ch)
                file.addFrom (ch, 0, intro, ch, 0, c + introFadeLength);
        }

        if (e > 0)
        {
            const auto ending = renderSection (stem.ending, theme.beatsPerMinute, e, seed + 2u);

            for (int ch = 0; ch < 2; ++ch)
                file.addFrom (ch, c + l, ending, ch, 0, e);

            const auto fade = juce::jmin (e, (int) (endingFadeSeconds * rate));
            file.applyGainRamp (c + l + e - fade, fade, 1.0f, 0.0f);
        }

        if (const auto peak = file.getMagnitude (0, file.getNumSamples()); peak > 0.0f)
            file.applyGain (stem.peak / peak);

        return file;
    }

    juce::Result writeOgg (const juce::File& file, const juce::AudioBuffer<float>& audio)
    {
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);

        if (stream->failedToOpen())
            return juce::Result::fail ("cannot write " + file.getFullPathName());

        juce::OggVorbisAudioFormat ogg;
        std::unique_ptr<juce::AudioFormatWriter> writer (ogg.createWriterFor (stream.get(), rate,
                                                                               (unsigned int) audio.getNumChannels(),
                                                                               16, {}, oggQualityIndex));
        if (writer == nullptr)
            return juce::Result::fail ("no Ogg Vorbis writer for " + file.getFullPathName());

        stream.release();   // the writer owns it now

        if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
            return juce::Result::fail ("writing " + file.getFullPathName() + " failed");

        return juce::Result::ok();
    }

    juce::var loopKeys (const SectionLengths& lengths, juce::DynamicObject* into = nullptr)
    {
        auto* keys = into != nullptr ? into : new juce::DynamicObject();
        keys->setProperty ("clean_start_length", lengths.cleanStart);
        keys->setProperty ("loop_length", lengths.loop);
        keys->setProperty ("ending_length", lengths.ending);
        keys->setProperty ("ending_enabled", lengths.ending > 0);
        return juce::var (keys);
    }

    /** Writes the stem files of the theme's layout and returns their entries for config.json:
        version 1 and 2 "files", version 3 "multistem". */
    juce::Result writeStemFiles (const ThemeScore& theme, const juce::File& folder, juce::DynamicObject& config)
    {
        const auto stems = renderStems (theme);

        if (theme.version == 3)
        {
            juce::AudioBuffer<float> multistem (2 * (int) stems.size(), sectionLengths (theme).total());

            for (size_t s = 0; s < stems.size(); ++s)
                for (int ch = 0; ch < 2; ++ch)
                    multistem.copyFrom (2 * (int) s + ch, 0, stems[s], ch, 0, stems[s].getNumSamples());

            config.setProperty ("multistem", "multistem.ogg");
            return writeOgg (folder.getChildFile ("multistem.ogg"), multistem);
        }

        juce::Array<juce::var> files;

        for (size_t s = 0; s < stems.size(); ++s)
        {
            // Version 1 finds its files by number; version 2 by the names in "files".
            const auto fileName = theme.version == 1 ? juce::String (s + 1).paddedLeft ('0', 2) + ".ogg"
                                                     : theme.stems[s].name + ".ogg";
            files.add (theme.version == 1 ? theme.stems[s].name : fileName);

            if (const auto result = writeOgg (folder.getChildFile (fileName), stems[s]); result.failed())
                return result;
        }

        config.setProperty ("files", files);
        return juce::Result::ok();
    }

    juce::Result writeTheme (const ThemeScore& theme, const juce::File& folder)
    {
        if (! folder.deleteRecursively() || ! folder.createDirectory())
            return juce::Result::fail ("cannot create " + folder.getFullPathName());

        auto* config = new juce::DynamicObject();
        const juce::var configVar (config);
        config->setProperty ("version", theme.version);

        if (const auto result = writeStemFiles (theme, folder, *config); result.failed())
            return result;

        config->setProperty ("Patterns", patternsOf (theme));

        if (auto* extra = theme.extraConfig.getDynamicObject())
            for (const auto& property : extra->getProperties())
                config->setProperty (property.name, property.value.clone());

        // Versions 2 and 3 read their loop lengths from "Effects" when it holds them, else from
        // "Loop". A version-2 theme keeps them in "Effects" beside its effect settings, as the
        // older folders do.
        if (theme.version == 2 && config->getProperty ("Effects").isObject())
            loopKeys (sectionLengths (theme), config->getProperty ("Effects").getDynamicObject());
        else if (theme.version != 1)
            config->setProperty ("Loop", loopKeys (sectionLengths (theme)));

        if (! folder.getChildFile ("config.json").replaceWithText (juce::JSON::toString (configVar), false, false, "\n"))
            return juce::Result::fail ("cannot write " + folder.getChildFile ("config.json").getFullPathName());

        return juce::Result::ok();
    }

    juce::String describe (const ThemeScore& theme)
    {
        juce::StringArray names;

        for (const auto& stem : theme.stems)
            names.add (stem.name);

        const auto lengths = sectionLengths (theme);
        return theme.name + ": version " + juce::String (theme.version) + ", "
             + juce::String ((int) theme.stems.size()) + " stems (" + names.joinIntoString (", ") + "), "
             + juce::String (lengths.total() / rate, 1) + " s";
    }

    juce::String stampText (const DemoFolder& folder)
    {
        return juce::String (generatorVersion) + "\n" + folder.root.getFullPathName() + "\n";
    }

    //==========================================================================
    /** Where a theme's placement ends when it plays its clean start, loops count times and
        plays its ending: the ending then starts exactly at a loop end. Seconds. */
    double placementEnd (const ThemeScore& theme, double start, int loops)
    {
        const auto lengths = sectionLengths (theme);
        const auto samples = lengths.cleanStart + loops * lengths.loop + lengths.ending;
        // Half a sample more, so that the conversion back to samples, which truncates, lands on it.
        return start + (samples + 0.5) / rate;
    }

    const ThemeScore& themeNamed (const std::vector<ThemeScore>& themes, const juce::String& name)
    {
        for (const auto& theme : themes)
            if (theme.name == name)
                return theme;

        jassertfalse;
        return themes.front();
    }

    /** Key frames {"ts", "v"} from pairs of (seconds, value). */
    juce::var keyFrames (std::initializer_list<std::pair<double, double>> points)
    {
        juce::Array<juce::var> list;

        for (const auto& [time, value] : points)
        {
            auto* frame = new juce::DynamicObject();
            frame->setProperty ("ts", time);
            frame->setProperty ("v", value);
            list.add (juce::var (frame));
        }

        return list;
    }

    juce::var placement (const juce::String& uuid, const juce::String& theme, const juce::String& label,
                         double start, double end, bool ending)
    {
        auto* track = new juce::DynamicObject();
        track->setProperty ("themeUuid", uuid);
        track->setProperty ("id", theme);
        track->setProperty ("customName", label);
        track->setProperty ("startTime", start);
        track->setProperty ("endTime", end);
        track->setProperty ("offset", 0.0);
        track->setProperty ("ending", ending);
        return juce::var (track);
    }
}

//==============================================================================
DemoFolder::DemoFolder (const juce::File& r)
    : root (r),
      library (r.getChildFile ("library")),
      settings (r.getChildFile ("AE-Settings.json")),
      project (r.getChildFile ("demo-project.json")),
      video (r.getChildFile ("demo-video.mp4")),
      stamp (r.getChildFile ("generated.txt"))
{
}

SectionLengths sectionLengths (const ThemeScore& theme)
{
    const auto bar = (int) std::lround (rate * 60.0 / theme.beatsPerMinute * theme.beatsPerBar);

    if (theme.version == 1)
        return { 0, theme.loopBars * bar, 0 };

    return { theme.introBars * bar, theme.loopBars * bar, theme.endingBars * bar };
}

std::vector<juce::AudioBuffer<float>> renderStems (const ThemeScore& theme)
{
    std::vector<juce::AudioBuffer<float>> stems;
    const auto themeSeed = (juce::uint32) theme.name.hashCode();

    for (size_t s = 0; s < theme.stems.size(); ++s)
        stems.push_back (renderStem (theme, theme.stems[s], themeSeed + (juce::uint32) s * 1000003u));

    return stems;
}

juce::var demoProject (const juce::File& videoFile)
{
    const auto themes = demoThemes();
    const auto& drift = themeNamed (themes, "Drift");
    const auto& nightfall = themeNamed (themes, "Nightfall");
    const auto& harbour = themeNamed (themes, "Harbour");
    const auto& daybreak = themeNamed (themes, "Daybreak");

    // Drift has no ending (version 1); the others end with theirs, one loop after their clean
    // start. Between Nightfall and Harbour the music rests for a second.
    juce::Array<juce::var> placements {
        placement ("demo-opening", drift.name, "Opening", 0.0, 11.0, false),
        placement ("demo-night", nightfall.name, "Night scene", 10.5, placementEnd (nightfall, 10.5, 1), true),
        placement ("demo-harbour", harbour.name, "Harbour", 29.0, placementEnd (harbour, 29.0, 1), true),
        placement ("demo-finale", daybreak.name, "Finale", 46.0, placementEnd (daybreak, 46.0, 1), true),
    };

    // The inflections change on the themes' bar lines, each over a quarter of a second:
    // Drift's bars fall every 3 s, Nightfall's every 2.5 s from 10.5 s, Harbour's every 2.4 s
    // from 29 s, Daybreak's every 2 s from 46 s.
    auto* automations = new juce::DynamicObject();
    automations->setProperty ("A", keyFrames ({ { 0, 0 }, { 5.75, 0 }, { 6, 1 }, { 8.75, 1 }, { 9, 2 }, { 10.25, 2 }, { 10.5, 0 },
                                                { 15.25, 0 }, { 15.5, 1 }, { 17.75, 1 }, { 18, 2 }, { 28.5, 2 }, { 29, 0 },
                                                { 31.15, 0 }, { 31.4, 1 }, { 35.95, 1 }, { 36.2, 2 }, { 45.8, 2 }, { 46, 0 },
                                                { 47.75, 0 }, { 48, 1 }, { 49.75, 1 }, { 50, 2 } }));
    automations->setProperty ("B", keyFrames ({ { 0, 0 }, { 2.75, 0 }, { 3, 1 }, { 10.25, 1 }, { 10.5, 0 },
                                                { 12.75, 0 }, { 13, 1 }, { 28.5, 1 }, { 29, 0 }, { 38.35, 0 }, { 38.6, 2 },
                                                { 45.8, 2 }, { 46, 1 }, { 53.75, 1 }, { 54, 2 } }));
    automations->setProperty ("C", keyFrames ({ { 0, 0 }, { 20.25, 0 }, { 20.5, 1 }, { 28.5, 1 }, { 29, 0 },
                                                { 33.55, 0 }, { 33.8, 1 }, { 45.8, 1 }, { 46, 0 },
                                                { 51.75, 0 }, { 52, 1 }, { 53.75, 1 }, { 54, 2 } }));
    automations->setProperty ("M", keyFrames ({ { 0, 0.6 }, { 3, 1.3 }, { 20, 1.3 }, { 21, 1.6 }, { 27, 1.6 }, { 28, 1.2 },
                                                { 54, 1.2 }, { 55, 1.6 }, { 60, 1.6 } }));
    // The video's own sound: up before the music comes in and in the rest after Nightfall,
    // under the music elsewhere.
    automations->setProperty ("V", keyFrames ({ { 0, 1.6 }, { 2, 1.6 }, { 3, 0.5 }, { 28, 0.5 }, { 28.3, 1.8 },
                                                { 28.7, 1.8 }, { 29, 0.5 }, { 59, 0.5 }, { 60, 1.2 } }));

    auto* project = new juce::DynamicObject();
    project->setProperty ("themes", placements);
    project->setProperty ("automs", juce::var (automations));
    project->setProperty ("videoFile", videoFile.getFullPathName());
    return juce::var (project);
}

bool isDemoComplete (const DemoFolder& folder)
{
    return folder.stamp.existsAsFile() && folder.stamp.loadFileAsString() == stampText (folder)
        && folder.project.existsAsFile() && folder.settings.existsAsFile() && folder.video.existsAsFile();
}

juce::Result generateDemo (const DemoFolder& folder, const std::function<void (const juce::String&)>& say)
{
    folder.stamp.deleteFile();

    if (! folder.root.createDirectory() || ! folder.library.createDirectory())
        return juce::Result::fail ("cannot create " + folder.library.getFullPathName());

    // The video is encoded on a thread of its own while the themes are written.
    auto video = std::async (std::launch::async, [&folder] { return writeDemoVideo (folder.video, demoProjectSeconds); });

    for (const auto& theme : demoThemes())
    {
        if (const auto result = writeTheme (theme, folder.library.getChildFile (theme.name)); result.failed())
        {
            video.wait();
            return result;
        }

        say ("Theme " + describe (theme));
    }

    if (const auto result = video.get(); result.failed())
        return result;

    say ("Video " + folder.video.getFileName() + ": " + juce::String (demoProjectSeconds, 0)
         + " s, a test picture and a soundtrack (" + describeDemoVideoCodecs() + ")");

    auto* settings = new juce::DynamicObject();
    const juce::var settingsVar (settings);
    settings->setProperty ("libraryPath", folder.library.getFullPathName());
    settings->setProperty ("audioExtension", "ogg");

    if (! folder.settings.replaceWithText (juce::JSON::toString (settingsVar), false, false, "\n"))
        return juce::Result::fail ("cannot write " + folder.settings.getFullPathName());

    if (! folder.project.replaceWithText (juce::JSON::toString (demoProject (folder.video)), false, false, "\n"))
        return juce::Result::fail ("cannot write " + folder.project.getFullPathName());

    say ("Project " + folder.project.getFileName() + ": " + juce::String (demoProjectSeconds, 0)
         + " s, four placements, automation of A, B, C, M and V");

    if (! folder.stamp.replaceWithText (stampText (folder), false, false, "\n"))
        return juce::Result::fail ("cannot write " + folder.stamp.getFullPathName());

    return juce::Result::ok();
}

} // namespace QVDemo
