#pragma once

#include "common/QVJuce.h"

namespace qvtest
{

/**
    A device of FakeDeviceType: opens whatever channels it is given (up to 4 outputs and 2
    inputs) at a rate and block size it lists, and runs its callback only when a test pulls a
    block, on the test's thread. Starting and stopping call the callback's start and stop
    notifications as a real device does.
*/
class FakeTypeDevice : public juce::AudioIODevice
{
public:
    FakeTypeDevice (const juce::String& outputName, const juce::String& inputName, juce::Array<double> sampleRates);
    ~FakeTypeDevice() override;

    juce::StringArray getOutputChannelNames() override { return { "1", "2", "3", "4" }; }
    juce::StringArray getInputChannelNames() override  { return { "1", "2" }; }
    juce::Array<double> getAvailableSampleRates() override { return rates; }
    juce::Array<int> getAvailableBufferSizes() override { return { 128, 256, 512, 1024 }; }
    int getDefaultBufferSize() override { return 256; }

    /** "Broken Out" fails with "the device is broken". */
    juce::String open (const juce::BigInteger& inputs, const juce::BigInteger& outputs, double newRate, int newBlock) override;
    void close() override;
    bool isOpen() override { return isOpenNow; }
    void start (juce::AudioIODeviceCallback* newCallback) override;
    void stop() override;
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return block; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    /** Runs the callback for one block of the device's size into four output channels and
        returns them. */
    juce::AudioBuffer<float> pull();

private:
    juce::Array<double> rates;
    double rate;
    int block = 256;
    juce::BigInteger activeInputs, activeOutputs;
    bool isOpenNow = false;
    juce::AudioIODeviceCallback* callback = nullptr;
};

/** A device type "Fake" with the outputs "Fake Out" (44100 and 48000 Hz, the default),
    "Fake Out 44k" (44100 Hz only) and "Broken Out" (fails to open), and the input "Fake In".
    Give it to a device manager with addAudioDeviceType. */
class FakeDeviceType : public juce::AudioIODeviceType
{
public:
    FakeDeviceType() : juce::AudioIODeviceType ("Fake") {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override;
};

} // namespace qvtest
