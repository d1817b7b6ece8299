/*
 * Reads the command line and picks one of three modes: a render of the timeline into a file that
 * then quits with an exit status, a TCP server, or commands read from standard input. initialise
 * parses the options, opens the optional log file and creates the engine before branching; only
 * the server and stdin paths apply the settings and load the project there, because render mode
 * does both itself once its console is watching for cancel keys. In render mode the render pool
 * thread reports into a RenderWatcher under its mutex, while the message thread polls it every 25
 * ms and draws progress through RenderConsole. shutdown takes the transports down before
 * cancelling renders and deleting the logger.
 */
#include "QuilvarnServerApp.h"
#include "StdinConnection.h"
#include "QVConnection.h"
#include "RenderConsole.h"
#include "common/CheckedJson.h"

#include <mutex>

namespace
{
    /** How often the render wait looks at the keyboard, the signals and the job: often enough
        that cancelling feels immediate. */
    constexpr int renderPollIntervalMs = 25;

    /** Hears the end of the command-line render, and its progress for the console. */
    class RenderWatcher : public QVAudioEngineV4::RenderJob::Listener
    {
    public:
        // Only totalSeconds is set here; fraction and elapsedSeconds keep the Progress defaults
        // until the first report.
        explicit RenderWatcher (double totalSeconds) { latest.totalSeconds = totalSeconds; }

        // Render pool thread.
        void renderProgress (float percent) override
        {
            const std::lock_guard<std::mutex> lg (lock);
            // The job reports 0 to 100; the console wants 0 to 1, so 37.5 becomes 0.375.
            latest.fraction = percent / 100.0;
            latest.elapsedSeconds = secondsSinceStart();
        }

        // Render pool thread.
        void renderFinished (bool success) override
        {
            {
                const std::lock_guard<std::mutex> lg (lock);
                // Written under the lock before ended is signalled, so the waiting thread that
                // wakes on ended reads the final result.
                complete = success;

                // On failure or cancel the fraction stays at the last report, so the final line
                // shows how far the render got.
                if (success)
                    latest.fraction = 1.0;

                latest.elapsedSeconds = secondsSinceStart();
            }

            // Signalled after the lock is released, so the woken thread can take the lock at once.
            ended.signal();
        }

        /** Times the render from now on: call it once the job is queued, so that loading the
            project does not count. Any thread. */
        void startClock()
        {
            const std::lock_guard<std::mutex> lg (lock);
            startMs = juce::Time::getMillisecondCounterHiRes();
        }

        /** The last report: how much was written, and when. Any thread. */
        RenderConsole::Progress getProgress()
        {
            const std::lock_guard<std::mutex> lg (lock);
            return latest;
        }

        bool isComplete()
        {
            const std::lock_guard<std::mutex> lg (lock);
            return complete;
        }

        // Manual reset: once signalled it stays signalled, so every later wait returns true and
        // the poll loop ends without a reset.
        juce::WaitableEvent ended { true };

    private:
        // Under lock.
        double secondsSinceStart() const { return (juce::Time::getMillisecondCounterHiRes() - startMs) * 0.001; }

        // Until startClock runs, elapsed time counts from construction.
        double startMs = juce::Time::getMillisecondCounterHiRes();
        std::mutex lock;
        RenderConsole::Progress latest;
        bool complete = false;
    };
}


// The option table is filled here, so it is in place before initialise parses the command line.
QuilvarnServerApp::QuilvarnServerApp()
{
    addProgramOptions (parser);
}

QuilvarnServerApp::~QuilvarnServerApp() = default;

juce::String QuilvarnServerApp::getBuildInfo()
{
    // __DATE__ and __TIME__ give the moment this file was compiled.
    return juce::String ("Build date: ") + __DATE__ + " at " + __TIME__;
}

