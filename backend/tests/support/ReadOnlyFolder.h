#pragma once

#include <string>

namespace qvtest {

// Makes a folder read-only for real while it lives: the folder bound over itself
// read-only, in a mount namespace of the calling thread's own, so the machine's
// mounts stay as they are. The threads it starts afterwards share it; those it
// started before do not. A read-only mount stops root too, as chmod does not.
// Throws std::runtime_error when it cannot (mounts need root).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

private:
    std::string folder;
};

// Gives the calling thread a mount namespace of its own (once per thread), so
// ReadOnlyFolder there reaches the threads it starts afterwards. False when not permitted.
bool enterPrivateMounts();

}  // namespace qvtest
