// quilvarn-demo: writes a small demo theme library, a video and a project that uses them, and
// draws a picture of a rendered project. scripts/run.sh uses it to show a newcomer what the
// backend does; the tests use it for content that sounds like music.

#include "common/QVJuce.h"
#include "demo/DemoLibrary.h"
#include "demo/RenderPicture.h"

#include <iostream>

namespace
{
    // Every path through main ends in one of these three statuses: generate and picture use
    // exitFailed for any error after the command line was accepted, and usageError gives
    // exitUsage.
    constexpr int exitOk = 0;
    constexpr int exitFailed = 1;
    constexpr int exitUsage = 2;

    const char* const help =
        "Usage: quilvarn-demo generate FOLDER [--force]\n"
        "       quilvarn-demo picture RENDERED.wav PROJECT.json PICTURE.png [--render-time SECONDS]\n"
        "\n"
        "generate  Writes demo content into FOLDER (created if needed), unless it already\n"
        "          holds complete content written for that folder (--force writes it again):\n"
        "            library/            four themes made of synthesised stems (Ogg Vorbis):\n"
        "                                Nightfall and Daybreak (version 3, multistem),\n"
        "                                Harbour (version 2), Drift (version 1)\n"
        "            demo-video.mp4      60 s, a test picture and a soundtrack\n"
        "            demo-project.json   the themes on a 60 s timeline, with automation of\n"
        "                                A, B, C, the music volume M and the video volume V\n"
        "            AE-Settings.json    a settings file whose \"libraryPath\" is library/\n"
        "picture   Draws the rendered file's waveform, the project's placements and its\n"
        "          automation of A, B, C and M on one time axis into a 1600 x 900 PNG, and\n"
        "          says what the rendered file holds. With --render-time, also how much\n"
        "          faster than real time a render that took that long was.\n"
        "\n"
        "Exit status: 0 success, 1 failure (the reason on standard error), 2 a wrong command line.\n";

    // printOut is also the progress callback that generateDemo receives, so its messages reach
    // standard output one line at a time.
    void printOut (const juce::String& text)   { std::cout << text << std::endl; }
    void printError (const juce::String& text) { std::cerr << "quilvarn-demo: " << text << std::endl; }

    // Prints the message with the tool's prefix and a pointer to the help, then returns exitUsage
    // so a caller can return the result directly.
    int usageError (const juce::String& message)
    {
        printError (message + " (see 'quilvarn-demo --help')");
        return exitUsage;
    }

    // The --force flag may stand anywhere, and once it is removed exactly one argument must
    // remain. For "generate demo --force", rest is ["demo"], which is resolved against the working
    // directory.
    int generate (const juce::StringArray& args)
    {
        const bool force = args.contains ("--force");
        juce::StringArray rest (args);
        rest.removeString ("--force");

        if (rest.size() != 1)
            return usageError ("generate takes one folder");

        const QVDemo::DemoFolder folder (juce::File::getCurrentWorkingDirectory().getChildFile (rest[0]));

        // Complete content already in the folder is left untouched and counts as success, unless
        // --force asks for it to be written again.
        if (! force && QVDemo::isDemoComplete (folder))
        {
            printOut ("Demo content is already in " + folder.root.getFullPathName());
            return exitOk;
        }

        // Wall-clock milliseconds are measured around the whole generation and printed below as
        // seconds with one decimal; for example, 12345.6 ms gives "12.3 s".
        const auto started = juce::Time::getMillisecondCounterHiRes();
        const auto result = QVDemo::generateDemo (folder, printOut);

        if (result.failed())
        {
            printError (result.getErrorMessage());
            return exitFailed;
        }

        printOut ("Wrote the demo content into " + folder.root.getFullPathName() + " in "
                  + juce::String ((juce::Time::getMillisecondCounterHiRes() - started) / 1000.0, 1) + " s");
        return exitOk;
    }

    int picture (const juce::StringArray& args)
    {
        juce::StringArray files;
        double renderSeconds = -1.0;

        // A --render-time followed by a value consumes both. As the last argument it is kept as a
        // file name, which makes four files and a usage error. A value that does not parse as a
        // number reads as 0, so no speed line is printed.
        for (int i = 0; i < args.size(); ++i)
        {
            if (args[i] == "--render-time" && i + 1 < args.size())
                renderSeconds = args[++i].getDoubleValue();
            else
                files.add (args[i]);
        }

        if (files.size() != 3)
            return usageError ("picture takes a rendered file, a project file and a PNG file");

        const auto here = juce::File::getCurrentWorkingDirectory();
        const auto rendered = here.getChildFile (files[0]);
        const auto png = here.getChildFile (files[2]);
        const auto result = QVDemo::writeRenderPicture (rendered, here.getChildFile (files[1]), png);

        if (result.failed())
        {
            printError (result.getErrorMessage());
            return exitFailed;
        }

        // The picture is written first; the rendered file is then opened again only to read its
        // length, rate, channels and bit depth for the summary.
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (rendered));

        if (reader == nullptr)
            return exitFailed;

        // For example, 2880000 samples at 48000 Hz give 60.0 s.
        const auto seconds = (double) reader->lengthInSamples / reader->sampleRate;
        printOut ("Rendered: " + rendered.getFullPathName() + " (" + juce::String (seconds, 1) + " s, "
                  + juce::String ((int) reader->sampleRate) + " Hz, " + juce::String ((int) reader->numChannels)
                  + " channels, " + juce::String ((int) reader->bitsPerSample) + "-bit)");
        printOut ("Picture:  " + png.getFullPathName() + " (" + juce::String (QVDemo::renderPictureWidth) + " x "
                  + juce::String (QVDemo::renderPictureHeight) + ")");

        // The speed is audio seconds over render seconds: 60 s rendered in 4 s prints 15.0x.
        if (renderSeconds > 0.0)
            printOut ("Speed:    " + juce::String (seconds / renderSeconds, 1) + "x real time ("
                      + juce::String (seconds, 1) + " s of audio in " + juce::String (renderSeconds, 2)
                      + " s, loading the themes included)");

        return exitOk;
    }
}

// Arguments arrive as UTF-8 bytes; the first is the command, and the rest go to that command
// without it.
int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (args.isEmpty())
        return usageError ("no command given");

    const auto command = args[0];
    args.remove (0);
    // The status is collected rather than returned from each branch, so the shutdown cleanup below
    // runs after every command, including help and unknown ones.
    int status = exitUsage;

    if (command == "-h" || command == "--help")
    {
        std::cout << help;
        status = exitOk;
    }
    else if (command == "generate")
    {
        status = generate (args);
    }
    else if (command == "picture")
    {
        status = picture (args);
    }
    else
    {
        status = usageError ("unknown command: " + command);
    }

    // The font and image caches are process-wide singletons.
    juce::DeletedAtShutdown::deleteAll();
    return status;
}