void QuilvarnServerApp::addProgramOptions (OptionsParser& p)
{
    p.title = "Quilvarn Audio Backend App";
    p.buildInfo = getBuildInfo();

    struct Row
    {
        const char* name;
        const char* shortName;
        OptionsParser::OptionType type;
        juce::var defaultValue;
        const char* description;
    };

    const Row rows[] = {
        { "help",     "h", OptionsParser::BoolType,   {},          "Display this help text and exit" },
        { "logfile",  "l", OptionsParser::FileType,   {},          "Set a logfile to enable logging" },
        { "settings", "s", OptionsParser::FileType,   {},          "Read from this file instead of default one" },
        { "port",     "p", OptionsParser::IntType,    12987,       "Set a port to communicate via TCP" },
        { "address",  "n", OptionsParser::StringType, "127.0.0.1", "Set an IP adress to listen on. Only with -p" },
        { "stay",     "",  OptionsParser::BoolType,   {},          "Causes the backend not to quit after the last connection was closed" },
        { "render",   "o", OptionsParser::FileType,   {},          "Render the given project file into that file" },
        { "force",    "f", OptionsParser::BoolType,   {},          "Overwrite existing render file" },
        { "project",  "",  OptionsParser::FileType,   {},          "Load that project file into timeline" },
    };

    for (const auto& row : rows)
    {
        auto* option = p.addOption (row.name, row.shortName, row.type);
        option->longName = row.name;
        option->description = row.description;
        option->value = row.defaultValue;
    }
}

void QuilvarnServerApp::initialise (const juce::String& commandLine)
{
    if (! parser.parse (commandLine))
    {
        // A command line that does not parse prints the parser's errors and exits with -1 before
        // anything else is created.
        StdinConnection::writeLine (stdout, parser.errors);
        setApplicationReturnValue (-1);
        quit();
        return;
    }

    if (parser.isOptSet ("help"))
    {
        StdinConnection::writeLine (stdout, parser.getHelpText());
        setApplicationReturnValue (-1);
        quit();
        return;
    }

    if (parser.isOptSet ("logfile"))
    {
        // setCurrentLogger does not take ownership; shutdown detaches and deletes this logger.
        juce::Logger::setCurrentLogger (new juce::FileLogger (parser.getOptFile ("logfile"), "Started QuilvarnCLI"));
        juce::Logger::writeToLog (juce::String ("Build from: ") + __DATE__ + " / " + __TIME__);
    }

    auto settings = parser.isOptSet ("settings") ? parser.getOptFile ("settings")
                                                 : QVAudioEngineV4::QVAudioEngine::getDefaultAudioSettingsFile();

    // The engine exists before the branch, but render mode applies the settings itself, after its
    // console is set up.
    engine = std::make_unique<QVAudioEngineV4::QVAudioEngine>();

    if (parser.isOptSet ("render"))
    {
        // runRenderMode returns only once the render has ended or been refused; quit is requested
        // afterwards.
        setApplicationReturnValue (runRenderMode (settings));
        quit();
        return;
    }

    // The settings come before the project: they name the theme library its themes load from.
    engine->initialiseWithSettings (settings);

    if (parser.isOptSet ("project"))
        loadProject (parser.getOptFile ("project"));

    // The server path returns without creating a stdin connection; a failed start has already
    // deleted the server and the engine.
    if (parser.isOptSet ("port"))
    {
        if (! startServer())
        {
            setApplicationReturnValue (-1);
            quit();
        }

        return;
    }

    stdinConnection = std::make_unique<StdinConnection> (engine.get());
    stdinConnection->startThread();
    stdinConnection->setReady();
}

bool QuilvarnServerApp::startServer()
{
    const auto port = parser.getOptInt ("port");
    const auto address = parser.getOptString ("address");

    // Commands of TCP clients run on the message thread, so none runs before start-up has
    // finished; the idle check starts now.
    server = std::make_unique<QVConnectionServer> (engine.get(), parser.isOptSet ("stay"));

    if (! server->beginWaitingForSocket (port, address))
    {
        juce::Logger::writeToLog ("Cannot listen on port " + juce::String (port) + " with address " + address);
        // The server goes before the engine because it keeps a pointer to the engine.
        server.reset();
        engine.reset();
        return false;
    }

    juce::Logger::writeToLog ("Start listening for " + address + " on port " + juce::String (port));

    if (! QVConnectionServer::isLoopbackAddress (address))
        juce::Logger::writeToLog ("Warning: listening on " + (address.isEmpty() ? juce::String ("all interfaces") : address)
                                  + ", not on a loopback address: every client that reaches it can render to and"
                                    " read from any path this backend can reach");

    return true;
}

