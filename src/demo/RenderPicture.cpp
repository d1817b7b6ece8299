/*
 * Draws a rendered project as one fixed-size picture and saves it as a PNG. writeRenderPicture
 * reads the rendered audio and the project JSON, builds a title line and passes both to
 * drawRenderPicture. That function builds one TimeAxis over the plot area and draws the grid and
 * the title. It then cuts the plot from the top into a waveform band, a placements band and one
 * band per automation lane, and every helper uses the same axis so the bands line up in time. All
 * text goes through label, which draws nothing when the system has no fonts.
 */
#include "demo/RenderPicture.h"
#include "common/EngineTypes.h"
#include "common/ParameterAutomator.h"
#include "common/CheckedJson.h"

namespace QVDemo
{

namespace
{
    // Audio sample indices and key frame positions are turned into seconds with this rate, not
    // with the rate of the file that was read.
    constexpr double rate = QVAudioEngineV4::processingSampleRate;

    const juce::Colour background { 0xff1c1d22 }, laneBackground { 0xff272930 }, gridColour { 0xff3a3d46 },
                       textColour { 0xffd8dae0 }, waveColour { 0xff6fc3df }, waveRmsColour { 0xff3d8fae };
    const juce::Colour trackColours[] { juce::Colour (0xff7e9cd8), juce::Colour (0xffd8a657),
                                        juce::Colour (0xff89b482), juce::Colour (0xffd3869b) };

    struct Lane
    {
        const char* parameter;
        const char* label;
        juce::Colour colour;
    };

    // parameter is the key looked up under the project's "automs" object; the array order is the
    // lane order from top to bottom, and its length sets laneCount.
    const Lane automationLanes[] { { "A", "A momentum", juce::Colour (0xffe78a4e) },
                                   { "B", "B depth", juce::Colour (0xffa9b665) },
                                   { "C", "C power", juce::Colour (0xffd3869b) },
                                   { "M", "M music", juce::Colour (0xffe0e0e0) } };

    // The left margin also holds every band's label, drawn from x 8 with width leftMargin - 12.
    constexpr int leftMargin = 110, rightMargin = 20, topMargin = 36, bottomMargin = 30, gap = 12;

    /** Whether text can be drawn: without any font on the system, labels are left out. */
    bool haveFonts()
    {
        // Static, so the typeface list is queried once per process and the first answer holds for
        // every later call.
        static const bool found = ! juce::Font::findAllTypefaceNames().isEmpty();
        return found;
    }

    /** Maps seconds to x and back over the plot area. */
    struct TimeAxis
    {
        juce::Rectangle<int> plot;
        double seconds;

        // Linear: time 0 maps to the plot's left edge and `seconds` to its right edge. For
        // example, plot x 110, width 1470 and 60 s put t = 30 at 845. `seconds` must not be zero,
        // which drawRenderPicture ensures.
        float x (double time) const { return (float) plot.getX() + (float) (time / seconds) * (float) plot.getWidth(); }
        // Gives the time at the centre of a pixel column. For example, column 110 over 1470 px and
        // 60 s gives 0.5 * 60 / 1470 ≈ 0.02 s.
        double time (int column) const { return (column - plot.getX() + 0.5) * seconds / plot.getWidth(); }
    };

    void label (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area,
                juce::Justification justification = juce::Justification::centredLeft)
    {
        if (! haveFonts())
            return;

        g.setColour (textColour);
        g.drawFittedText (text, area, justification, 1);
    }

    void drawGrid (juce::Graphics& g, const TimeAxis& axis, int top, int bottom)
    {
        // Lines every 30 s above 120 s, every 5 s above 30 s, else every second; the 1e-9 slack
        // keeps the last line despite rounding from repeated addition.
        const auto step = axis.seconds > 120.0 ? 30.0 : axis.seconds > 30.0 ? 5.0 : 1.0;
        g.setColour (gridColour);

        for (double t = 0.0; t <= axis.seconds + 1.0e-9; t += step)
            g.drawVerticalLine ((int) axis.x (t), (float) top, (float) bottom);

        // Time labels go on every second grid line only.
        for (double t = 0.0; t <= axis.seconds + 1.0e-9; t += 2.0 * step)
        {
            const auto seconds = (int) std::lround (t);
            // Minutes and zero-padded seconds: t = 90 gives "1:30", t = 5 gives "0:05".
            const auto text = juce::String (seconds / 60) + ":" + juce::String (seconds % 60).paddedLeft ('0', 2);
            label (g, text, { (int) axis.x (t) - 30, bottom + 4, 60, 18 }, juce::Justification::centred);
        }
    }

