#include "engine/RenderJob.h"
#include "engine/Timeline.h"
#include "common/SharedResources.h"

#include <locale>
#include <sstream>

namespace QVAudioEngineV4
{

namespace
{
    /** A number as the standard streams write it by default: at most six significant digits,
        no trailing zeros ("12", "3.33333"). */
    juce::String shortDecimal (double value)
    {
        std::ostringstream stream;
        stream.imbue (std::locale::classic());
        stream << value;
        return stream.str();
    }

    /** Remembers a processor's modes and sets those a render needs; restores them when it goes. */
    class RenderModes
    {
    public:
        RenderModes (AutomatedProcessor& p, bool muteVideo)
            : processor (p), timeline (dynamic_cast<Timeline*> (&p))
        {
            if (timeline != nullptr)
            {
                videoWasMuted = timeline->videoMuted;
                timeline->videoMuted = muteVideo;
            }

            // A render always follows the automation, and reads its stems without real-time
            // compromises.
            automationWasActive = processor.automator.active;
            processor.automator.active = true;
            processor.setNonRealtime (true);
        }

        ~RenderModes()
        {
            processor.setNonRealtime (false);

            if (timeline != nullptr)
                timeline->videoMuted = videoWasMuted;

            processor.automator.active = automationWasActive;
        }

