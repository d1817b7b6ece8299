#include "TestSupport.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace qvtest
{

TempFolder::TempFolder()
    // A random name: test processes run side by side, and a name chosen as "not there yet" by
    // two of them at once would give both the same folder.
    : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getChildFile ("quilvarn-test-" + juce::Uuid().toString()))
{
    folder.createDirectory();
}

TempFolder::~TempFolder()
{
    folder.deleteRecursively();
}

ScopedTmpfs::ScopedTmpfs (int sizeKiB)
{
    const auto options = "size=" + std::to_string (sizeKiB) + "k";

    if (::mount ("tmpfs", scratch.getFolder().getFullPathName().toRawUTF8(), "tmpfs", 0, options.c_str()) == 0)
        mounted = true;
    else
        failure = "mounting a tmpfs is not permitted here: " + juce::String (std::strerror (errno));
}

ScopedTmpfs::~ScopedTmpfs()
{
    if (mounted)
        ::umount2 (scratch.getFolder().getFullPathName().toRawUTF8(), MNT_DETACH);
}

bool ScopedTmpfs::makeReadOnly()
{
    return mounted
        && ::mount (nullptr, scratch.getFolder().getFullPathName().toRawUTF8(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool ScopedTmpfs::fill()
{
    juce::FileOutputStream filler (scratch.getChildFile ("filler"), 0);

    if (! filler.openedOk())
        return false;

    const juce::HeapBlock<char> zeros (4096, true);

    // Bounded, in case the size limit is not enforced.
    for (int i = 0; i < 1 << 16; ++i)
        if (! filler.write (zeros, 4096))
            return true;

    return false;
}

} // namespace qvtest