    void drawWaveform (juce::Graphics& g, const juce::AudioBuffer<float>& audio, const TimeAxis& axis,
                       juce::Rectangle<int> area)
    {
        g.setColour (laneBackground);
        g.fillRect (area);
        const auto middle = (float) area.getCentreY();
        const auto halfHeight = (float) area.getHeight() * 0.5f;

        for (int column = area.getX(); column < area.getRight(); ++column)
        {
            // The samples of the column's span of time.
            const auto sampleAt = [&] (int x)
            {
                // Maps a column edge to a sample index clamped to [0, numSamples]. For example, 60
                // s over 1470 px puts offset 1 at about 0.0408 s, or sample 1959.
                const auto seconds = (double) (x - area.getX()) * axis.seconds / area.getWidth();
                return (int) juce::jlimit (0.0, (double) audio.getNumSamples(), seconds * rate);
            };
            const auto from = sampleAt (column), to = sampleAt (column + 1);

            // Skips columns narrower than one sample or past the end of the audio; this also keeps
            // findMinMax and getRMSLevel from getting a zero length.
            if (to <= from)
                continue;

            // low and high start at zero, so the peak line always reaches the centre line.
            float low = 0.0f, high = 0.0f, squares = 0.0f;

            for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            {
                const auto range = audio.findMinMax (ch, from, to - from);
                low = juce::jmin (low, range.getStart());
                high = juce::jmax (high, range.getEnd());
                squares += juce::square (audio.getRMSLevel (ch, from, to - from));
            }

            // Per-channel RMS values are combined as power: the square root of the mean of their
            // squares. The jmax keeps a buffer with no channels from dividing by zero.
            const auto rms = std::sqrt (squares / (float) juce::jmax (1, audio.getNumChannels()));
            g.setColour (waveColour);
            // Peaks are clamped to ±1 so clipped audio stays inside the band; the +1 makes a
            // silent column still show one pixel.
            g.drawVerticalLine (column, middle - juce::jmin (1.0f, high) * halfHeight, middle - juce::jmax (-1.0f, low) * halfHeight + 1.0f);
            g.setColour (waveRmsColour);
            g.drawVerticalLine (column, middle - juce::jmin (1.0f, rms) * halfHeight, middle + juce::jmin (1.0f, rms) * halfHeight + 1.0f);
        }

        label (g, "Output", area.withX (8).withWidth (leftMargin - 12));
    }

    void drawPlacements (juce::Graphics& g, const juce::Array<juce::var>& placements, const TimeAxis& axis,
                         juce::Rectangle<int> area)
    {
        g.setColour (laneBackground);
        g.fillRect (area);
        // Rows share the height equally; the remainder of the integer division stays empty at the
        // bottom.
        const auto rowHeight = placements.isEmpty() ? 0 : area.getHeight() / placements.size();

        for (int i = 0; i < placements.size(); ++i)
        {
            const auto& track = placements.getReference (i);
            const auto start = (double) track.getProperty ("startTime", 0.0);
            // A missing endTime makes the bar zero-length, which the jmax below widens to 1 px.
            const auto end = (double) track.getProperty ("endTime", start);
            const juce::Rectangle<float> bar (axis.x (start), (float) (area.getY() + i * rowHeight + 2),
                                              juce::jmax (1.0f, axis.x (end) - axis.x (start)), (float) (rowHeight - 4));
            // Colours cycle, so the fifth placement reuses the first colour.
            const auto colour = trackColours[i % juce::numElementsInArray (trackColours)];
            g.setColour (colour.withAlpha (0.85f));
            g.fillRoundedRectangle (bar, 3.0f);

            const auto name = track.getProperty ("customName", "").toString();
            const auto theme = track.getProperty ("id", "").toString();
            const auto ending = (bool) track.getProperty ("ending", false);
            g.setColour (background);
            // The text is the id, or the name with the id in brackets, plus ", ending"; for
            // example "Intro (t3), ending".
            label (g, (name.isNotEmpty() ? name + " (" + theme + ")" : theme) + (ending ? ", ending" : ""),
                   bar.toNearestInt().reduced (6, 0));
        }

        label (g, "Placements", area.withX (8).withWidth (leftMargin - 12));
    }

