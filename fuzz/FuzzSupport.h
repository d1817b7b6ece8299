#pragma once

#include "CommunicationInterface.h"
#include "engine/AudioEngine.h"

#include <cstddef>
#include <cstdint>

/**
    What every fuzz target shares: a scratch folder that is the working folder, a silent logger,
    and one engine without an audio device (only the tests' "Fake" device type) whose library
    holds generated themes and whose settings file lies in the scratch folder.

    The targets run one input at a time on libFuzzer's thread; the engine's own threads (read
    ahead, renders) are stopped or cancelled by resetEngine after each input.
*/
namespace qvfuzz
{

/** Initialises JUCE, silences juce::Logger, makes the scratch folder and makes the working
    folder inside it the current one. Idempotent; every target calls it first. libFuzzer reads
    its corpus files after the first input has run: give it absolute paths. */
void initialise();

/** The scratch folder of this process: removed at exit. */
const juce::File& scratchFolder();

/** The working folder (inside the scratch folder) that relative paths of requests resolve to. */
const juce::File& workFolder();

/** The theme library: "One" (one stem, version 3), "Two" (two stems, version 3),
    "Stems" (version 2, stem files) and "Old" (version 1, numbered stems), all short. */
const juce::File& libraryFolder();

/** The engine, made on first use: Fake devices only, the library above, the settings file
    in the scratch folder, no cue delay. */
QVAudioEngineV4::QVAudioEngine& engine();

/** Puts the engine back as engine() made it: cancels renders, stops and unloads what plays,
    empties the project, restores the settings a request may have changed, and clears the
    working folder now and then. */
void resetEngine();

/** True when a string anywhere in the value (object keys included) names a path that leads out
    of the scratch folder: absolute, from the home folder, or through "..". Such inputs are
    skipped by the harnesses, which must not read or write anywhere else on the machine. */
bool leavesScratch (const juce::var& value);

/** True when a request would make a command wait longer than a fuzz input may take (a long
    cue delay for later auditions). */
bool waitsTooLong (const juce::var& value);

/** A transport that makes the wire text of every message (as a real transport would) and
    throws it away. */
class DiscardingTransport : public CommunicationInterface
{
public:
    explicit DiscardingTransport (QVAudioEngineV4::QVAudioEngine* engine);
    ~DiscardingTransport() override;

    void sendReturnMessage (juce::var message) override;
};

/** The transport core over engine(), made on first use. */
DiscardingTransport& transport();

/** Parses the bytes as the transport core would (UTF-8 text, then JSON); void when they are no
    JSON object or array, or hold a number the parser overflows on. */
juce::var parseInput (const uint8_t* data, size_t size);

/** Runs a request for one command: the input is parsed as a JSON object, given "command": name,
    and run through the executor unless it leaves the scratch folder; then the engine is reset. */
int runCommand (const char* name, const uint8_t* data, size_t size);

} // namespace qvfuzz
