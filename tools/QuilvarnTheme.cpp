// quilvarn-theme: inspects, checks and converts theme folders, for people who make themes.
// It loads a folder the way the backend does (the theme source factory) and reports what it found.

#include "common/QVJuce.h"
#include "common/EngineTypes.h"
#include "themes/ThemeSource.h"
#include "themes/ThemeSourceV1.h"
#include "themes/ThemeSourceV2.h"
#include "themes/ThemeSourceV3.h"
#include "common/CheckedJson.h"

#include <iostream>
#include <set>

using namespace QVAudioEngineV4;

namespace
{
    // Exit statuses.
    constexpr int exitOk = 0;
    constexpr int exitProblem = 1;   // the theme has problems, or the conversion did not happen
    constexpr int exitUsage = 2;     // the command line is wrong

    // This prefix goes on the messages of info and convert and on usage errors; check prints its
    // problems without it, one bare line each.
    const char* const toolName = "quilvarn-theme";

    //==============================================================================
    const char* const mainHelp =
        "Usage: quilvarn-theme COMMAND FOLDER [OPTIONS]\n"
        "Inspects, checks and converts a theme folder (a config.json and its stem files).\n"
        "The theme's name is the folder's name.\n"
        "\n"
        "Commands:\n"
        "  info     Show the version, stems, channel layout, loop lengths and patterns\n"
        "  check    Load the theme as the backend does; exit 0 only if it loads and every stem opens\n"
        "  convert  Rewrite a version-2 theme as version 3 (one multistem file) in place\n"
        "\n"
        "Run 'quilvarn-theme COMMAND --help' for a command's options.\n"
        "\n"
        "Exit status: 0 success, 1 the theme has problems or nothing was converted,\n"
        "2 the command line is wrong.\n";

    // runCommand prints a command's help when -h or --help appears anywhere in that command's
    // arguments, before any folder is looked at.
    const char* const infoHelp =
        "Usage: quilvarn-theme info FOLDER [--extension EXT]\n"
        "Shows the theme's version, its stems and their files, the channel layout (for\n"
        "version 3 the multistem file's channels and stem pairs, otherwise each stem file's\n"
        "channels), the clean start, loop and ending lengths in samples and seconds, the\n"
        "pattern table (each pattern key and its stems) and the messages of loading, such as\n"
        "\"Loop verify\" lines.\n"
        "\n"
        "Options:\n"
        "  --extension EXT  Extension of version-1 stem files, without dot (default: ogg)\n"
        "  -h, --help       Show this help\n"
        "\n"
        "Exit status: 0 when the folder's configuration could be read (whether or not the\n"
        "theme loaded completely; \"Loaded:\" says which), 1 when it is not a theme folder,\n"
        "2 when the command line is wrong.\n";

    const char* const checkHelp =
        "Usage: quilvarn-theme check FOLDER [--extension EXT]\n"
        "Loads the theme as the backend does and checks that it loads completely, that every\n"
        "stem file opens, is at 48000 Hz and holds at least the clean start, loop and ending.\n"
        "Each problem is one line on standard error; warnings (a stem in no pattern, a file\n"
        "longer than its sections) do not fail the check.\n"
        "\n"
        "Options:\n"
        "  --extension EXT  Extension of version-1 stem files, without dot (default: ogg)\n"
        "  -h, --help       Show this help\n"
        "\n"
        "Exit status: 0 when the theme passes, 1 when it has problems, 2 when the command line\n"
        "is wrong.\n";

    const char* const convertHelp =
        "Usage: quilvarn-theme convert FOLDER [--format wav|flac|ogg] [--dry-run]\n"
        "Rewrites a version-2 theme as version 3 in place: the stems that sound in the same\n"
        "patterns are summed into one channel pair of a new multistem file\n"
        "(multistem.<format>, or multistem-N.<format> if that name is taken) and config.json\n"
        "is replaced by a version-3 one. The version-2 stem files stay in the folder.\n"
        "A theme that does not load completely, or has a stem that cannot be opened, is not\n"
        "converted.\n"
        "\n"
        "Options:\n"
        "  --format FORMAT  wav (default; 24-bit, any number of stems), flac (lossless,\n"
        "                   at most 4 stems) or ogg (lossy, high quality)\n"
        "  --dry-run        Only say what would be written; change nothing\n"
        "  -h, --help       Show this help\n"
        "\n"
        "Exit status: 0 when converted (or, with --dry-run, when it could be), and for a\n"
        "theme that is already version 3 (nothing to do); 1 when the theme cannot be\n"
        "converted (version 1, load problems, a format that cannot hold the stems, a failed\n"
        "write: the folder is then left as it was); 2 when the command line is wrong.\n";

