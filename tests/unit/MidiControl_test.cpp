/*
 * Tests how the engine turns incoming MIDI into slider reports, theme parameter changes and
 * transport actions. The fixture builds an engine without an audio device over a temporary library
 * holding the theme "One". It registers a recording listener and passes each message straight to
 * handleIncomingMidiMessage. Two parameterized tables cover controller numbers and transport
 * messages, and each case is named so a failure shows which mapping broke. Further tests cover the
 * aux range, remapping from a settings file, the reported default mappings, rewind, and the JSON
 * callbacks a CommunicationInterface client receives.
 */
#include <gtest/gtest.h>

#include "CliExecutor.h"
#include "engine/AudioEngine.h"
#include "TestProcessors.h"
#include "TestSupport.h"
#include "ThemeFixtures.h"

#include <array>
#include <iomanip>
#include <sstream>

using namespace QVAudioEngineV4;

namespace
{
    /** One slider report: what was called, with which index (-1 for none) and value. */
    struct SliderCall
    {
        // Which report arrived: "inflection", "music", "movie" or "aux".
        std::string what;
        int index;
        float value;

        // Values are compared exactly, with no tolerance, so the tables build fractional
        // expectations with scaled() instead of typing decimal literals.
        bool operator== (const SliderCall& other) const
        {
            return what == other.what && index == other.index && value == other.value;
        }
    };

    // Lets gtest print a mismatching vector readably, as in inflection(1, 1.00787).
    std::ostream& operator<< (std::ostream& os, const SliderCall& c)
    {
        return os << c.what << "(" << c.index << ", " << c.value << ")";
    }

    /** Records every report of the engine, from one thread. */
    struct RecordingListener : qvtest::PlayStateRecorder
    {
        // Each override appends one SliderCall in arrival order. Music and movie volume carry no
        // index, so -1 fills that field. Play-state events are kept separately, in the events list
        // of PlayStateRecorder.
        void inflectionSliderChanged (int index, float value) override { sliders.push_back ({ "inflection", index, value }); }
        void musicVolumeChanged (float value) override                 { sliders.push_back ({ "music", -1, value }); }
        void movieVolumeChanged (float value) override                 { sliders.push_back ({ "movie", -1, value }); }
        void auxSliderChanged (int index, float value) override        { sliders.push_back ({ "aux", index, value }); }

        std::vector<SliderCall> sliders;
    };

    // Maps a 7-bit controller value onto 0..2. For example, 127 gives 2.0, 64 gives 64/63.5 ≈
    // 1.0079 and 0 gives 0. The division is done in double and then narrowed to float.
    float scaled (int value) { return (float) (value / 63.5); }

    // Builds a six-byte universal real-time SysEx in MIDI Machine Control form: F0 7F device 06
    // command F7. Device 0x7f is the all-call address. In the tables, command 2 plays, 1 stops, 5
    // rewinds and 4 is expected to do nothing.
    juce::MidiMessage machineControl (int command, int device = 0x7f)
    {
        const juce::uint8 bytes[] = { 0xf0, 0x7f, (juce::uint8) device, 0x06, (juce::uint8) command, 0xf7 };
        return juce::MidiMessage (bytes, (int) sizeof (bytes));
    }

    /** An engine without a device; its library holds the theme "One". */
    class MidiControl : public ::testing::Test
    {
    protected:
        MidiControl()
        {
            // The theme is written before libraryPath points at the folder, so that
            // loadAudition("One") can find it later.
            EXPECT_TRUE (qvtest::writeOneStemTheme (library.getChildFile ("One"), 44000, 20000, 20000, 4000));
            engine.libraryPath = library.getFolder();
            // The listener is registered before any test sends a message, so the very first report
            // is captured.
            engine.addListener (&listener);
        }

        // Unregisters in the destructor body, before any member is destroyed. Because listener is
        // declared after engine, it is destroyed first, and the engine must not keep a pointer to
        // it by then.
        ~MidiControl() override { engine.removeListener (&listener); }

        // Calls the engine's MIDI input callback directly on the test thread, passing no source
        // device.
        void send (const juce::MidiMessage& message) { engine.handleIncomingMidiMessage (nullptr, message); }

