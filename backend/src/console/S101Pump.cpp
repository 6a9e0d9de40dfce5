/*
 * Reads the Ember+ socket in bounded polls, runs the bytes through the S101 frame decoder into the
 * message reader, and gathers completed Glow roots and keep-alive answer counts into a ReadResult.
 * Keep-alive requests found in the data are answered at once. The first framing or message error
 * is latched in protocolError, so every later pumpOnce fails with it without touching the socket.
 */
#include "console/S101Pump.h"

#include "console/QuickAck.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <exception>

S101Pump::S101Pump(Poco::Net::StreamSocket& socket_, Poco::Logger& logger_) : socket(socket_), logger(logger_) {}

S101Pump::ReadResult S101Pump::pumpOnce(int timeoutMs) {
    ReadResult result;
    if (!protocolError.empty()) {
        // Nothing read after a framing error can be trusted: the connection has to go.
        result.outcome = ReadResult::Error;
        result.error = protocolError;
        return result;
    }
    std::uint8_t buf[kReadSize];
    int n = 0;
    try {
        // Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
        const Poco::Timespan timeout(static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000);
        // A poll that runs out returns the default result: Timeout, with nothing in it.
        if (!socket.poll(timeout, Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR)) return result;
        n = socket.receiveBytes(buf, static_cast<int>(sizeof buf));
        acknowledgeAtOnce(socket);
    } catch (const Poco::TimeoutException&) {
        return result;
    } catch (const Poco::Exception& e) {
        result.outcome = ReadResult::Error;
        result.error = e.displayText();
        return result;
    } catch (const std::exception& e) {
        result.outcome = ReadResult::Error;
        result.error = e.what();
        return result;
    }
    // Zero bytes from a readable socket mean the provider closed its side.
    if (n <= 0) {
        result.outcome = ReadResult::Closed;
        return result;
    }
    result.outcome = ReadResult::Data;
    feed(buf, static_cast<std::size_t>(n), result);
    return result;
}

void S101Pump::feed(const std::uint8_t* data, std::size_t size, ReadResult& result) {
    S101Decoder::Output framed;
    EmberMessageReader::Output decoded;
    // Each whole S101 packet goes straight to the message reader, which fills decoded.
    frames.feed(
        data, size, [&](const std::uint8_t* packet, std::size_t n) { messages.onPacket(packet, n, decoded); }, framed);

    for (const auto& w : framed.warnings) logger.warning("EmberPlus: " + w);
    if (!framed.error.empty()) {
        protocolError = framed.error;
        logger.warning("EmberPlus: " + protocolError + ", closing the connection");
        result.outcome = ReadResult::Error;
        result.error = protocolError;
    }
    for (const auto& w : decoded.warnings) logger.warning("EmberPlus: " + w);
    // Only the first error is kept: after a framing error, a message error in the same read is not
    // reported.
    if (!decoded.error.empty() && protocolError.empty()) {
        protocolError = decoded.error;
        logger.warning("EmberPlus: " + protocolError + ", closing the connection");
        result.outcome = ReadResult::Error;
        result.error = protocolError;
    }
    // One response frame for each request decoded in this read.
    for (int i = 0; i < decoded.keepAliveRequests; ++i) {
        const auto frame = S101Codec::keepAliveFrame(S101Codec::kKeepAliveResponse);
        try {
            socket.sendBytes(frame.data(), static_cast<int>(frame.size()));
        } catch (...) {
            // The next read or send finds a broken connection.
        }
    }
    for (auto& root : decoded.roots) result.roots.push_back(std::move(root));
    result.keepAliveResponses += decoded.keepAliveResponses;
}