    //==============================================================================
    void printOut (const juce::String& text)  { std::cout << text << std::endl; }
    // No prefix is added here; each caller prepends toolName where it wants one.
    void printError (const juce::String& text) { std::cerr << text << std::endl; }

    // Returns exitUsage so callers can return it directly, as main and runCommand do.
    int usageError (const juce::String& message)
    {
        printError (juce::String (toolName) + ": " + message + " (see '" + toolName + " --help')");
        return exitUsage;
    }

    /** Collects the lines the theme loader writes through juce::Logger while it is installed. */
    class CollectingLogger : public juce::Logger
    {
    public:
        // Installs itself as JUCE's current logger for its lifetime and, on destruction, sets it
        // back to none rather than to any logger installed before. runCommand creates one per run
        // after the arguments parsed, so everything the theme loader logs during that run lands
        // here.
        CollectingLogger()  { juce::Logger::setCurrentLogger (this); }
        ~CollectingLogger() override { juce::Logger::setCurrentLogger (nullptr); }

        // Copies and clears under the lock, so each line is handed out once: loadTheme takes the
        // loading lines, and runConvert later takes only the lines the conversion logged.
        juce::StringArray takeLines()
        {
            const juce::ScopedLock sl (lock);
            auto taken = lines;
            lines.clear();
            return taken;
        }

    private:
        // Takes the same lock as takeLines, so a line is never added while the array is being
        // copied and cleared.
        void logMessage (const juce::String& message) override
        {
            const juce::ScopedLock sl (lock);
            lines.add (message);
        }

        juce::CriticalSection lock;
        juce::StringArray lines;
    };

    //==============================================================================
    struct Options
    {
        // Filled by parseCommandArguments. Every command uses extension when loading version-1
        // stems, only convert uses format and dryRun, and help stops the command before anything
        // is loaded.
        juce::String command;
        juce::File folder;
        juce::String extension { "ogg" };
        juce::String format { "wav" };
        bool dryRun = false;
        bool help = false;
    };

    /** Parses the arguments after the command. Returns an error text, empty when they are fine. */
    juce::String parseCommandArguments (const juce::StringArray& args, Options& options)
    {
        // convert accepts --format and --dry-run, and the other commands accept --extension. Any
        // other dash argument, including --extension for convert, is an unknown option.
        const bool isConvert = options.command == "convert";
        juce::String folderArgument;

        for (int i = 0; i < args.size(); ++i)
        {
            const auto& arg = args[i];

            if (arg == "-h" || arg == "--help")
            {
                options.help = true;
            }
            else if (arg == (isConvert ? "--format" : "--extension"))
            {
                // A non-empty value must follow. Leading dots are trimmed, so --format .flac gives
                // flac and --extension ..ogg gives ogg.
                if (i + 1 >= args.size() || args[i + 1].isEmpty())
                    return arg + " needs a value";

                (isConvert ? options.format : options.extension) = args[++i].trimCharactersAtStart (".");
            }
            else if (isConvert && arg == "--dry-run")
            {
                options.dryRun = true;
            }
            else if (arg.startsWith ("-") && arg.length() > 1)
            {
                // Reached for every dash argument not matched above except a lone "-", which falls
                // through and is taken as the folder name.
                return "unknown option for " + options.command + ": " + arg;
            }
            else if (folderArgument.isNotEmpty())
            {
                // Only the first non-option argument names the folder; a second one is an error
                // rather than being ignored.
                return "more than one folder given: " + arg;
            }
            else
            {
                folderArgument = arg;
            }
        }

        // When help is asked for, the folder and format checks are skipped, so "info --help" works
        // without a folder; an unknown option seen in the loop still fails first.
        if (options.help)
            return {};

        if (folderArgument.isEmpty())
            return "no theme folder given";

        // The format is checked only after all arguments are read, so "--format mp3 --help" still
        // shows help.
        if (isConvert && ! juce::StringArray { "wav", "flac", "ogg" }.contains (options.format))
            return "unknown format: " + options.format + " (wav, flac or ogg)";

        // A path given with a trailing separator still names the folder itself.
        const auto path = juce::File::getCurrentWorkingDirectory().getChildFile (folderArgument).getFullPathName();
        options.folder = juce::File (path.trimCharactersAtEnd (juce::File::getSeparatorString()));

        // For the root folder given as "/", trimming the separator leaves an empty path, so the
        // root is put back.
        if (options.folder.getFullPathName().isEmpty())
            options.folder = juce::File (juce::File::getSeparatorString());

        return {};
    }

