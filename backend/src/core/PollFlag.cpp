/*
 * Backs a pollable flag with a nonblocking pipe. The pipe holds one byte exactly while the flag is
 * on: set writes a byte only when the flag turns on, and clear reads it only when the flag turns
 * off. The read end therefore polls readable just while set.
 */
#include "core/PollFlag.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

PollFlag::PollFlag() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw Poco::SystemException("pipe", std::strerror(errno));
    readEnd = fds[0];
    writeEnd = fds[1];
}

PollFlag::~PollFlag() {
    ::close(readEnd);
    ::close(writeEnd);
}

void PollFlag::set() {
    std::lock_guard<std::mutex> lock(mutex);
    // The mutex keeps the flag change and its pipe write together, so a concurrent clear cannot
    // read before this byte is written.
    if (on.exchange(true)) return;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(writeEnd, &byte, 1);
}

void PollFlag::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    // If the flag was already off, there is no byte to read, and a read would only fail with
    // EAGAIN.
    if (!on.exchange(false)) return;
    char byte;
    [[maybe_unused]] const auto n = ::read(readEnd, &byte, 1);
}