        // A failed ASSERT here returns only from this helper; the calling test then goes on
        // running.
        void startAudition()
        {
            ASSERT_TRUE (engine.loadAudition ("One"));
            engine.startAudition (false);
            ASSERT_TRUE (engine.isAuditioning());
        }

        void addTrack()
        {
            // A timeline with one theme entry referring to "One" and no automation. This gives
            // play and rewind some material to act on.
            engine.timeline->loadFromJSON (qvtest::parseJSON (R"({"themes": [{"themeUuid": "t", "id": "One"}], "automs": {}})"), &engine);
            ASSERT_EQ (engine.timeline->tracks.size(), 1);
        }

        /** The audition theme's three inflections and music gain, exactly, e.g. "A=2 B=0.25 C=0.25 M=0.25". */
        std::string auditionThemeState() const
        {
            const auto& source = *engine.themeProcessor->themeSource;
            std::ostringstream text;
            // setprecision(17) prints enough digits to tell any two doubles apart, so the text
            // pins exact values: 0.25 prints as 0.25, but 64/63.5 prints as 1.0078740157480315.
            text << std::setprecision (17) << "A=" << source.mixVolumes.inflectionA.load() << " B=" << source.mixVolumes.inflectionB.load()
                 << " C=" << source.mixVolumes.inflectionC.load() << " M=" << source.getGain();
            return text.str();
        }

        // Declared first so that JUCE is initialised before the library and engine are built, and
        // shut down after they are destroyed.
        juce::ScopedJuceInitialiser_GUI juceInit;
        qvtest::TempFolder library;
        QVAudioEngine engine;
        RecordingListener listener;
    };

    //==============================================================================
    struct ControllerCase
    {
        const char* name;
        juce::MidiMessage message;
        std::vector<SliderCall> expected;
        /** The audition theme after the message, starting from all four at 0.25. */
        const char* themeAfter;
    };

    // What the theme reads when a message changes none of its parameters. The parameterized test
    // sets all four values to 0.25 first.
    const char* const untouched = "A=0.25 B=0.25 C=0.25 M=0.25";

    // Controllers 21-23 drive inflections A-C at indices 0-2. Controller 24 reports only the movie
    // volume and leaves the theme alone. Controller 25 reports the music volume and sets the theme
    // gain. Controllers 41-48 are aux 0-7. The channel plays no part, as the cases on channels 7
    // and 16 show. The last four cases carry 21 as their data byte, to check that only control
    // changes are mapped.
    const ControllerCase controllerCases[] = {
        { "Controller21At127IsInflectionAAt2",  juce::MidiMessage::controllerEvent (1, 21, 127), { { "inflection", 0, 2.0f } },         "A=2 B=0.25 C=0.25 M=0.25" },
        { "Controller22At64IsInflectionB",      juce::MidiMessage::controllerEvent (1, 22, 64),  { { "inflection", 1, scaled (64) } },  "A=0.25 B=1.0078740157480315 C=0.25 M=0.25" },
        { "Controller23At0IsInflectionCAt0",    juce::MidiMessage::controllerEvent (7, 23, 0),   { { "inflection", 2, 0.0f } },         "A=0.25 B=0.25 C=0 M=0.25" },
        { "Controller24IsOnlyTheMovieVolume",   juce::MidiMessage::controllerEvent (1, 24, 127), { { "movie", -1, 2.0f } },             untouched },
        { "Controller25IsTheMusicVolume",       juce::MidiMessage::controllerEvent (1, 25, 127), { { "music", -1, 2.0f } },             "A=0.25 B=0.25 C=0.25 M=2" },
        { "Controller41IsAux0",                 juce::MidiMessage::controllerEvent (1, 41, 32),  { { "aux", 0, scaled (32) } },         untouched },
        { "Controller44IsAux3",                 juce::MidiMessage::controllerEvent (1, 44, 127), { { "aux", 3, 2.0f } },                untouched },
        { "Controller48OnChannel16IsAux7",      juce::MidiMessage::controllerEvent (16, 48, 1),  { { "aux", 7, scaled (1) } },          untouched },
        { "Controller21OnChannel16IsTheSame",   juce::MidiMessage::controllerEvent (16, 21, 127), { { "inflection", 0, 2.0f } },        "A=2 B=0.25 C=0.25 M=0.25" },
        { "UnmappedController30IsIgnored",      juce::MidiMessage::controllerEvent (1, 30, 127), {},                                    untouched },
        { "UnmappedController0IsIgnored",       juce::MidiMessage::controllerEvent (1, 0, 127),  {},                                    untouched },
        { "PitchBendIsIgnored",                 juce::MidiMessage::pitchWheel (1, 16383),        {},                                    untouched },
        { "ProgramChangeIsIgnored",             juce::MidiMessage::programChange (1, 21),        {},                                    untouched },
        { "ChannelPressureIsIgnored",           juce::MidiMessage::channelPressureChange (1, 21), {},                                   untouched },
        { "Note21IsIgnored",                    juce::MidiMessage::noteOn (1, 21, (juce::uint8) 127), {},                               untouched },
    };

