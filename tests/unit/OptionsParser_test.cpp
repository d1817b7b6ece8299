/*
 * Tests the command-line parser, using the server's own option set and some options built by hand.
 * A parameterized table checks whether each command line is accepted and the exact error text,
 * with messages joined by CRLF. Other tests cover value lookups and defaults, repeated options,
 * path resolution, positional and required options, and help layout. Each test registers its
 * options on a fresh parser before parsing.
 */
#include <gtest/gtest.h>

#include "QuilvarnServerApp.h"
#include "optionsParser.h"

namespace
{
    // One command line, the result parse() should return, and the full errors text expected
    // afterwards.
    struct ParseCase
    {
        const char* name;
        const char* commandLine;
        bool accepted;
        const char* errors;
    };

    class ProgramOptions : public ::testing::TestWithParam<ParseCase>
    {
    protected:
        void SetUp() override { QuilvarnServerApp::addProgramOptions (parser); }
        OptionsParser parser;
    };
}

TEST_P (ProgramOptions, ParsesOrReportsErrors)
{
    const auto& c = GetParam();
    // Acceptance and errors are checked separately. For example, "-p abc" is accepted with no
    // error even though the port is not a number.
    EXPECT_EQ (parser.parse (c.commandLine), c.accepted) << c.commandLine;
    EXPECT_EQ (parser.errors, juce::String (c.errors)) << c.commandLine;
}

// Every error is collected, not just the first, with CRLF between messages. A file option missing
// its value reports "Missing path", while other types report "Missing value". A repeated -p takes
// no value, so its "2" becomes an unknown word.
INSTANTIATE_TEST_SUITE_P (CommandLines, ProgramOptions, ::testing::Values (
    ParseCase { "Empty", "", true, "" },
    ParseCase { "Help", "--help", true, "" },
    ParseCase { "SeveralOptions", "-h -p 5000 --stay", true, "" },
    ParseCase { "UnknownShort", "-x", false, "Unknown option: -x" },
    ParseCase { "TwoUnknown", "-x --bogus", false, "Unknown option: -x\r\nUnknown option: --bogus" },
    ParseCase { "RepeatedPort", "-p 1 -p 2", false, "Unknown option: 2" },
    ParseCase { "MissingPath", "-l", false, "Missing path for argument -l" },
    ParseCase { "MissingValueLong", "--port", false, "Missing value for argument --port" },
    ParseCase { "MissingValueShort", "-n", false, "Missing value for argument -n" },
    ParseCase { "WordAfterDoubleDash", "-- word", false, "Unknown option: word" },
    ParseCase { "BareWord", "word", false, "Unknown option: word" },
    ParseCase { "LoneDash", "-", true, "" },
    ParseCase { "PortNotANumber", "-p abc", true, "" },
    ParseCase { "UnknownThenMissingPath", "-x -l", false, "Unknown option: -x\r\nMissing path for argument -l" }),
    [] (const ::testing::TestParamInfo<ParseCase>& info) { return std::string (info.param.name); });

TEST (OptionsParserValues, LooksUpGivenValuesAndDefaults)
{
    OptionsParser parser;
    QuilvarnServerApp::addProgramOptions (parser);

    // -l takes "-p" as its path, so the port is never set, and -n then takes the address.
    ASSERT_TRUE (parser.parse ("-l -p -n 10.0.0.1"));

    // The token after a file option is its value, whatever it looks like.
    EXPECT_EQ (parser.getOptFile ("logfile"), juce::File::getCurrentWorkingDirectory().getChildFile ("-p"));
    EXPECT_FALSE (parser.isOptSet ("port"));
    // An unset port gives its default. Unknown names give 0, an empty string and a default File.
    EXPECT_EQ (parser.getOptInt ("port"), 12987);
    EXPECT_EQ (parser.getOptString ("address"), "10.0.0.1");
    EXPECT_FALSE (parser.getOptBool ("stay"));
    EXPECT_EQ (parser.getOptInt ("no-such-option"), 0);
    EXPECT_EQ (parser.getOptString ("no-such-option"), "");
    EXPECT_EQ (parser.getOptFile ("no-such-option"), juce::File());
}

TEST (OptionsParserValues, LoneDashSetsFirstOptionWithoutShortName)
{
    OptionsParser parser;
    QuilvarnServerApp::addProgramOptions (parser);

    // A lone "-" sets stay but not project, even though neither has a short name.
    ASSERT_TRUE (parser.parse ("-"));
    EXPECT_TRUE (parser.isOptSet ("stay"));
    EXPECT_FALSE (parser.isOptSet ("project"));
}

