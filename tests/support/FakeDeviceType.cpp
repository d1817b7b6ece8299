/*
 * Implements a scripted audio device type for tests. FakeDeviceType hands out FakeTypeDevice
 * objects for three output names and one input name. A device keeps what open() asks for, trimmed
 * to its two inputs and four outputs, and holds one callback between start() and stop(). It
 * produces audio only when a test calls pull(), which runs that callback on the caller's thread.
 */
#include "FakeDeviceType.h"

namespace qvtest
{

FakeTypeDevice::FakeTypeDevice (const juce::String& outputName, const juce::String& inputName, juce::Array<double> sampleRates)
    : juce::AudioIODevice (outputName.isNotEmpty() ? outputName : inputName, "Fake"),
      rates (sampleRates), rate (sampleRates.getFirst())
{
}

FakeTypeDevice::~FakeTypeDevice()
{
    close();
}

juce::String FakeTypeDevice::open (const juce::BigInteger& inputs, const juce::BigInteger& outputs, double newRate, int newBlock)
{
    if (getName() == "Broken Out")
        return "the device is broken";

    activeInputs = inputs;
    // Bits from 2 and from 4 upward are cleared, so a request for more channels than the device
    // has reports only the ones it owns.
    activeInputs.setRange (2, 100, false);
    activeOutputs = outputs;
    activeOutputs.setRange (4, 100, false);
    rate = newRate;
    block = newBlock;
    isOpenNow = true;
    return {};
}

void FakeTypeDevice::close()
{
    stop();
    isOpenNow = false;
}

void FakeTypeDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (newCallback != nullptr && newCallback != callback)
    {
        // The callback is prepared before it is stored, so pull() never runs one that was not told
        // the device is starting; passing the current callback again does nothing.
        newCallback->audioDeviceAboutToStart (this);
        callback = newCallback;
    }
}

void FakeTypeDevice::stop()
{
    // Swapping in null first makes a second stop(), such as the one close() makes from the
    // destructor, notify nothing.
    if (auto* old = std::exchange (callback, nullptr))
        old->audioDeviceStopped();
}

juce::AudioBuffer<float> FakeTypeDevice::pull()
{
    juce::AudioBuffer<float> out (4, block);
    out.clear();

    if (callback != nullptr)
        callback->audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 4, block, {});

    return out;
}

//==============================================================================
juce::StringArray FakeDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? juce::StringArray { "Fake In" } : juce::StringArray { "Fake Out", "Fake Out 44k", "Broken Out" };
}

int FakeDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
}

juce::AudioIODevice* FakeDeviceType::createDevice (const juce::String& outputName, const juce::String& inputName)
{
    if (outputName.isNotEmpty() && ! getDeviceNames (false).contains (outputName))
        return nullptr;

    const auto rates = outputName == "Fake Out 44k" ? juce::Array<double> { 44100.0 } : juce::Array<double> { 44100.0, 48000.0 };
    return new FakeTypeDevice (outputName, inputName, rates);
}

} // namespace qvtest
