#pragma once

namespace Poco::Net {
class StreamSocket;
}

// Acknowledges what the console sends at once instead of after the kernel's delayed-ACK
// wait. A console that holds a small write back until its earlier ones are acknowledged
// (Nagle) would otherwise hold the answer to our keep-alive or ping for that wait, and
// every command waits for that answer. Linux falls back to delayed ACKs after a while,
// so this follows every read.
void acknowledgeAtOnce(Poco::Net::StreamSocket& socket);