    //==============================================================================
    /** Why the factory could not use a folder at all: one line, empty if it looks usable. */
    juce::String describeUnusableFolder (const juce::File& folder)
    {
        // The checks run from the folder's existence down to the version and stop at the first
        // failure, so the line names the most basic problem; only versions 1 to 3 pass.
        if (! folder.exists())
            return "no such folder: " + folder.getFullPathName();

        if (! folder.isDirectory())
            return "not a folder: " + folder.getFullPathName();

        const auto configFile = folder.getChildFile ("config.json");

        if (! configFile.existsAsFile())
            return "not a theme folder (no config.json): " + folder.getFullPathName();

        juce::var config;
        const auto parsed = CheckedJson::parse (configFile.loadFileAsString(), config);

        if (parsed.failed())
            return "config.json is not valid JSON: " + parsed.getErrorMessage();

        if (config.getDynamicObject() == nullptr)
            return "config.json is not a JSON object";

        if (! config.hasProperty (Prop::themeVersion))
            return "config.json has no \"version\"";

        const int version = config.getProperty (Prop::themeVersion, {});

        // The message shows the value as written; for example, a version of 4 reads "config.json
        // has an unknown version: 4".
        if (version < 1 || version > 3)
            return "config.json has an unknown version: " + config.getProperty (Prop::themeVersion, {}).toString();

        return {};
    }

    /** A theme loaded through the factory, with the lines it logged while loading. */
    struct LoadedTheme
    {
        // source is null when the factory refused the configuration; log holds only the lines
        // logged while the factory ran.
        juce::String name;
        juce::File folder;
        std::unique_ptr<ThemeSource> source;
        juce::StringArray log;
    };

    /** Loads the folder as the backend would: name = folder name, library = its parent. */
    LoadedTheme loadTheme (const juce::File& folder, const juce::String& extension, CollectingLogger& logger)
    {
        // Every setting but the extension keeps its default.
        AudioSettings settings;
        settings.audioExtension = extension;

        LoadedTheme theme;
        theme.name = folder.getFileName();
        theme.folder = folder;
        theme.source = ThemeSource::createThemeSource (theme.name, folder.getChildFile ("config.json"), settings);
        // Taken straight after the factory returns, so later logging, such as the conversion's, is
        // not mixed into the loading messages.
        theme.log = logger.takeLines();
        return theme;
    }

    // Any source that is neither a ThemeSourceV3 nor a ThemeSourceV2 counts as version 1.
    int getVersion (const ThemeSource& source)
    {
        if (dynamic_cast<const ThemeSourceV3*> (&source) != nullptr) return 3;
        if (dynamic_cast<const ThemeSourceV2*> (&source) != nullptr) return 2;
        return 1;
    }

    juce::String getMultistemName (const ThemeSource& source)
    {
        // Gives the configuration's "multistem" value, or "unknown" when it has none.
        return source.config.getProperty ("multistem", "unknown").toString();
    }

    /** Version 3: the multistem file's channel pairs; otherwise the stem files, transition stems included. */
    int getNumStems (const ThemeSource& source)
    {
        // A source of neither kind reports 0 stems.
        if (auto* v3 = dynamic_cast<const ThemeSourceV3*> (&source))
            return v3->getNumStems();

        if (auto* stemSource = dynamic_cast<const StemFileThemeSource*> (&source))
            return stemSource->stems.size();

        return 0;
    }

    /** One audio file of a loaded theme: a stem file, or the multistem file of version 3. */
    struct StemFile
    {
        // getStemFiles sets the label, numbering stems in stem order from 0.
        juce::String label;       // how the tool names it: "stem 2", "multistem", "transition"
        juce::String configName;  // the name the configuration gives, if any
        juce::File file;
        // Null when the file could not be opened; describeFile, checkStemFile and
        // describeUnconvertible each test it before use.
        juce::AudioFormatReader* reader = nullptr;
    };

