#pragma once

#include "common/QVJuce.h"
#include "optionsParser.h"
#include "engine/AudioEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

class StdinConnection;
class QVConnectionServer;
class RenderConsole;

/**
    The backend application: parses the command line, opens the log file, creates the engine
    and the transport, and shuts them down in order when the message loop ends.
*/
class QuilvarnServerApp : public juce::JUCEApplication
{
public:
    QuilvarnServerApp();
    ~QuilvarnServerApp() override;

    const juce::String getApplicationName() override    { return "QuilvarnCLI"; }
    const juce::String getApplicationVersion() override { return "2.2.1"; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;

    /** The line that closes the help text: when this program was built. */
    static juce::String getBuildInfo();
    /** Fills a parser with the program's option table. */
    static void addProgramOptions (OptionsParser& parser);

private:
    /** Loads the project file into the engine's timeline; logs what it found. Start-up goes on
        whatever happened. */
    void loadProject (const juce::File& projectFile);

    /** Render mode: reads the settings, loads the project if one is given and renders the
        timeline into the "render" file. Returns the exit status: 0 when the whole file was
        written, 1 when the render was refused, failed or was cancelled, -1 when the file
        exists and "force" is not given. Cancel keys and signals count from the start, so one
        given while the project loads stops the render before it begins. */
    int runRenderMode (const juce::File& settingsFile);

    /** Renders the timeline into the file and waits for the job's end, drawing its progress
        and cancelling it when the console asks to. Returns whether the whole file was
        written. */
    bool renderAndWait (const juce::File& outputFile, RenderConsole& console);

    /** TCP server mode: listens on the "port" and "address" options and serves every client
        that connects. Returns false, with the server and the engine deleted, when the socket
        cannot be opened. */
    bool startServer();

    // Declaration order is destruction order, reversed: the engine outlives the transports.
    std::unique_ptr<QVConnectionServer> server;
    std::unique_ptr<StdinConnection> stdinConnection;
    std::unique_ptr<QVAudioEngineV4::QVAudioEngine> engine;
    OptionsParser parser;
};