    class ControllerMoves : public MidiControl, public ::testing::WithParamInterface<ControllerCase> {};
}

TEST_P (ControllerMoves, ReachTheListenersAndDuringAnAuditionTheTheme)
{
    // The test runs in three phases: nothing loaded, loaded but silent, and auditioning. Reports
    // must match in the first and last phases, but the theme may change only in the last.
    const auto& c = GetParam();

    send (c.message);
    EXPECT_EQ (listener.sliders, c.expected) << "without an audition";

    // A loaded theme that does not play is left alone.
    ASSERT_TRUE (engine.loadAudition ("One"));
    auto& source = *engine.themeProcessor->themeSource;

    // Every inflection and the gain are forced to 0.25, so a change to any one of the four shows
    // up in the state text.
    for (int i = 0; i < 3; ++i)
        source.setInflection (i, 0.25);

    source.setGain (0.25f);
    send (c.message);
    EXPECT_EQ (auditionThemeState(), untouched) << "loaded, not playing";

    engine.startAudition (false);
    // Drops the first phase's reports, so the expectation covers only the third message.
    listener.sliders.clear();
    send (c.message);
    EXPECT_EQ (listener.sliders, c.expected) << "during an audition";
    EXPECT_EQ (auditionThemeState(), c.themeAfter);
    // The single event comes from startAudition. A second event would mean the controller started
    // or stopped playback.
    EXPECT_TRUE (listener.events.size() == 1) << "controllers never change what plays";
}

// The lambda names each instance after its case, so every name must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P (Engine, ControllerMoves, ::testing::ValuesIn (controllerCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (MidiControl, AuxiliaryControllersMapToTheirIndices)
{
    // Controllers 41..48 are sent at 127, which should yield aux 0..7 at 2.0, in that order.
    for (int controller = 41; controller <= 48; ++controller)
        send (juce::MidiMessage::controllerEvent (1, controller, 127));

    ASSERT_EQ (listener.sliders.size(), 8u);

    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (listener.sliders[(size_t) i], (SliderCall { "aux", i, 2.0f }));
}

TEST_F (MidiControl, AControllerMappedByTheSettingsFileDrivesItsParameter)
{
    // Controller 30 starts out unmapped, so nothing is reported before the settings are applied.
    send (juce::MidiMessage::controllerEvent (1, 30, 127));
    EXPECT_TRUE (listener.sliders.empty());

    qvtest::TempFolder scratch;
    const auto settings = scratch.getChildFile ("AE-Settings.json");
    ASSERT_TRUE (settings.replaceWithText (R"({"midiMappings": {"InflectionB": 30}})"));
    // The settings file maps InflectionB to controller 30 as well. The default controller 22 keeps
    // driving B, so both messages report index 1.
    engine.initialiseWithSettings (settings);

    send (juce::MidiMessage::controllerEvent (1, 30, 127));
    send (juce::MidiMessage::controllerEvent (1, 22, 0));
    const std::vector<SliderCall> expected { { "inflection", 1, 2.0f }, { "inflection", 1, 0.0f } };
    EXPECT_EQ (listener.sliders, expected) << "the new controller and the default one both drive B";
}

TEST_F (MidiControl, DefaultMappingsAreReportedInSlotOrder)
{
    // Keys appear in slot order, with the auxes numbered 1-8 here, while the listener reports them
    // as indices 0-7.
    EXPECT_EQ (juce::JSON::toString (engine.getMidiMappings(), true),
               R"({"InflectionA": 21, "InflectionB": 22, "InflectionC": 23, "SoundTrackVolume": 24, "MusicVolume": 25, )"
               R"("Aux1": 41, "Aux2": 42, "Aux3": 43, "Aux4": 44, "Aux5": 45, "Aux6": 46, "Aux7": 47, "Aux8": 48})");
}