    // For version 3 this gives one entry for the multistem file, or none when its source was not
    // created. For stem-file sources, the first stems, as many as the configuration's files array
    // lists, are numbered and the rest are labelled transition: two names and three stems give
    // stem 0, stem 1 and transition. Configuration names are kept only outside version 1.
    juce::Array<StemFile> getStemFiles (const LoadedTheme& theme)
    {
        juce::Array<StemFile> files;

        if (auto* v3 = dynamic_cast<ThemeSourceV3*> (theme.source.get()))
        {
            if (v3->multistemSource != nullptr)
                files.add ({ "multistem", getMultistemName (*v3), theme.folder.getChildFile (getMultistemName (*v3)),
                             v3->multistemSource->getReader() });
        }
        else if (auto* stemSource = dynamic_cast<StemFileThemeSource*> (theme.source.get()))
        {
            const auto* names = stemSource->config.getProperty (Prop::themeFiles, {}).getArray();
            const int numNumbered = names != nullptr ? names->size() : 0;
            const bool isV1 = getVersion (*stemSource) == 1;

            for (int i = 0; i < stemSource->stems.size(); ++i)
            {
                auto* stem = stemSource->stems.getUnchecked (i);
                const bool numbered = i < numNumbered;
                // The file comes from the stem itself, while configName comes from the
                // configuration; describeFile shows both when they differ.
                files.add ({ numbered ? "stem " + juce::String (i) : "transition",
                             numbered && ! isV1 ? names->getReference (i).toString() : juce::String(),
                             juce::File (stem->getFileName()), stem->getReader() });
            }
        }

        return files;
    }

    juce::String samplesAndSeconds (juce::int64 samples)
    {
        // At 48000 Hz, 72000 samples print as "72000 samples (1.500 s)", with three decimals.
        return juce::String (samples) + " samples (" + juce::String ((double) samples / processingSampleRate, 3) + " s)";
    }

    juce::String describeFile (const StemFile& stem)
    {
        auto text = stem.file.getFileName();

        // Shows the configured name first when the file found under it is named otherwise, e.g.
        // "01 (found as 01.ogg)".
        if (stem.configName.isNotEmpty() && stem.configName != text)
            text = stem.configName + " (found as " + text + ")";

        if (stem.reader == nullptr)
            return text + ": cannot be opened";

        return text + ": " + juce::String ((int) stem.reader->numChannels) + " channels, "
             + juce::String (stem.reader->sampleRate, 0) + " Hz, " + samplesAndSeconds (stem.reader->lengthInSamples);
    }

    //==============================================================================
    void printStems (const LoadedTheme& theme)
    {
        const auto files = getStemFiles (theme);

        // For version 3, stems are the multistem file's channel pairs: 5 channels give stems 0 and
        // 1 on channels 0 to 3 and leave channel 4 unused. A multistem source that was not created
        // counts as 0 channels.
        if (auto* v3 = dynamic_cast<ThemeSourceV3*> (theme.source.get()))
        {
            printOut ("Multistem: " + (files.isEmpty() ? getMultistemName (*v3) + ": not loaded"
                                                        : describeFile (files.getFirst())));

            const int numChannels = v3->multistemSource != nullptr ? v3->multistemSource->numChannels : 0;
            printOut ("Stems: " + juce::String (numChannels / 2) + " (channel pairs of the multistem file)");

            for (int k = 0; k < numChannels / 2; ++k)
                printOut ("  stem " + juce::String (k) + ": channels " + juce::String (2 * k) + ", " + juce::String (2 * k + 1));

            if (numChannels % 2 != 0)
                printOut ("  channel " + juce::String (numChannels - 1) + ": unused (no pair)");

            return;
        }

        printOut ("Stems: " + juce::String (files.size()));

        for (const auto& stem : files)
            printOut ("  " + stem.label + ": " + describeFile (stem));
    }

    void printLengths (const ThemeSource& source)
    {
        // Version 1 has no section lengths to show.
        if (getVersion (source) == 1)
        {
            printOut ("Loop: each stem loops its whole file");
            return;
        }

        const auto& p = source.properties;
        printOut ("Clean start: " + samplesAndSeconds (p.loopStart));
        printOut ("Loop: " + samplesAndSeconds (p.loopLength));
        printOut ("Ending: " + samplesAndSeconds (p.loopEnding) + (p.loopEndingEnabled ? ", enabled" : ", not enabled"));
        // Total is the length a stem file must at least have, the same sum that checkStemFile
        // compares against.
        printOut ("Total: " + samplesAndSeconds (p.loopStart + p.loopLength + p.loopEnding));
    }

