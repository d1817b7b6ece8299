#include "FuzzSupport.h"
#include "CliExecutor.h"
#include "common/CheckedJson.h"

#include "FakeDeviceType.h"
#include "ThemeFixtures.h"

#include <cstdlib>

using namespace QVAudioEngineV4;

namespace qvfuzz
{

namespace
{
    /** Swallows every log line: the engine logs a lot, and writing it would slow the fuzzer. */
    class NullLogger : public juce::Logger
    {
        void logMessage (const juce::String&) override {}
    };

    void removeScratch()
    {
        // Registered with atexit in initialise. It deletes the whole tree, including the library
        // and the work folder.
        scratchFolder().deleteRecursively();
    }

    void writeLibrary (const juce::File& library)
    {
        // Start 4000 + loop 6000 + ending 2000 = 12000, which matches the length of every stem
        // written here.
        constexpr int frames = 12000;
        qvtest::writeOneStemTheme (library.getChildFile ("One"), frames, 4000, 6000, 2000);
        // Two stems: the pattern AAA plays stem 0 and CAA plays stem 1.
        qvtest::writeMultistemTheme (library.getChildFile ("Two"), 2, frames, 4000, 6000, 2000,
                                     R"({"AAA": [0], "CAA": [1]})");

        const auto stems = library.getChildFile ("Stems");
        qvtest::writeStemWav (stems.getChildFile ("a.wav"), 0, frames);
        qvtest::writeStemWav (stems.getChildFile ("b.wav"), 1, frames);
        qvtest::writeThemeConfig (stems, qvtest::parseJSON (
            R"({"version": 2, "files": ["a.wav", "b.wav"],
                "Loop": {"clean_start_length": 4000, "loop_length": 6000, "ending_length": 2000}})"));

        const auto old = library.getChildFile ("Old");
        qvtest::writeStemWav (old.getChildFile ("01.wav"), 0, frames);
        qvtest::writeStemWav (old.getChildFile ("02.wav"), 1, frames);
        // A version-1 config that lists its files without extensions.
        qvtest::writeThemeConfig (old, qvtest::parseJSON (R"({"version": 1, "files": ["01", "02"]})"));
    }

    // Snapshot taken by engine() once audioExtension is set; resetEngine restores it after each
    // input.
    AudioSettings defaultSettings;
}

void initialise()
{
    static bool done = false;

    // Calls after the first return here, so engine() can call initialise whether or not it already
    // ran.
    if (done)
        return;

    done = true;

    // Never deleted: shutting JUCE down from a static destructor would run after the
    // framework's own statics are gone.
    static auto* const juceInitialiser = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juceInitialiser);

    static NullLogger nullLogger;
    juce::Logger::setCurrentLogger (&nullLogger);

    // No device server is started for the engine's device scan.
    setenv ("JACK_NO_START_SERVER", "1", 1);
    // With autostart off and this server name, the JACK device scan starts nothing.
    setenv ("JACK_DEFAULT_SERVER", "quilvarn-fuzz-no-server", 1);

    scratchFolder().createDirectory();
    workFolder().createDirectory();
    // The work folder is created after its parent, and the current directory is set last so
    // relative paths in commands land inside the scratch tree.
    workFolder().setAsCurrentWorkingDirectory();
    std::atexit (removeScratch);
}

const juce::File& scratchFolder()
{
    // The random Uuid gives each fuzzing process its own folder.
    static const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                         .getChildFile ("quilvarn-fuzz-" + juce::Uuid().toString());
    return folder;
}

const juce::File& workFolder()
{
    static const juce::File folder = scratchFolder().getChildFile ("work");
    return folder;
}

const juce::File& libraryFolder()
{
    // Writes the library on the first call only; later calls return the same folder.
    static const juce::File folder = [] {
        auto library = scratchFolder().getChildFile ("library");
        writeLibrary (library);
        return library;
    }();
    return folder;
}