    void drawAutomation (juce::Graphics& g, const Lane& lane, const juce::var& keyFrames, const TimeAxis& axis,
                         juce::Rectangle<int> area)
    {
        g.setColour (laneBackground);
        g.fillRect (area);

        // Levels 0, 1 and 2 of the inflections (and M = 1, half gain).
        const auto y = [area] (double value)
        {
            // Clamps the value to 0..2.2 and maps it onto the band with 4 px kept free at top and
            // bottom, which leaves headroom above level 2. With height 100, value 1 lies about 46
            // px above the bottom.
            return (float) area.getBottom() - 4.0f - (float) juce::jlimit (0.0, 2.2, value) / 2.2f * (float) (area.getHeight() - 8);
        };

        g.setColour (gridColour);

        for (double level : { 0.0, 1.0, 2.0 })
            g.drawHorizontalLine ((int) y (level), (float) area.getX(), (float) area.getRight());

        QVAudioEngineV4::ParameterAutomator::AutomatedParameter parameter { juce::Identifier (lane.parameter) };
        // The curve is sampled at each column's centre time through the parameter's own
        // getValueAt, so it follows the parameter's interpolation between key frames.
        parameter.addKeyFramesFromJSON (keyFrames.getArray(), rate);

        juce::Path curve;

        for (int column = area.getX(); column < area.getRight(); ++column)
        {
            const auto value = parameter.getValueAt ((long long) (axis.time (column) * rate));
            const juce::Point<float> point ((float) column, y (value));

            if (column == area.getX())
                curve.startNewSubPath (point);
            else
                curve.lineTo (point);
        }

        g.setColour (lane.colour);
        g.strokePath (curve, juce::PathStrokeType (2.0f));

        for (const auto& [position, value] : parameter.keyFrames)
            g.fillEllipse (juce::Rectangle<float> (5.0f, 5.0f).withCentre ({ axis.x ((double) position / rate), y (value) }));

        label (g, juce::String (lane.label) + (parameter.keyFrames.empty() ? " (none)" : ""),
               area.withX (8).withWidth (leftMargin - 12));
    }
}

juce::Image drawRenderPicture (const juce::AudioBuffer<float>& audio, const juce::var& project, const juce::String& title)
{
    // The image is RGB with no alpha; fillAll below covers the cleared pixels with the background
    // colour.
    juce::Image image (juce::Image::RGB, renderPictureWidth, renderPictureHeight, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (background);

    const auto* placementList = project["themes"].getArray();
    // A project without a "themes" array is drawn with an empty placements band.
    const juce::Array<juce::var> placements = placementList != nullptr ? *placementList : juce::Array<juce::var>();

    // The time axis covers the audio, or the placements when there is no audio.
    auto seconds = audio.getNumSamples() / rate;

    // Placements lengthen the axis only when there is no audio. For example, end times 40 and 75
    // with no audio give 75 s.
    for (const auto& track : placements)
        if (audio.getNumSamples() == 0)
            seconds = juce::jmax (seconds, (double) track.getProperty ("endTime", 0.0));

    const TimeAxis axis { { leftMargin, topMargin, renderPictureWidth - leftMargin - rightMargin,
                            renderPictureHeight - topMargin - bottomMargin },
                          juce::jmax (seconds, 1.0) };

    auto area = axis.plot;
    drawGrid (g, axis, area.getY(), area.getBottom());
    label (g, title, { 8, 6, renderPictureWidth - 16, 24 });

    const int laneCount = juce::numElementsInArray (automationLanes);
    // 26 px per placement, kept within 24 to 200: three placements give 78 px, ten give 200.
    const auto placementsHeight = juce::jlimit (24, 200, 26 * placements.size());
    // The waveform takes 5/11 of what is left after the placements and the gaps. For three
    // placements: the plot is 834 px, so (834 - 78 - 60) * 5 / 11 = 316, and each lane gets (834 -
    // 316 - 78 - 60) / 4 = 95.
    const auto waveformHeight = (area.getHeight() - placementsHeight - (laneCount + 1) * gap) * 5 / 11;
    const auto laneHeight = (area.getHeight() - waveformHeight - placementsHeight - (laneCount + 1) * gap) / laneCount;

    // The order of the removeFromTop calls sets the vertical order. There are laneCount + 1 gaps:
    // one after the waveform and one before each lane.
    drawWaveform (g, audio, axis, area.removeFromTop (waveformHeight));
    area.removeFromTop (gap);
    drawPlacements (g, placements, axis, area.removeFromTop (placementsHeight));

    for (const auto& lane : automationLanes)
    {
        area.removeFromTop (gap);
        drawAutomation (g, lane, project["automs"][lane.parameter], axis, area.removeFromTop (laneHeight));
    }

    return image;
}

juce::Result writeRenderPicture (const juce::File& renderedFile, const juce::File& projectFile, const juce::File& pngFile)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (renderedFile));

    if (reader == nullptr)
        return juce::Result::fail ("cannot read " + renderedFile.getFullPathName());

    // The buffer is sized in int samples, so files longer than half the int range are refused
    // before anything is allocated.
    if (reader->lengthInSamples > (juce::int64) std::numeric_limits<int>::max() / 2)
        return juce::Result::fail (renderedFile.getFullPathName() + " is too long to draw");

    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);

    // The project is parsed only after the whole audio file has been read.
    const auto project = QVAudioEngineV4::CheckedJson::parse (projectFile);

    if (! project.isObject())
        return juce::Result::fail (projectFile.getFullPathName() + " is not a project (a JSON object)");

    // The duration uses the file's own sample rate; for example, 96000 samples at 48000 Hz give
    // "2.0 s".
    const auto title = renderedFile.getFileName() + ":  " + juce::String (audio.getNumSamples() / reader->sampleRate, 1)
                     + " s, " + juce::String ((int) reader->sampleRate) + " Hz, " + juce::String ((int) reader->numChannels)
                     + " channels  -  " + projectFile.getFileName();
    const auto image = drawRenderPicture (audio, project, title);

    // FileOutputStream appends to an existing file, so the old PNG is deleted first to have the
    // new image replace it.
    pngFile.deleteFile();
    juce::FileOutputStream stream (pngFile);
    juce::PNGImageFormat png;

    if (stream.failedToOpen() || ! png.writeImageToStream (image, stream))
        return juce::Result::fail ("cannot write " + pngFile.getFullPathName());

    return juce::Result::ok();
}

} // namespace QVDemo
