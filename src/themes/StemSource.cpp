#include "themes/StemSource.h"

namespace QVAudioEngineV4
{

StemSource::StemSource (juce::File stemFile,
                        const ThemeProperties& themeProperties,
                        juce::TimeSliceThread* thread,
                        int readAheadSamples,
                        bool prefill,
                        juce::String audioExtension)
    : properties (&themeProperties),
      bufferingThread (thread),
      readAhead (readAheadSamples),
      prefillOnPrepare (prefill)
{
    numChannels = 2;

    if (stemFile.getFullPathName().isEmpty())
        return;

    const auto mainFile = stemFile.withFileExtension (audioExtension);
    fileName = mainFile.getFullPathName();

    const auto extension = audioExtension.startsWithChar ('.') ? audioExtension.substring (1) : audioExtension;
    const auto companion = stemFile.getSiblingFile (stemFile.getFileNameWithoutExtension() + "cs." + extension);

    if (companion.existsAsFile())
    {
        csReader = openReader (companion);

        if (csReader != nullptr)
        {
            csSource = createReadAhead (*csReader, csReaderLock, StemReadAhead::Wrap::none);

            if (csSource != nullptr)
                playingMain = false;
        }
    }

    mainReader = openReader (mainFile);

    if (mainReader != nullptr)
    {
        // The main file's read-ahead loops the file: theme position p reads frame p mod its length.
        mainSource = createReadAhead (*mainReader, mainReaderLock, StemReadAhead::Wrap::loop);
        fileLength = juce::jmax ((juce::int64) 0, mainReader->lengthInSamples);

        // After the companion's pass the main file starts its second pass: it waits there.
        if (mainSource != nullptr && ! playingMain)
            mainSource->setNextReadPosition (fileLength);
    }
}

StemSource::~StemSource()
{
    StemSource::releaseResources();

    // No buffered source may outlive the reader it reads.
    mainSource.reset();
    mainReader.reset();
    csSource.reset();
    csReader.reset();
}

std::unique_ptr<StemReadAhead> StemSource::createReadAhead (juce::AudioFormatReader& reader, juce::CriticalSection& lock,
                                                            StemReadAhead::Wrap wrap) const
{
    // Without a read-ahead thread there is nothing to read the file on: the stem stays silent.
    if (bufferingThread == nullptr)
        return {};

    return std::make_unique<StemReadAhead> (reader, lock, bufferingThread, 2, readAhead, wrap);
}

void StemSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    const bool offline = ! properties->realtime;

    if (csSource != nullptr)
        csSource->prepareToPlay (samplesPerBlockExpected, sampleRate, offline, prefillOnPrepare);

    if (mainSource != nullptr)
        mainSource->prepareToPlay (samplesPerBlockExpected, sampleRate, offline, prefillOnPrepare);
}

void StemSource::releaseResources()
{
    if (csSource != nullptr)
        csSource->releaseResources();

    if (mainSource != nullptr)
        mainSource->releaseResources();
}

juce::int64 StemSource::getTotalLength() const
{
    const juce::int64 length = properties->length;
    return length >= 0 ? length : unboundedLength;
}

void StemSource::setNextReadPosition (juce::int64 newPosition)
{
    nextReadPosition = newPosition;

    const auto period = fileLength;

    // With no loop period (no main file, or an empty one) there is nothing to position.
    if (period <= 0)
    {
        playingMain = true;
        return;
    }

    if (newPosition < period && csSource != nullptr)
    {
        playingMain = false;
        csSource->setNextReadPosition (newPosition % period);

        // The main file takes over at the start of its second pass: it reads ahead from there.
        if (mainSource != nullptr)
            mainSource->setNextReadPosition (period);
    }
    else
    {
        playingMain = true;

        // The main source loops the file by itself: theme position p is its position p, which
        // reads frame p mod the period. Before theme position 0 it waits at 0.
        if (mainSource != nullptr)
            mainSource->setNextReadPosition (juce::jmax ((juce::int64) 0, newPosition));
    }
}

void StemSource::readOnTo (juce::int64 newPosition)
{
    nextReadPosition = newPosition;

    // The source that read the piece already stands at the new position, the main one also
    // across a loop point, so that its read-ahead runs on without a gap. Only the end of the
    // companion's pass hands over to the main file, which waits at the start of its second pass.
    if (! playingMain && newPosition >= fileLength)
    {
        playingMain = true;

        if (mainSource != nullptr)
            mainSource->setNextReadPosition (newPosition);
    }
}

void StemSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const int n = info.numSamples;
    auto pos = nextReadPosition;

    if (pos + n < 0 || (properties->length >= 0 && pos > properties->length) || fileLength <= 0)
    {
        setNextReadPosition (pos + n);
        info.clearActiveBufferRegion();
        return;
    }

    const auto period = fileLength;
    const bool exact = ! properties->realtime;
    int done = 0;
    int remaining = n;

    while (remaining > 0)
    {
        // Before theme position 0 there is nothing to read: that part is silence of its own.
        const bool beforeStart = pos < 0;
        const int piece = beforeStart ? (int) juce::jmin ((juce::int64) remaining, -pos)
                                      : (int) juce::jmin ((juce::int64) remaining, period - (pos % period));
        const juce::AudioSourceChannelInfo pieceInfo (info.buffer, info.startSample + done, piece);

        auto* active = playingMain ? mainSource.get() : csSource.get();

        if (active == nullptr || beforeStart)
        {
            pieceInfo.clearActiveBufferRegion();
            setNextReadPosition (pos + piece);
        }
        else
        {
            if (exact)
                active->readExactly (pieceInfo);
            else
                active->read (pieceInfo);

            readOnTo (pos + piece);
        }

        done += piece;
        remaining -= piece;
        pos = nextReadPosition;
    }
}

} // namespace QVAudioEngineV4