QVAudioEngine& engine()
{
    // Made once and never deleted: the engine lives as long as the fuzzing process.
    static QVAudioEngine* const instance = [] {
        initialise();

        auto* e = new QVAudioEngine();
        auto& dm = e->deviceManager;
        dm.closeAudioDevice();
        dm.addAudioDeviceType (std::make_unique<qvtest::FakeDeviceType>());

        // The other types are collected first, because removing them while looping over
        // getAvailableDeviceTypes would change the list being walked.
        juce::Array<juce::AudioIODeviceType*> others;

        for (auto* type : dm.getAvailableDeviceTypes())
            if (type->getTypeName() != "Fake")
                others.add (type);

        for (auto* type : others)
            dm.removeAudioDeviceType (type);

        dm.setCurrentAudioDeviceType ("Fake", true);
        e->prepareForCurrentDevice();

        // Keeps settings writes inside the scratch tree.
        e->settingsFile = scratchFolder().getChildFile ("settings").getChildFile ("AE-Settings.json");
        e->libraryPath = libraryFolder();
        e->audioSettings.audioExtension = "wav";
        defaultSettings = e->audioSettings;
        return e;
    }();

    return *instance;
}

void resetEngine()
{
    auto& e = engine();
    e.cancelRenders (10000);
    e.stopAudition();
    e.stopPlayback();
    e.unloadAudition();
    // Loading an empty object clears the timeline.
    e.timeline->loadFromJSON (juce::var (new juce::DynamicObject()), &e);
    e.cueDelay = 0;
    e.libraryPath = libraryFolder();
    e.audioSettings = defaultSettings;

    // On every 256th input (the 256th, the 512th and so on), files that commands left in the work
    // folder are deleted.
    static int inputs = 0;

    if (++inputs % 256 == 0)
        for (const auto& child : workFolder().findChildFiles (juce::File::findFilesAndDirectories, false))
            child.deleteRecursively();
}

bool leavesScratch (const juce::var& value)
{
    if (value.isString())
    {
        const auto text = value.toString().trimStart();
        // After leading spaces are trimmed, this rejects absolute paths, home paths, any "..", and
        // backslashes. For example, " /etc" is rejected. Property names in objects are checked as
        // well as values.
        return text.startsWithChar ('/') || text.startsWithChar ('~') || text.contains ("..")
            || text.containsChar ('\\');
    }

    if (auto* array = value.getArray())
    {
        for (const auto& element : *array)
            if (leavesScratch (element))
                return true;

        return false;
    }

    if (auto* object = value.getDynamicObject())
    {
        for (const auto& property : object->getProperties())
            if (leavesScratch (property.name.toString()) || leavesScratch (property.value))
                return true;
    }

    return false;
}

bool waitsTooLong (const juce::var& value)
{
    // Only a top-level setCueDelay above 100 is rejected.
    return value.hasProperty ("setCueDelay") && (int) value["setCueDelay"] > 100;
}

//==============================================================================
DiscardingTransport::DiscardingTransport (QVAudioEngine* e)
    : CommunicationInterface (e)
{
    // Paired with detachFromEngine in the destructor.
    attachToEngine();
}

DiscardingTransport::~DiscardingTransport()
{
    detachFromEngine();
}

void DiscardingTransport::sendReturnMessage (juce::var message)
{
    // Serialises each reply so that path runs, then drops the text.
    juce::ignoreUnused (toWireText (message));
}

DiscardingTransport& transport()
{
    static DiscardingTransport* const instance = new DiscardingTransport (&engine());
    return *instance;
}

juce::var parseInput (const uint8_t* data, size_t size)
{
    bool valid = false;
    const auto text = CommunicationInterface::decodeMessage (reinterpret_cast<const char*> (data), size, &valid);
    juce::var value;

    // Any input that fails to decode or parse becomes a void var, which runCommand ignores.
    if (! valid || CheckedJson::parse (text, value).failed())
        return {};

    return value;
}

int runCommand (const char* name, const uint8_t* data, size_t size)
{
    auto& t = transport();
    auto request = parseInput (data, size);

    if (auto* object = request.getDynamicObject())
    {
        // Sets the command parameter to name, replacing any value the input carried.
        object->setProperty (CliExecutor::paramCommand, name);

        if (leavesScratch (request) || waitsTooLong (request))
            return 0;

        t.executor->executeCommand (request);
        // Runs only after an executed command, so the next input starts from the default state.
        resetEngine();
    }

    return 0;
}

} // namespace qvfuzz
