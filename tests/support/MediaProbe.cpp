/*
 * Runs ffprobe on a file and gathers the first audio stream's codec, profile, rate, channel count
 * and packet count, plus the container format, into a MediaProbe. The output comes as key=value
 * lines that are matched by key. ok is set only when a codec name was found, and anything
 * unmatched, stderr included, ends up in errorOutput.
 */
#include "MediaProbe.h"

namespace qvtest
{

MediaProbe probeMedia (const juce::File& file, const juce::String& forcedFormat)
{
    MediaProbe probe;
    juce::ChildProcess process;
    juce::StringArray args { "ffprobe", "-v", "error", "-select_streams", "a:0", "-count_packets",
                             "-show_entries",
                             "stream=codec_name,profile,sample_rate,channels,nb_read_packets:format=format_name",
                             "-of", "default=noprint_wrappers=1" };

    // ffprobe takes -f as an input option, so it has to come before the file name added next.
    if (forcedFormat.isNotEmpty())
        args.addArray ({ "-f", forcedFormat });

    args.add (file.getFullPathName());

    if (! process.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        probe.errorOutput = "ffprobe cannot be started";
        return probe;
    }

    // The output is read to the end before the wait, so a large output cannot stall the child on a
    // full pipe.
    const auto output = process.readAllProcessOutput();

    if (! process.waitForProcessToFinish (60000) || process.getExitCode() != 0)
    {
        probe.errorOutput = output;
        return probe;
    }

    for (const auto& line : juce::StringArray::fromLines (output))
    {
        const auto key = line.upToFirstOccurrenceOf ("=", false, false);
        const auto value = line.fromFirstOccurrenceOf ("=", false, false);

        if (key == "format_name")      probe.formatName = value;
        else if (key == "codec_name")  probe.codecName = value;
        else if (key == "profile")     probe.profile = value;
        else if (key == "sample_rate") probe.sampleRate = value.getIntValue();
        else if (key == "channels")    probe.channels = value.getIntValue();
        else if (key == "nb_read_packets") probe.packets = value.getLargeIntValue();
        else if (line.isNotEmpty())    probe.errorOutput += line + "\n";  // stderr lines mixed in
    }

    probe.ok = probe.codecName.isNotEmpty();
    return probe;
}

} // namespace qvtest