    void printPatterns (const ThemeSource& source)
    {
        printOut ("Patterns:");
        bool any = false;

        for (int i = 0; i < ThemeMixVolumes::numPatterns; ++i)
        {
            const auto& stems = source.mixVolumes.patternStems[(size_t) i];

            if (stems.empty())
                continue;

            // The set orders the pattern's stems and drops repeats, so 2, 0, 2 prints as "0, 2";
            // patterns with no stems are skipped.
            const std::set<int> sorted (stems.begin(), stems.end());
            juce::StringArray list;

            for (int stem : sorted)
                list.add (juce::String (stem));

            printOut ("  " + ThemeMixVolumes::getInflection (i) + ": " + list.joinIntoString (", "));
            any = true;
        }

        if (! any)
            printOut ("  (none)");
    }

    // Exits 0 whenever the factory accepts the configuration, even if the theme did not load
    // completely; the Loaded line reports which.
    int runInfo (const Options& options, CollectingLogger& logger)
    {
        if (const auto problem = describeUnusableFolder (options.folder); problem.isNotEmpty())
        {
            printError (juce::String (toolName) + ": " + problem);
            return exitProblem;
        }

        const auto theme = loadTheme (options.folder, options.extension, logger);

        if (theme.source == nullptr)
        {
            printError (juce::String (toolName) + ": the theme's configuration cannot be used: " + options.folder.getFullPathName());
            return exitProblem;
        }

        const auto& source = *theme.source;
        printOut ("Theme: " + theme.name);
        printOut ("Folder: " + theme.folder.getFullPathName());
        printOut ("Version: " + juce::String (getVersion (source)));
        printOut (juce::String ("Loaded: ") + (source.initialised ? "yes" : "no"));
        printStems (theme);
        printLengths (source);
        printPatterns (source);

        // Loader lines go to standard output here, indented, whereas check sends them to standard
        // error.
        printOut ("Loading messages:" + juce::String (theme.log.isEmpty() ? " none" : ""));

        for (const auto& line : theme.log)
            printOut ("  " + line);

        return exitOk;
    }

    //==============================================================================
    /** What is wrong with a loaded theme: problems fail the check, warnings do not. */
    struct CheckResult
    {
        juce::StringArray problems;
        juce::StringArray warnings;
    };

    // An unopened file yields one problem and nothing more, since every later check needs its
    // reader. The sample-rate test and the length test are independent, so one file can report
    // both.
    void checkStemFile (const StemFile& stem, const ThemeSource& source, CheckResult& result)
    {
        const auto name = stem.label + " (" + stem.file.getFileName() + ")";

        if (stem.reader == nullptr)
        {
            result.problems.add (name + " cannot be opened");
            return;
        }

        if (stem.reader->sampleRate != processingSampleRate)
            result.problems.add (name + " is at " + juce::String (stem.reader->sampleRate, 0)
                                 + " Hz; stems play unresampled at 48000 Hz");

        // Version-1 stems loop their whole file, so there are no section lengths to measure
        // against.
        if (getVersion (source) == 1)
            return;

        // The take must hold all three sections; the conversion pads the multistem file by up
        // to 1023 frames, so only more than that is worth a warning.
        const auto& p = source.properties;
        const auto expected = p.loopStart + p.loopLength + p.loopEnding;
        const auto length = stem.reader->lengthInSamples;

        // With a clean start of 1000, a loop of 8000 and an ending of 1000, expected is 10000:
        // 9999 samples is a problem, 10000 to 11023 pass silently, and 11024 or more is a warning.
        if (length < expected)
            result.problems.add (name + " has " + juce::String (length) + " samples, fewer than clean start + loop + ending = "
                                 + juce::String (expected));
        else if (length >= expected + 1024)
            result.warnings.add (name + " has " + juce::String (length) + " samples, more than clean start + loop + ending = "
                                 + juce::String (expected));
    }

