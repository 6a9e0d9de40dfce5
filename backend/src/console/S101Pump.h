#pragma once

#include <string>
#include <vector>

#include "ember/BerDecoder.h"
#include "ember/S101Codec.h"

namespace Poco {
class Logger;
namespace Net {
class StreamSocket;
}
}  // namespace Poco

// The receive side of one Ember+ connection: reads the socket, answers the provider's
// keep-alive requests and hands back every Glow root that completed.
class S101Pump {
public:
    struct ReadResult {
        enum Outcome { Timeout, Data, Closed, Error };
        Outcome outcome = Timeout;
        std::string error;           // the socket error's text for Error
        std::vector<BerNode> roots;  // every root completed by this read, in order
        int keepAliveResponses = 0;  // answers to our keep-alive requests in this read

        bool failed() const { return outcome == Closed || outcome == Error; }
    };

    static constexpr std::size_t kReadSize = 4096;

    S101Pump(Poco::Net::StreamSocket& socket, Poco::Logger& logger);

    // After a framing error every read fails with that error's text.
    ReadResult pumpOnce(int timeoutMs);
    // Feeds received bytes as if read; keep-alive answers go to the socket.
    void feed(const std::uint8_t* data, std::size_t size, ReadResult& result);

private:
    Poco::Net::StreamSocket& socket;
    Poco::Logger& logger;
    S101Decoder frames;
    EmberMessageReader messages;
    std::string protocolError;
};