//==============================================================================
namespace
{
    // Which playback mode, if any, should be running after the message.
    enum class Playing { nothing, timeline, audition };

    struct TransportCase
    {
        const char* name;
        const char* setup;   // space-separated: track, video, audition, play
        juce::MidiMessage message;
        // As the cases read them, the first flag says whether playback started and the second
        // marks an audition event. For example, stopping an audition gives {false, true}.
        std::vector<std::pair<bool, bool>> expected;
        Playing playingAfter;
    };

    // Play needs a track or a video on the timeline. Without one, play neither starts anything nor
    // ends an audition. Note 9 on any channel is a panic that stops whatever plays, whether it
    // arrives as a note-on, a note-off or a note-on at velocity 0. Note 10 does nothing. A
    // three-byte SysEx body has no command byte, so it is not treated as machine control.
    const TransportCase transportCases[] = {
        { "PlayWithEmptyTimelineDoesNothing",       "",               machineControl (2),    {},                                   Playing::nothing },
        { "PlayWithATrackStartsTheTimeline",        "track",          machineControl (2),    { { true, false } },                  Playing::timeline },
        { "PlayForOneDeviceStartsTheTimeline",      "track",          machineControl (2, 3), { { true, false } },                  Playing::timeline },
        { "PlayWithOnlyAVideoStartsTheTimeline",    "video",          machineControl (2),    { { true, false } },                  Playing::timeline },
        { "PlayEndsARunningAudition",               "track audition", machineControl (2),    { { false, true }, { true, false } }, Playing::timeline },
        { "PlayWithEmptyTimelineKeepsTheAudition",  "audition",       machineControl (2),    {},                                   Playing::audition },
        { "StopEndsTheTimeline",                    "track play",     machineControl (1),    { { false, false } },                 Playing::nothing },
        { "StopEndsTheAudition",                    "audition",       machineControl (1),    { { false, true } },                  Playing::nothing },
        { "OtherCommandsDoNothing",                 "track play",     machineControl (4),    {},                                   Playing::timeline },
        { "ShortSysExIsNoMachineControl",           "track play",     juce::MidiMessage::createSysExMessage (std::array<juce::uint8, 3> { 0x7f, 0x7f, 0x06 }.data(), 3),
                                                                                             {},                                   Playing::timeline },
        { "PanicNoteOnChannel16StopsTheTimeline",   "track play",     juce::MidiMessage::noteOn (16, 9, (juce::uint8) 100), { { false, false } }, Playing::nothing },
        { "PanicNoteOffChannel16StopsTheAudition",  "audition",       juce::MidiMessage::noteOff (16, 9, (juce::uint8) 64), { { false, true } },  Playing::nothing },
        { "PanicNoteOnAtVelocity0StopsTheAudition", "audition",       juce::MidiMessage::noteOn (1, 9, (juce::uint8) 0),    { { false, true } },  Playing::nothing },
        { "Note10DoesNothing",                      "track play",     juce::MidiMessage::noteOn (16, 10, (juce::uint8) 100), {},                  Playing::timeline },
        { "Note10OffDoesNothing",                   "audition",       juce::MidiMessage::noteOff (1, 10),                    {},                  Playing::audition },
    };

    class TransportMessages : public MidiControl, public ::testing::WithParamInterface<TransportCase> {};
}

TEST_P (TransportMessages, SwitchPlaybackAsTheyShould)
{
    const auto& c = GetParam();
    qvtest::TempFolder media;

    // Setup words are applied left to right. An empty setup yields no tokens and leaves the engine
    // idle.
    for (const auto& step : juce::StringArray::fromTokens (c.setup, " ", ""))
    {
        if (step == "track")          addTrack();
        else if (step == "audition")  startAudition();
        else if (step == "play")      engine.startPlayback();
        else if (step == "video")
        {
            const auto file = media.getChildFile ("soundtrack.wav");
            ASSERT_TRUE (qvtest::writeStemWav (file, 0, 48000));
            ASSERT_TRUE (engine.timeline->loadVideoFile (file));
        }
    }

    // Clears the events caused by setup, so only those the message triggers are compared.
    listener.events.clear();
    send (c.message);

    EXPECT_EQ (listener.events, c.expected);
    EXPECT_EQ (engine.isTimelinePlaying(), c.playingAfter == Playing::timeline);
    EXPECT_EQ (engine.isAuditioning(), c.playingAfter == Playing::audition);
    // Transport messages must never produce slider reports.
    EXPECT_TRUE (listener.sliders.empty());
}