    // Collects everything rather than stopping at the first problem, so one run lists all of them:
    // an incomplete load is one problem, and the stem checks still follow.
    CheckResult checkTheme (const LoadedTheme& theme)
    {
        CheckResult result;
        const auto& source = *theme.source;

        if (! source.initialised)
            result.problems.add ("the theme does not load completely");

        if (auto* v3 = dynamic_cast<const ThemeSourceV3*> (&source))
        {
            // The loader says nothing when the multistem file is missing.
            const auto name = getMultistemName (*v3);

            // A missing or empty name, or no such file, is a problem. The channel count is tested
            // only when the file exists and its reader opened; otherwise checkStemFile reports it
            // as unopened.
            if (name.isEmpty() || ! theme.folder.getChildFile (name).existsAsFile())
                result.problems.add ("multistem file is missing: \"" + name + "\"");
            else if (v3->multistemSource != nullptr && v3->multistemSource->getReader() != nullptr
                     && v3->multistemSource->numChannels < 2)
                result.problems.add ("the multistem file has fewer than 2 channels: no stem");
        }

        for (const auto& stem : getStemFiles (theme))
            checkStemFile (stem, source, result);

        // A stem whose pattern mask is 0 belongs to no pattern; that is a warning, not a problem.
        const auto& masks = source.mixVolumes.stemMasks;

        for (size_t i = 0; i < masks.size(); ++i)
            if (masks[i] == 0)
                result.warnings.add ("stem " + juce::String ((int) i) + " is in no pattern: it is always silent");

        return result;
    }

    // Everything but the final ok line goes to standard error, in the order loader lines,
    // warnings, problems; the ok line appears on standard output only when no problem was found.
    int runCheck (const Options& options, CollectingLogger& logger)
    {
        if (const auto problem = describeUnusableFolder (options.folder); problem.isNotEmpty())
        {
            printError (problem);
            return exitProblem;
        }

        const auto theme = loadTheme (options.folder, options.extension, logger);

        if (theme.source == nullptr)
        {
            printError ("the theme's configuration cannot be used: " + options.folder.getFullPathName());
            return exitProblem;
        }

        // The loader's own lines say why a theme did not load or which stem is off.
        for (const auto& line : theme.log)
            printError (line);

        const auto result = checkTheme (theme);

        for (const auto& warning : result.warnings)
            printError ("warning: " + warning);

        for (const auto& problem : result.problems)
            printError (problem);

        if (! result.problems.isEmpty())
            return exitProblem;

        printOut (theme.name + ": ok (version " + juce::String (getVersion (*theme.source)) + ", "
                  + juce::String (getNumStems (*theme.source)) + " stems)");
        return exitOk;
    }

    //==============================================================================
    /** A file name in the folder for the multistem file that no existing file has. */
    juce::File chooseMultistemFile (const juce::File& folder, const juce::String& extension)
    {
        // Counts up from 1 past taken names: with multistem.wav and multistem-1.wav present, wav
        // gives multistem-2.wav. Any existing entry, file or folder, counts as taken.
        auto file = folder.getChildFile ("multistem." + extension);

        for (int n = 1; file.exists(); ++n)
            file = folder.getChildFile ("multistem-" + juce::String (n) + "." + extension);

        return file;
    }

    /** The writer quality option index for each format: lossless formats at their default,
        Ogg Vorbis high, since the stems may already be lossy. */
    int getQualityOptionIndex (const juce::String& format)
    {
        // These indices go both to the writability probe and to convertToV3, so the probe tests
        // the same settings the conversion writes with.
        if (format == "flac") return 5;
        if (format == "ogg")  return 8;
        return 0;
    }

    /** Whether the format can write a 48000 Hz, 24-bit file of that many channels. */
    bool canWriteChannels (const juce::String& format, int numChannels)
    {
        // Probes by creating a writer over a memory stream, so no file is touched. A format the
        // manager does not know, or one that refuses the channel count, gives false.
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        auto* audioFormat = formats.findFormatForFileExtension (format);

        if (audioFormat == nullptr)
            return false;

        auto stream = std::make_unique<juce::MemoryOutputStream>();
        std::unique_ptr<juce::AudioFormatWriter> writer (audioFormat->createWriterFor (stream.get(), processingSampleRate,
                                                                                      (unsigned int) numChannels, 24, {},
                                                                                      getQualityOptionIndex (format)));
        // On failure the stream is still owned here and freed on return. On success it is handed
        // to the writer, which frees it when destroyed at the end of this function.
        if (writer == nullptr)
            return false;

        stream.release();   // the writer owns it now
        return true;
    }