void QuilvarnServerApp::loadProject (const juce::File& projectFile)
{
    if (! projectFile.existsAsFile())
    {
        juce::Logger::writeToLog ("Project file doesn't exist: " + projectFile.getFullPathName());
        return;
    }

    juce::Logger::writeToLog ("Opening project file: " + projectFile.getFullPathName());
    const auto project = QVAudioEngineV4::CheckedJson::parse (projectFile);

    // A void result from the checked parse is taken to mean the file is not JSON; the project is
    // left unloaded.
    if (project.isVoid())
    {
        juce::Logger::writeToLog ("Project file is not JSON");
        return;
    }

    // Whatever loadFromJSON returns is logged as JSON laid out over several lines (allOnOneLine is
    // false).
    juce::Logger::writeToLog (juce::JSON::toString (engine->timeline->loadFromJSON (project, engine.get()), false));
}

int QuilvarnServerApp::runRenderMode (const juce::File& settingsFile)
{
    // Created first, so a cancel key or signal arriving while settings and project load already
    // counts; without a file logger it also routes log lines above the progress line.
    RenderConsole console;

    engine->initialiseWithSettings (settingsFile);

    if (parser.isOptSet ("project"))
        loadProject (parser.getOptFile ("project"));

    const auto outputFile = parser.getOptFile ("render");

    // An existing output file without --force returns -1 before any render starts.
    if (outputFile.existsAsFile() && ! parser.isOptSet ("force"))
    {
        juce::Logger::writeToLog ("File already exists: " + outputFile.getFullPathName());
        juce::Logger::writeToLog ("Use --force or -f to overwrite");
        return -1;
    }

    juce::Logger::writeToLog ("Start to render file: " + outputFile.getFullPathName());
    juce::Logger::writeToLog ("Press <esc> or Ctrl+c to cancel...");

    // A cancel seen before the render starts skips renderAndWait and makes the exit status 1.
    const bool complete = ! console.cancelRequested() && renderAndWait (outputFile, console);

    juce::Logger::writeToLog ("Finished rendering");
    return complete ? 0 : 1;
}

bool QuilvarnServerApp::renderAndWait (const juce::File& outputFile, RenderConsole& console)
{
    // The timeline length in samples divided by the processing rate; a length of 441000 at a rate
    // of 44100 gives 10 seconds.
    RenderWatcher watcher ((double) engine->timeline->timelineLength / QVAudioEngineV4::processingSampleRate);
    const auto result = engine->render (outputFile, true, &watcher);

    if (result != 0)
    {
        // -3 means the format is not supported; every other nonzero result is reported as a file
        // that cannot be opened.
        juce::Logger::writeToLog (result == -3 ? "Audio format not supported" : "Cannot open file for writing");
        return false;
    }

    watcher.startClock();
    bool cancelling = false;

    // wait returns false when the interval runs out, so the loop polls every 25 ms until
    // renderFinished signals.
    while (! watcher.ended.wait (renderPollIntervalMs))
    {
        // cancelling makes cancelRenders run once; the loop keeps waiting for the job to report
        // its end.
        if (! cancelling && console.cancelRequested())
        {
            cancelling = true;
            engine->cancelRenders (500);
        }

        console.showProgress (watcher.getProgress());
    }

    // The job still logs its times before the pool lets it go.
    while (engine->renderPool.getNumJobs() > 0)
        juce::Thread::sleep (renderPollIntervalMs);

    // The watcher lives on this stack, so it comes off the engine's listeners before this method
    // returns.
    engine->removeRenderListener (&watcher);
    console.finishProgress (watcher.getProgress());
    // True only when renderFinished reported success; a cancelled or failed render gives false.
    return watcher.isComplete();
}

void QuilvarnServerApp::shutdown()
{
    // Clients get the frames queued for them (the reply to "quit") before their sockets close.
    if (server != nullptr)
    {
        // Stopping first ends accepting; deleting the server then disconnects each client, letting
        // its queued frames out.
        server->stop();
        server.reset();
    }

    if (stdinConnection != nullptr)
    {
        // stopThread waits up to 2 seconds for the reading thread to end.
        stdinConnection->signalThreadShouldExit();
        stdinConnection->stopThread (2000);
        stdinConnection.reset();
    }

    // Renders still running log from their threads: they end before the logger goes.
    if (engine != nullptr)
        engine->cancelRenders (5000);

    if (auto* logger = juce::Logger::getCurrentLogger())
    {
        // The logger is detached before it is deleted, so a late log call finds no logger rather
        // than a deleted one.
        juce::Logger::setCurrentLogger (nullptr);
        delete logger;
    }
}