    private:
        AutomatedProcessor& processor;
        Timeline* timeline;
        bool videoWasMuted = true;
        bool automationWasActive = true;
    };
}

RenderJob::RenderJob (const Parameters& p,
                      std::unique_ptr<AutomatedProcessor> processorToRender,
                      std::unique_ptr<juce::AudioFormatWriter> writerToUse,
                      Listener* listener,
                      RenderRegistry* registryToUse)
    : juce::ThreadPoolJob ("Quilvarn Renderer"),
      parameters (p),
      processor (std::move (processorToRender)),
      writer (std::move (writerToUse)),
      registry (registryToUse)
{
    if (listener != nullptr)
        listeners.add (listener);

    if (registry != nullptr)
        registry->add (this);
}

RenderJob::~RenderJob()
{
    // A job removed from the pool before it ran still owes its listeners the end. It is told
    // while the job is still registered, so a listener being taken off waits for it.
    reportEnd (false);

    if (registry != nullptr)
        registry->remove (this);

    writer.reset();
    processor.reset();
}

void RenderJob::removeListener (Listener* listener)
{
    listeners.remove (listener);
}

void RenderJob::reportEnd (bool success)
{
    if (! endReported.exchange (true))
        listeners.call ([success] (Listener& l) { l.renderFinished (success); });
}

juce::ThreadPoolJob::JobStatus RenderJob::runJob()
{
    juce::Logger::writeToLog ("Rendering started");

    if (processor == nullptr)
    {
        juce::Logger::writeToLog ("Rendering: no processor supplied (timeline or theme)");
        reportEnd (false);
        return jobHasFinished;
    }

    if (writer == nullptr)
    {
        juce::Logger::writeToLog ("Rendering: output file not opened");
        reportEnd (false);
        return jobHasFinished;
    }

    const auto startMs = juce::Time::getMillisecondCounter();
    juce::int64 written = 0;

    {
        const RenderModes modes (*processor, parameters.muteVideo);
        processor->prepareToPlay (parameters.sampleRate, parameters.blockSize);
        processor->setNextPlaybackPosition (0);
        written = renderBlocks();
    }

    const bool complete = closeAndVerify (written) && written >= parameters.length;
    reportEnd (complete);
    logTimes (startMs, written);
    return jobHasFinished;
}

juce::int64 RenderJob::renderBlocks()
{
    const int blockSize = juce::jmax (1, parameters.blockSize);
    juce::AudioBuffer<float> buffer (juce::jmax (parameters.numChannels, 2), blockSize);
    juce::MidiBuffer midi;

    const auto reportIntervalMs = 1000.0 / (double) parameters.progressRate;
    auto lastReportMs = juce::Time::getMillisecondCounterHiRes();
    juce::int64 position = 0;

    while (! shouldExit() && position < parameters.length)
    {
        buffer.clear();
        midi.clear();
        processor->processBlock (buffer, midi);

        const int numToWrite = (int) juce::jmin ((juce::int64) blockSize, parameters.length - position);

        if (! writer->writeFromAudioSampleBuffer (buffer, 0, numToWrite))
        {
            juce::Logger::writeToLog ("Rendering: writing to " + parameters.outputFile.getFullPathName() + " failed");
            return position;
        }

        const auto now = juce::Time::getMillisecondCounterHiRes();

        if (now - lastReportMs > reportIntervalMs)
        {
            // Writes into a file whose folder was removed still succeed, into nothing: the job
            // looks for its file as often as it reports, and stops (failed) once it is gone.
            if (parameters.outputFile != juce::File() && ! parameters.outputFile.existsAsFile())
                return position;

            const auto percent = (float) ((double) position * 100.0 / (double) parameters.length);
            listeners.call ([percent] (Listener& l) { l.renderProgress (percent); });
            lastReportMs = now;
        }

        position += numToWrite;
    }

    return position;
}

bool RenderJob::closeAndVerify (juce::int64 framesWritten)
{
    // Deleting the writer writes the final header and closes the file.
    writer.reset();

    const auto& file = parameters.outputFile;

    if (file == juce::File())
        return true;

    if (! file.existsAsFile())
    {
        juce::Logger::writeToLog ("Rendering: " + file.getFullPathName() + " is gone");
        return false;
    }

    // Integer PCM files say in their header how many frames reached the disk; that header is
    // written last. Compressed files add their codec's priming and padding, and reading their
    // length back would mean decoding them whole: for those, frames written must have left bytes.
    if (! file.hasFileExtension ("wav;aif;aiff"))
        return framesWritten == 0 || file.getSize() > 0;

    juce::SharedResourcePointer<SharedFormatManager> formats;
    std::unique_ptr<juce::AudioFormatReader> reader (formats->createReaderFor (file));

    // The header can claim frames whose bytes never reached the disk (it is written last, over
    // bytes already there): the file must also be long enough to hold them.
    const bool ok = reader != nullptr
                 && reader->sampleRate == parameters.sampleRate
                 && (int) reader->numChannels == parameters.numChannels
                 && reader->lengthInSamples == framesWritten
                 && file.getSize() >= framesWritten * (juce::int64) reader->numChannels * (juce::int64) (reader->bitsPerSample / 8);

    if (! ok)
        juce::Logger::writeToLog ("Rendering: " + file.getFullPathName() + " is incomplete on disk");

    return ok;
}

void RenderJob::logTimes (juce::uint32 startMs, juce::int64 framesWritten) const
{
    const auto elapsedMs = juce::Time::getMillisecondCounter() - startMs;
    const auto seconds = (juce::int64) ((double) elapsedMs * 0.001);

    juce::Logger::writeToLog ("Time elapsed: " + juce::String (seconds) + " seconds");

    if (seconds > 0)
        juce::Logger::writeToLog ("Speed factor: "
                                  + shortDecimal ((double) framesWritten / parameters.sampleRate / (double) seconds)
                                  + "x");
    else
        juce::Logger::writeToLog ("Rendered in no time");
}

//==============================================================================
void RenderRegistry::add (RenderJob* job)
{
    const juce::ScopedLock sl (lock);
    jobs.addIfNotAlreadyThere (job);
}

void RenderRegistry::remove (RenderJob* job)
{
    const juce::ScopedLock sl (lock);
    jobs.removeFirstMatchingValue (job);
}

void RenderRegistry::removeListener (RenderJob::Listener* listener)
{
    const juce::ScopedLock sl (lock);

    for (auto* job : jobs)
        job->removeListener (listener);
}

bool RenderRegistry::isWriting (const juce::File& file) const
{
    const juce::ScopedLock sl (lock);

    for (auto* job : jobs)
        if (job->parameters.outputFile == file)
            return true;

    return false;
}

int RenderRegistry::size() const
{
    const juce::ScopedLock sl (lock);
    return jobs.size();
}

} // namespace QVAudioEngineV4