    /** Why a loaded theme cannot be converted: one line, empty when it can. */
    juce::String describeUnconvertible (const LoadedTheme& theme, const Options& options)
    {
        // Reasons are tried in order: version 1, an incomplete load, an unopened stem file, then
        // whether the format can hold the channels.
        if (getVersion (*theme.source) == 1)
            return "cannot convert a version-1 theme automatically";

        if (! theme.source->initialised)
            return "the theme does not load completely; run 'quilvarn-theme check' to see why";

        for (const auto& stem : getStemFiles (theme))
            if (stem.reader == nullptr)
                return stem.label + " (" + stem.file.getFileName() + ") cannot be opened: it would be lost";

        const auto& masks = theme.source->mixVolumes.stemMasks;
        // Each distinct pattern mask becomes one channel pair: masks 3, 3, 5 and 0 are three
        // distinct values, so 6 channels are probed.
        const int numChannels = 2 * (int) std::set<int> (masks.begin(), masks.end()).size();

        if (! canWriteChannels (options.format, numChannels))
            return options.format + " cannot hold " + juce::String (numChannels) + " channels; try --format wav";

        return {};
    }

    // Checks run in order: folder, configuration, version, then convertibility. Any failure
    // returns before convertToV3 is reached.
    int runConvert (const Options& options, CollectingLogger& logger)
    {
        if (const auto problem = describeUnusableFolder (options.folder); problem.isNotEmpty())
        {
            printError (juce::String (toolName) + ": " + problem);
            return exitProblem;
        }

        auto theme = loadTheme (options.folder, options.extension, logger);

        if (theme.source == nullptr)
        {
            printError (juce::String (toolName) + ": the theme's configuration cannot be used: " + options.folder.getFullPathName());
            return exitProblem;
        }

        // A version-3 theme ends here as success, before any of the convertibility checks run.
        if (getVersion (*theme.source) == 3)
        {
            printOut (theme.name + " is already version 3: nothing to do");
            return exitOk;
        }

        if (const auto reason = describeUnconvertible (theme, options); reason.isNotEmpty())
        {
            printError (juce::String (toolName) + ": " + theme.name + ": " + reason);
            return exitProblem;
        }

        // The name is chosen even for a dry run, so the message can say which file would be
        // written.
        const auto outputFile = chooseMultistemFile (options.folder, options.format);
        const auto result = theme.source->convertToV3 (outputFile, getQualityOptionIndex (options.format),
                                                       options.format, options.dryRun);

        // Lines the conversion logged are shown on standard output before the result, whether or
        // not it failed.
        for (const auto& line : logger.takeLines())
            printOut (line);

        if (result.failed())
        {
            printError (juce::String (toolName) + ": " + theme.name + ": conversion failed: " + result.getErrorMessage());
            return exitProblem;
        }

        if (options.dryRun)
            printOut ("Dry run: would write " + outputFile.getFileName() + " and a version-3 config.json; nothing changed");
        else
            printOut ("Converted " + theme.name + " to version 3: wrote " + outputFile.getFileName() + " and config.json");

        return exitOk;
    }

    //==============================================================================
    int runCommand (const juce::String& command, const juce::StringArray& args)
    {
        // Each entry ties a command name to its help text and the function that runs it.
        struct Command { const char* name; const char* help; int (*run) (const Options&, CollectingLogger&); };

        static const Command commands[] = {
            { "info",    infoHelp,    runInfo },
            { "check",   checkHelp,   runCheck },
            { "convert", convertHelp, runConvert },
        };

        for (const auto& entry : commands)
        {
            // Options and the logger exist only for the command that matched; an unknown name
            // falls through to the usage error below.
            if (command != entry.name)
                continue;

            Options options;
            options.command = command;

            if (const auto error = parseCommandArguments (args, options); error.isNotEmpty())
                return usageError (error);

            // Help returns before the logger is created, so nothing is installed as JUCE's logger
            // for a help request.
            if (options.help)
            {
                std::cout << entry.help;
                return exitOk;
            }

            // Lives until the command returns, so all loading and conversion output is collected;
            // its destructor uninstalls it.
            CollectingLogger logger;
            return entry.run (options, logger);
        }

        return usageError ("unknown command: " + command);
    }
}

// Arguments arrive as UTF-8 bytes; the first names the command, and runCommand gets the rest.
int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (args.isEmpty())
        return usageError ("no command given");

    const auto command = args[0];
    args.remove (0);

    // Only -h or --help as the first argument shows the main help; after a command name they show
    // that command's help instead.
    if (command == "-h" || command == "--help")
    {
        std::cout << mainHelp;
        return exitOk;
    }

    return runCommand (command, args);
}
