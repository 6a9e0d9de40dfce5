#include "ember/GlowCodec.h"

#include "ember/BerEncoder.h"

using Bytes = GlowCodec::Bytes;
using E = BerEncoder;

namespace {

Bytes commandBody(int command) {
    Bytes body = E::context(0, E::integer(command));
    appendBytes(body, E::context(1, E::integer(-1)));  // directory field mask: all fields
    return body;
}

Bytes setParameter(const GlowCodec::Path& path, const Bytes& value) {
    Bytes body = E::context(0, E::relativeOid(path));
    appendBytes(body, E::context(1, E::set(E::context(2, value))));
    return GlowCodec::root({E::application(GlowCodec::kQualifiedParameter, body)});
}

// The single element inside an explicit context wrapper.
const BerNode* inner(const BerNode* wrapper) {
    if (!wrapper || !wrapper->constructed || wrapper->children.empty()) return nullptr;
    return &wrapper->children.front();
}

GlowValue readValue(const BerNode& v) {
    GlowValue out;
    if (v.constructed || v.cls != BerNode::Universal) return out;
    switch (v.tag) {
        case berTag::Integer:
            if (auto i = BerDecoder::integer(v.value)) {
                out.type = GlowValue::Integer;
                out.integer = *i;
                out.real = static_cast<double>(*i);
            }
            break;
        case berTag::Real:
            if (auto r = BerDecoder::real(v.value)) {
                out.type = GlowValue::Real;
                out.real = *r;
                // Cut toward zero only where the result fits.
                if (*r > -9.2e18 && *r < 9.2e18) out.integer = static_cast<std::int64_t>(*r);
            }
            break;
        case berTag::Utf8String:
            out.type = GlowValue::String;
            out.text = BerDecoder::text(v.value);
            break;
        case berTag::Boolean:
            if (auto b = BerDecoder::boolean(v.value)) {
                out.type = GlowValue::Boolean;
                out.boolean = *b;
            }
            break;
        case berTag::OctetString:
            out.type = GlowValue::Octets;
            break;
        default:
            break;
    }
    return out;
}

}  // namespace

Bytes GlowCodec::root(const std::vector<Bytes>& elements) {
    Bytes collection;
    for (const auto& el : elements) appendBytes(collection, E::context(0, el));
    return E::application(kRoot, E::application(kRootElementCollection, collection));
}

Bytes GlowCodec::command(int command) { return E::application(kCommand, commandBody(command)); }

Bytes GlowCodec::elementCollection(const std::vector<Bytes>& elements) {
    Bytes content;
    for (const auto& el : elements) appendBytes(content, E::context(0, el));
    return E::application(kElementCollection, content);
}

Bytes GlowCodec::rootCommand(int cmd) { return root({command(cmd)}); }

Bytes GlowCodec::nodeCommand(const Path& path, int cmd) {
    Bytes body = E::context(0, E::relativeOid(path));
    appendBytes(body, E::context(2, elementCollection({command(cmd)})));
    return root({E::application(kQualifiedNode, body)});
}

Bytes GlowCodec::setInteger(const Path& path, std::int64_t value) { return setParameter(path, E::integer(value)); }
Bytes GlowCodec::setReal(const Path& path, double value) { return setParameter(path, E::real(value)); }
Bytes GlowCodec::setBoolean(const Path& path, bool value) { return setParameter(path, E::boolean(value)); }

GlowCodec::Path GlowCodec::readPath(const BerNode& element) {
    const BerNode* oid = inner(element.contextChild(0));
    if (!oid || !oid->is(BerNode::Universal, berTag::RelativeOid) || oid->constructed) return {};
    auto path = BerDecoder::relativeOid(oid->value);
    return path ? *path : Path{};
}

GlowParameter GlowCodec::readQualifiedParameter(const BerNode& element) {
    GlowParameter out;
    out.path = readPath(element);
    const BerNode* set = inner(element.contextChild(1));
    if (!set || !set->is(BerNode::Universal, berTag::Set)) return out;
    if (const BerNode* id = inner(set->contextChild(0)); id && id->is(BerNode::Universal, berTag::Utf8String))
        out.identifier = BerDecoder::text(id->value);
    if (const BerNode* value = inner(set->contextChild(2))) out.value = readValue(*value);
    return out;
}

void GlowCodec::walk(const BerNode& node, const std::function<void(const GlowParameter&)>& onParameter,
                     const std::function<void(const Path&)>& onNode) {
    if (node.is(BerNode::Application, kQualifiedParameter)) {
        if (onParameter) onParameter(readQualifiedParameter(node));
        return;
    }
    if (node.is(BerNode::Application, kQualifiedNode)) {
        if (onNode) onNode(readPath(node));
        if (const BerNode* children = node.contextChild(2)) walk(*children, onParameter, onNode);
        return;
    }
    for (const auto& child : node.children) walk(child, onParameter, onNode);
}