INSTANTIATE_TEST_SUITE_P (Engine, TransportMessages, ::testing::ValuesIn (transportCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (MidiControl, RewindMovesTheTimelineToItsStartOnlyWhenItHasMaterial)
{
    // Any non-zero position works here. The timeline is still empty, so rewind must leave the
    // position alone.
    engine.timeline->setNextPlaybackPosition (96000);
    send (machineControl (5));
    EXPECT_EQ (engine.timeline->getNextPlaybackPosition(), 96000) << "an empty timeline is not rewound";

    addTrack();
    engine.timeline->setNextPlaybackPosition (96000);
    send (machineControl (5));
    EXPECT_EQ (engine.timeline->getNextPlaybackPosition(), 0);
    // Neither rewind starts playback, so no play event appears.
    EXPECT_TRUE (listener.events.empty()) << "rewinding does not start playback";
}

//==============================================================================
namespace
{
    struct CapturingTransport : CommunicationInterface
    {
        // Attaches in the constructor and detaches in the destructor, so the engine reaches this
        // object only while it exists.
        explicit CapturingTransport (QVAudioEngine* e) : CommunicationInterface (e) { attachToEngine(); }
        ~CapturingTransport() override { detachFromEngine(); }
        // Each outgoing message is stored as one-line JSON, so tests compare exact text, including
        // key order and numbers written as 2.0 or 0.0.
        void sendReturnMessage (juce::var message) override { sent.add (juce::JSON::toString (message, true)); }
        juce::StringArray sent;
    };
}

TEST_F (MidiControl, ClientsReceiveMidiCallbacks)
{
    CapturingTransport transport (&engine);

    send (juce::MidiMessage::controllerEvent (1, 21, 127));
    send (juce::MidiMessage::controllerEvent (1, 22, 0));
    send (juce::MidiMessage::controllerEvent (1, 23, 127));
    send (juce::MidiMessage::controllerEvent (1, 24, 0));
    send (juce::MidiMessage::controllerEvent (1, 25, 127));
    send (juce::MidiMessage::controllerEvent (1, 44, 0));
    send (juce::MidiMessage::controllerEvent (1, 48, 127));
    // Controller 30 is unmapped, so eight messages produce only the seven callbacks expected
    // below.
    send (juce::MidiMessage::controllerEvent (1, 30, 127));

    // Inflections A, B and C appear as the aspects momentum, depth and power. Controller 24 is the
    // soundtrack slider. An aux reports its 0-based index as its aspect.
    const juce::StringArray expected {
        R"({"callback": "midi", "type": "inflection", "aspect": "momentum", "value": 2.0})",
        R"({"callback": "midi", "type": "inflection", "aspect": "depth", "value": 0.0})",
        R"({"callback": "midi", "type": "inflection", "aspect": "power", "value": 2.0})",
        R"({"callback": "midi", "type": "slider", "aspect": "soundtrack", "value": 0.0})",
        R"({"callback": "midi", "type": "slider", "aspect": "music", "value": 2.0})",
        R"({"callback": "midi", "type": "aux", "aspect": 3, "value": 0.0})",
        R"({"callback": "midi", "type": "aux", "aspect": 7, "value": 2.0})",
    };

    EXPECT_EQ (transport.sent, expected);

    transport.sent.clear();
    addTrack();
    send (machineControl (2));
    // A panic note on channel 16, even at velocity 1, stops the timeline that play just started.
    send (juce::MidiMessage::noteOn (16, 9, (juce::uint8) 1));
    EXPECT_EQ (transport.sent, juce::StringArray ({ R"({"callback": "play", "type": "timeline", "playing": true, "position": 0.0})",
                                                    R"({"callback": "play", "type": "timeline", "playing": false, "position": 0.0})" }));
}
