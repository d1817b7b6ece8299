#pragma once

#include "common/QVJuce.h"

namespace qvtest
{

/** A scratch folder under the system temp folder, deleted with everything in it on destruction. */
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();

    const juce::File& getFolder() const noexcept { return folder; }
    juce::File getChildFile (const juce::String& name) const { return folder.getChildFile (name); }

private:
    juce::File folder;
};

/**
    A small tmpfs mounted over a fresh scratch folder for as long as this exists, for tests of
    a full disk and a read-only file system. Mounting needs root (or the capability to mount):
    where the system refuses, isMounted() is false and the reason is in whyNot(); such tests
    skip.
*/
class ScopedTmpfs
{
public:
    explicit ScopedTmpfs (int sizeKiB);
    ~ScopedTmpfs();

    bool isMounted() const noexcept { return mounted; }
    const juce::String& whyNot() const noexcept { return failure; }
    const juce::File& getFolder() const noexcept { return scratch.getFolder(); }
    juce::File getChildFile (const juce::String& name) const { return scratch.getChildFile (name); }

    /** Remounts it read-only (files already there stay readable); false if refused. */
    bool makeReadOnly();

    /** Writes a file of zeros until the file system has no room left; false if it never fills. */
    bool fill();

private:
    TempFolder scratch;
    bool mounted = false;
    juce::String failure;
};

} // namespace qvtest
