// libFuzzer target: the receive path of an Ember+ connection (S101 frames, multi-packet
// joining, BER, the Glow reader and the channel model) on arbitrary bytes.
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "console/EmberChannelModel.h"
#include "console/FaderLevels.h"
#include "ember/BerDecoder.h"
#include "ember/BerEncoder.h"
#include "ember/GlowCodec.h"
#include "ember/S101Codec.h"
#include "stores/StoreDocument.h"

namespace {

void checkPrimitives(const BerNode& node) {
    if (!node.constructed) {
        if (auto r = BerDecoder::real(node.value); r && std::isfinite(*r)) {
            // What we decode we encode back to the same number; a subnormal, which the
            // encoder cannot write, to its nearest normal neighbour or zero, of its sign.
            const auto again = BerDecoder::real(BerEncoder::realContent(*r));
            if (!again) std::abort();
            if (std::isnormal(*r) || *r == 0.0) {
                if (*again != *r) std::abort();
            } else if ((*again != 0.0 && std::fabs(*again) != DBL_MIN) || std::signbit(*again) != std::signbit(*r)) {
                std::abort();
            }
        }
        if (auto i = BerDecoder::integer(node.value)) {
            if (BerDecoder::integer(BerEncoder::integerContent(*i)) != i) std::abort();
        }
        if (auto oid = BerDecoder::relativeOid(node.value)) {
            if (BerDecoder::relativeOid(BerEncoder::relativeOidContent(*oid)) != oid) std::abort();
        }
    }
    for (const auto& child : node.children) checkPrimitives(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Plain BER on the whole input, with small limits so deep, long and costly cases are reached.
    BerDecoder::Limits limits{4096, 16, 32 * size + 4096};
    const auto direct = BerDecoder::decode(data, size, limits);
    if (direct.status == BerDecoder::Status::Ok) {
        if (direct.consumed == 0 || direct.consumed > size) std::abort();
        if (direct.treeBytes > limits.maxTreeBytes) std::abort();
        checkPrimitives(direct.node);
    }

    // The stream path, fed in two reads split where the first byte says.
    S101Decoder frames;
    EmberMessageReader messages;
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    std::vector<EmberChannelState> channels;
    for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, cut}, {cut, size}}) {
        S101Decoder::Output framed;
        frames.feed(data + from, to - from, framed);
        EmberMessageReader::Output decoded;
        for (const auto& p : framed.packets) messages.onPacket(p, decoded);
        std::vector<DiscoveredParam> params;
        std::vector<std::vector<int>> nodes;
        for (const auto& root : decoded.roots) {
            EmberChannelModel::collectParams(root, params);
            EmberChannelModel::collectNodes(root, nodes);
        }
        if (channels.empty()) channels = EmberChannelModel::buildChannels(params);
        for (const auto& p : params) EmberChannelModel::applyParamUpdate(channels, p);
        for (const auto& ch : channels) {
            // A level is always one a fader can show, and a label is valid UTF-8.
            if (!(ch.fader >= FaderLevels::kClosedDb && ch.fader <= FaderLevels::kMaxDb)) std::abort();
            if (StoreDocument::repairUtf8(ch.label) != ch.label) std::abort();
        }
        if (!framed.error.empty() && !frames.failed()) std::abort();
    }
    return 0;
}
