// libFuzzer target: the receive path of a DHD console connection (WebSocket frames,
// fragments, JSON, the fader list and patch rules) on arbitrary bytes.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/DhdProtocol.h"
#include "console/WsFrameCodec.h"
#include "stores/StoreDocument.h"

namespace {

void check(const std::vector<DhdFader>& faders) {
    for (const auto& f : faders) {
        // Labels go into event lines: they are valid UTF-8 whatever the console sent.
        if (StoreDocument::repairUtf8(f.label) != f.label) std::abort();
        if (!(f.pan >= -DhdProtocol::kMaxPan && f.pan <= DhdProtocol::kMaxPan) && !std::isnan(f.pan)) std::abort();
    }
}

// One message as the client handles a reply or an update.
void handle(const std::string& text, std::vector<DhdFader>& cache) {
    const auto msg = DhdProtocol::parseObject(text);
    if (!msg) return;
    DhdProtocol::isSuccess(*msg);
    const auto faders = DhdProtocol::extractFaders(msg->getObject("payload"));
    if (!faders) return;
    if (cache.empty()) {
        cache = DhdProtocol::buildFaderList(faders);
    } else {
        for (const auto& [key, value] : *faders) {
            const auto index = DhdProtocol::readInt(key);
            if (!index || value.type() != typeid(Poco::JSON::Object::Ptr)) continue;
            DhdProtocol::patchFader(cache, *index, value.extract<Poco::JSON::Object::Ptr>());
        }
    }
    check(cache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<DhdFader> cache;
    // The whole input as one message.
    handle(std::string(text, size), cache);

    // The input as the byte stream of a connection, in two reads split where the first byte says.
    WsFrameDecoder decoder(131072);
    std::string message;
    bool assembling = false;
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, cut}, {cut, size}}) {
        decoder.feed(text + from, to - from);
        WsFrame frame;
        for (;;) {
            const auto status = decoder.next(frame);
            if (status == WsFrameDecoder::Status::TooLarge) return 0;
            if (status != WsFrameDecoder::Status::Frame) break;
            const int op = frame.flags & WsFrameCodec::kOpcodeMask;
            if (op >= 0x8) continue;  // control frames carry no message
            if (op == 0 && assembling) {
                if (message.size() + frame.payload.size() > 131072) return 0;
                message += frame.payload;
            } else {
                message = frame.payload;
            }
            assembling = (frame.flags & WsFrameCodec::kFin) == 0;
            if (!assembling) handle(message, cache);
        }
    }
    return 0;
}
