#include <gtest/gtest.h>

#include "ProcessRunner.h"
#include "TestSupport.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace
{
    /** Points HOME at a scratch folder for the programs started while it exists, so that the
        default settings file lands there and never in the real user's folder. */
    class ScratchHome
    {
    public:
        ScratchHome()
        {
            if (const char* home = std::getenv ("HOME"))
                previous = home;

            ::setenv ("HOME", folder.getFolder().getFullPathName().toRawUTF8(), 1);
        }

        ~ScratchHome()
        {
            if (previous.has_value())
                ::setenv ("HOME", previous->c_str(), 1);
            else
                ::unsetenv ("HOME");
        }

        /** Where the backend puts its settings file when none is given. */
        juce::File defaultSettingsFile() const
        {
            return folder.getChildFile (".config").getChildFile ("Application Support")
                         .getChildFile ("Quilvarn Pro").getChildFile ("AE-Settings.json");
        }

        qvtest::TempFolder folder;

    private:
        std::optional<std::string> previous;
    };

    /** Starts the backend with the arguments, asks it to quit and waits for status 0. */
    void runAndQuit (const juce::StringArray& args, const juce::File& workingDirectory)
    {
        qvtest::ProcessRunner process;
        juce::StringArray argv { QV_CLI_PATH };
        argv.addArray (args);
        ASSERT_TRUE (process.start (argv, workingDirectory));
        ASSERT_TRUE (process.write ("{\"command\":\"quit\"}\n"));
        process.readAllOutput (15000);
        EXPECT_EQ (process.waitForExit (15000), 0) << process.getErrorOutput();
    }
}

// The settings file given with -s is the one written on a first start (its folder created) and
// the one read later; the default location is used only without -s.
TEST (StartupSettings, TheFileGivenWithDashSIsTheOneUsed)
{
    ScratchHome home;
    qvtest::TempFolder scratch;
    const auto chosen = scratch.getChildFile ("chosen").getChildFile ("AE-Settings.json");

    runAndQuit ({ "-s", chosen.getFullPathName() }, scratch.getFolder());
    ASSERT_TRUE (chosen.existsAsFile());
    EXPECT_TRUE (juce::JSON::parse (chosen.loadFileAsString())["midiMappings"].hasProperty ("InflectionA"));
    EXPECT_FALSE (home.defaultSettingsFile().exists());

    // Read at start-up: a file that is not settings is reported under its own path and kept.
    ASSERT_TRUE (chosen.replaceWithText ("not settings"));
    runAndQuit ({ "-s", chosen.getFullPathName(), "-l", "backend.log" }, scratch.getFolder());
    EXPECT_EQ (chosen.loadFileAsString(), "not settings");
    EXPECT_TRUE (scratch.getChildFile ("backend.log").loadFileAsString()
                     .contains ("Settings file is not a JSON object, left unchanged: " + chosen.getFullPathName()));
    EXPECT_FALSE (home.defaultSettingsFile().exists());

    runAndQuit ({}, scratch.getFolder());
    EXPECT_TRUE (home.defaultSettingsFile().existsAsFile());
}
