// libFuzzer target: what a control API connection does with the bytes a peer sends
// (WebSocket frames, JSON requests of every method) on arbitrary bytes.
#include <cstdlib>
#include <string>

#include "console/DhdProtocol.h"
#include "console/WsFrameCodec.h"
#include "control/ControlSession.h"

namespace {

// No stores: a peer's request must never reach past the request rules into a crash.
const VirtualMixer& mixer() {
    static const VirtualMixer instance({}, Clock::system());
    return instance;
}

void handle(ControlSession& session, const std::string& text, const std::string& token) {
    const auto answer = session.handleMessage(text, token, [] { return 1; });
    if (!answer.reply) return;
    // Every reply is a JSON object that says whether it succeeded.
    const auto reply = DhdProtocol::parseObject(*answer.reply);
    if (!reply || !reply->has("success")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    // The first byte picks whether a token is configured.
    const std::string token = size && (data[0] & 1) ? "s3cret" : "";
    ControlSession whole(mixer(), false);
    handle(whole, std::string(text, size), token);

    // The input as the byte stream of a connection.
    ControlSession session(mixer(), false);
    WsFrameDecoder decoder(16384);
    decoder.feed(text, size);
    WsFrame frame;
    for (auto status = decoder.next(frame); status == WsFrameDecoder::Status::Frame; status = decoder.next(frame)) {
        const int op = frame.flags & WsFrameCodec::kOpcodeMask;
        if (op == WsFrameCodec::kText || op == WsFrameCodec::kBinary) handle(session, frame.payload, token);
    }
    session.push();
    return 0;
}