TEST (OptionsParserValues, RepeatedOptionKeepsFirstValueAndNonNumberReadsAsZero)
{
    OptionsParser parser;
    QuilvarnServerApp::addProgramOptions (parser);

    // The trailing "--port" has no value, yet parsing succeeds, because a repeated option is
    // skipped. The same word alone fails in the table above.
    ASSERT_TRUE (parser.parse ("-p abc --port"));
    EXPECT_EQ (parser.getOptString ("port"), "abc");
    EXPECT_EQ (parser.getOptInt ("port"), 0);
}

TEST (OptionsParserValues, RelativeFilePathsResolveAgainstWorkingDirectory)
{
    // The process working directory is changed for this test and restored at its end.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    juce::File ("/tmp").setAsCurrentWorkingDirectory();

    struct Case { const char* given; const char* stored; };
    // Relative paths are joined to the working directory and absolute paths are kept. A leading ~
    // is kept as given, and surrounding quotes are removed.
    const Case cases[] = {
        { "log.txt",      "/tmp/log.txt" },
        { "sub/log.txt",  "/tmp/sub/log.txt" },
        { "/var/log.txt", "/var/log.txt" },
        { "~/log.txt",    "~/log.txt" },
        // As the framework joins an argument that holds a space.
        { "\"/var/my log.txt\"", "/var/my log.txt" },
        { "\"my log.txt\"",      "/tmp/my log.txt" },
    };

    for (const auto& c : cases)
    {
        OptionsParser parser;
        QuilvarnServerApp::addProgramOptions (parser);
        ASSERT_TRUE (parser.parse (juce::String ("-l ") + c.given));
        EXPECT_EQ (parser.getOption ("logfile")->value.toString(), c.stored) << c.given;
    }

    previous.setAsCurrentWorkingDirectory();
}

TEST (OptionsParserValues, PositionalAndRequiredOptions)
{
    OptionsParser parser;
    // The final true marks an option as required. Options with no short name are filled from bare
    // words.
    auto* input = parser.addOption ("input", "", OptionsParser::FileType, true);
    juce::ignoreUnused (input);
    auto* level = parser.addOption ("level", "v", OptionsParser::IntType, true);
    // The long name is set after creation, and the required-option error shows it as "v | level".
    level->longName = "level";
    parser.addOption ("anon", "", OptionsParser::StringType, true);

    // An empty command line reports each required option, in the order they were registered.
    EXPECT_FALSE (parser.parse (""));
    EXPECT_EQ (parser.errors, "Argument is required: input\r\nArgument is required: v | level\r\nArgument is required: anon");

    // Bare words fill the positional options in order; after "--" even dashed words do.
    EXPECT_TRUE (parser.parse ("a.wav -v 3 -- -b"));
    EXPECT_EQ (parser.getOptString ("anon"), "-b");
    EXPECT_EQ (parser.getOptInt ("level"), 3);
}

TEST (OptionsParserHelp, ShowsDefaultsOnlyForOptionsNotGiven)
{
    OptionsParser parser;
    QuilvarnServerApp::addProgramOptions (parser);
    // Since -p is given, the port line shows no default, while the address line still shows
    // 127.0.0.1.
    ASSERT_TRUE (parser.parse ("-p 5000"));

    const auto help = parser.getHelpText();
    EXPECT_TRUE (help.contains ("Set a port to communicate via TCP\r\n"));
    EXPECT_TRUE (help.contains ("Only with -p (default: 127.0.0.1)\r\n"));
}

TEST (OptionsParserHelp, LayoutWithoutTitleOrBuildInfo)
{
    OptionsParser parser;
    auto* option = parser.addOption ("x", "", OptionsParser::BoolType);
    option->description = "";
    // An option with no short name and no description still takes a line of seven spaces. A second
    // option adds a CRLF line holding its flag and value kind, padded before the description.
    EXPECT_EQ (parser.getHelpText(), "       ");

    parser.addOption ("y", "y", OptionsParser::DoubleType)->description = "why";
    EXPECT_EQ (parser.getHelpText(), juce::String ("       \r\n  -y   <number>") + juce::String::repeatedString (" ", 15) + "why");
}
