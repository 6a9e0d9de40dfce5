/*
 * Builds Glow request messages by nesting BerEncoder elements: Root, then RootElementCollection,
 * then context-0 wrappers around each element. Reads decoded trees back into parameters and paths.
 * readPath and readNumber give an element's identity, and readParameter pulls fields out of a
 * contents set. A Walker recurses depth first, carrying the parent path so that plain elements get
 * full paths. walk hands results to callbacks; elements instead fills a list through the same
 * Walker, with empty callbacks.
 */
#include "ember/GlowCodec.h"

#include "ember/BerEncoder.h"

#include <limits>
#include <utility>

using Bytes = GlowCodec::Bytes;
using E = BerEncoder;

namespace {

Bytes commandBody(int command) {
    Bytes body = E::context(0, E::integer(command));
    // -1 encodes as the single content byte 0xFF.
    appendBytes(body, E::context(1, E::integer(-1)));  // directory field mask: all fields
    return body;
}

// The value sits at context 2 of the contents set, the same field that readParameter reads back.
Bytes setParameter(const GlowCodec::Path& path, const Bytes& value) {
    Bytes body = E::context(0, E::relativeOid(path));
    appendBytes(body, E::context(1, E::set(E::context(2, value))));
    return GlowCodec::root({E::application(GlowCodec::kQualifiedParameter, body)});
}

// The single element inside an explicit context wrapper.
const BerNode* inner(const BerNode* wrapper) {
    // Accepting null lets callers pass a contextChild result straight in. A primitive wrapper has
    // no inner element.
    if (!wrapper || !wrapper->constructed || wrapper->children.empty()) return nullptr;
    return &wrapper->children.front();
}

// type stays None for a constructed or non-universal element, or for content that does not decode.
// Octet strings are typed but their bytes are not kept.
GlowValue readValue(const BerNode& v) {
    GlowValue out;
    if (v.constructed || v.cls != BerNode::Universal) return out;
    switch (v.tag) {
        case berTag::Integer:
            if (auto i = BerDecoder::integer(v.value)) {
                out.type = GlowValue::Integer;
                out.integer = *i;
                // Integers fill real as well, so readers of numeric fields can always use real.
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
    // Example: rootCommand(32) yields Root[RootElementCollection[ctx0[Command[ctx0[32],
    // ctx1[-1]]]]].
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
    // The command goes among the node's children at context 2, wrapped in an ElementCollection,
    // which is where the walker looks for children.
    appendBytes(body, E::context(2, elementCollection({command(cmd)})));
    return root({E::application(kQualifiedNode, body)});
}

Bytes GlowCodec::setInteger(const Path& path, std::int64_t value) { return setParameter(path, E::integer(value)); }
Bytes GlowCodec::setReal(const Path& path, double value) { return setParameter(path, E::real(value)); }
Bytes GlowCodec::setBoolean(const Path& path, bool value) { return setParameter(path, E::boolean(value)); }

GlowCodec::Path GlowCodec::readPath(const BerNode& element) {
    const BerNode* oid = inner(element.contextChild(0));
    // Any failure gives an empty path, the same as the root's. note and enterNode treat an empty
    // path as nothing to report.
    if (!oid || !oid->is(BerNode::Universal, berTag::RelativeOid) || oid->constructed) return {};
    auto path = BerDecoder::relativeOid(oid->value);
    return path ? std::move(*path) : Path{};
}

std::optional<std::int32_t> GlowCodec::readNumber(const BerNode& element) {
    const BerNode* number = inner(element.contextChild(0));
    if (!number || number->constructed || !number->is(BerNode::Universal, berTag::Integer)) return std::nullopt;
    const auto v = BerDecoder::integer(number->value);
    // Negative numbers and numbers above int32 max are refused, so the value always fits a Path
    // entry.
    if (!v || *v < 0 || *v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

namespace {

// Identifier and value from a parameter's contents set, the same in both forms.
GlowParameter readParameter(const BerNode& element, GlowCodec::Path path) {
    // Contents fields read here: 0 identifier, 2 value, 3 minimum, 4 maximum, 7 or 15 enumeration,
    // 8 factor, 9 online, 10 formula. An unreadable field keeps its default.
    GlowParameter out;
    out.path = std::move(path);
    const BerNode* set = inner(element.contextChild(1));
    if (!set || !set->is(BerNode::Universal, berTag::Set)) return out;
    if (const BerNode* id = inner(set->contextChild(0)); id && id->is(BerNode::Universal, berTag::Utf8String))
        out.identifier = BerDecoder::text(id->value);
    if (const BerNode* value = inner(set->contextChild(2))) out.value = readValue(*value);
    // Minimum and maximum accept integer or real, returned as a double through real, which
    // readValue fills for both types.
    const auto number = [&](std::uint32_t field) -> std::optional<double> {
        const BerNode* v = inner(set->contextChild(field));
        if (!v) return std::nullopt;
        const GlowValue read = readValue(*v);
        if (read.type != GlowValue::Integer && read.type != GlowValue::Real) return std::nullopt;
        return read.real;
    };
    out.minimum = number(3);
    out.maximum = number(4);
    if (const BerNode* v = inner(set->contextChild(8)); v && v->is(BerNode::Universal, berTag::Integer) && !v->constructed)
        if (const auto f = BerDecoder::integer(v->value); f && *f != 0) out.factor = *f;
    out.enumeration = set->contextChild(7) != nullptr || set->contextChild(15) != nullptr;
    if (const BerNode* v = inner(set->contextChild(9)); v && v->is(BerNode::Universal, berTag::Boolean) && !v->constructed)
        out.online = BerDecoder::boolean(v->value);
    if (const BerNode* v = inner(set->contextChild(10)); v && v->is(BerNode::Universal, berTag::Utf8String))
        out.formula = !v->value.empty();
    return out;
}

bool transparent(const BerNode& node) {
    // Transparent elements pass their parent's path to their children. Any other element, such as
    // a command or a matrix, passes null, so plain elements inside it get no path and only
    // qualified ones are found.
    if (node.cls != BerNode::Application) return true;  // context wrappers, sets, sequences
    return node.tag == GlowCodec::kRoot || node.tag == GlowCodec::kRootElementCollection ||
           node.tag == GlowCodec::kElementCollection;
}

// Holds references to the caller's function objects, so it must not outlive the walk or elements
// call that builds it. found is null during walk, which makes note do nothing.
struct Walker {
    const std::function<void(GlowParameter&&)>& onParameter;
    const std::function<void(const GlowCodec::Path&)>& onNode;
    const std::function<void(const GlowCodec::Path&, GlowCodec::NodeContents&&)>& onNodeContents;
    std::vector<GlowCodec::Element>* found = nullptr;

    void note(const GlowCodec::Path& path, GlowCodec::Kind kind, bool qualified) {
        if (found && !path.empty()) found->push_back({path, kind, qualified});
    }

    // A matrix, function or template: named, and only qualified elements inside it are found.
    bool other(const BerNode& node, const GlowCodec::Path* parent) {
        using G = GlowCodec;
        using K = G::Kind;
        // Only notes the element. Because these tags are not transparent, walk then descends into
        // them with a null parent.
        switch (node.tag) {
            case G::kQualifiedMatrix:
                note(G::readPath(node), K::Matrix, true);
                return true;
            case G::kQualifiedFunction:
                note(G::readPath(node), K::Function, true);
                return true;
            case G::kQualifiedTemplate:
                note(G::readPath(node), K::Template, true);
                return true;
            case G::kMatrix:
            case G::kFunction:
            case G::kTemplate:
                if (const auto path = childPath(node, parent))
                    note(*path, node.tag == G::kMatrix ? K::Matrix : node.tag == G::kFunction ? K::Function : K::Template,
                         false);
                return true;
            default:
                return false;
        }
    }

    // `parent` is null where a plain element could not say whose child it is.
    void walk(const BerNode& node, const GlowCodec::Path* parent) {
        using G = GlowCodec;
        if (node.cls == BerNode::Application) {
            switch (node.tag) {
                case G::kQualifiedParameter: {
                    auto path = G::readPath(node);
                    note(path, G::Kind::Parameter, true);
                    if (onParameter) onParameter(readParameter(node, std::move(path)));
                    // Parameters are not descended into.
                    return;
                }
                case G::kQualifiedNode:
                    enterNode(node, G::readPath(node), true);
                    return;
                case G::kParameter:
                    if (const auto path = childPath(node, parent)) {
                        note(*path, G::Kind::Parameter, false);
                        if (onParameter) onParameter(readParameter(node, *path));
                    }
                    return;
                case G::kNode:
                    if (const auto path = childPath(node, parent))
                        enterNode(node, *path, false);
                    else if (const BerNode* children = node.contextChild(2))
                        walk(*children, nullptr);
                    return;
                default:
                    other(node, parent);
                    break;
            }
        }
        const GlowCodec::Path* inside = transparent(node) ? parent : nullptr;
        for (const auto& child : node.children) walk(child, inside);
    }

    // A node whose path cannot be read is not reported; plain elements inside it have no path.
    void enterNode(const BerNode& node, const GlowCodec::Path& path, bool qualified) {
        note(path, GlowCodec::Kind::Node, qualified);
        if (onNode && !path.empty()) onNode(path);
        if (onNodeContents && !path.empty()) {
            GlowCodec::NodeContents contents;
            if (const BerNode* set = inner(node.contextChild(1)); set && set->is(BerNode::Universal, berTag::Set)) {
                if (const BerNode* id = inner(set->contextChild(0)); id && id->is(BerNode::Universal, berTag::Utf8String))
                    contents.identifier = BerDecoder::text(id->value);
                if (const BerNode* v = inner(set->contextChild(3));
                    v && v->is(BerNode::Universal, berTag::Boolean) && !v->constructed)
                    contents.online = BerDecoder::boolean(v->value);
            }
            onNodeContents(path, std::move(contents));
        }
        if (const BerNode* children = node.contextChild(2)) walk(*children, path.empty() ? nullptr : &path);
    }

    // Needs both a parent path and a readable number. Example: parent {1,2} and number 3 give
    // {1,2,3}.
    static std::optional<GlowCodec::Path> childPath(const BerNode& node, const GlowCodec::Path* parent) {
        const auto number = GlowCodec::readNumber(node);
        if (!parent || !number) return std::nullopt;
        GlowCodec::Path path;
        path.reserve(parent->size() + 1);
        path = *parent;
        path.push_back(*number);
        return path;
    }
};

}  // namespace

GlowParameter GlowCodec::readQualifiedParameter(const BerNode& element) {
    return readParameter(element, readPath(element));
}

void GlowCodec::walk(const BerNode& node, const std::function<void(GlowParameter&&)>& onParameter,
                     const std::function<void(const Path&)>& onNode,
                     const std::function<void(const Path&, NodeContents&&)>& onNodeContents) {
    // With an empty root path, a top-level plain node numbered 1 gets the path {1}.
    const Path root;
    Walker{onParameter, onNode, onNodeContents}.walk(node, &root);
}

std::vector<GlowCodec::Element> GlowCodec::elements(const BerNode& node) {
    std::vector<Element> found;
    const Path root;
    // Empty functions make the Walker's callback checks skip every call.
    const std::function<void(GlowParameter&&)> noParameter;
    const std::function<void(const Path&)> noNode;
    const std::function<void(const Path&, NodeContents&&)> noContents;
    Walker{noParameter, noNode, noContents, &found}.walk(node, &root);
    return found;
}

bool GlowCodec::emptyRoot(const BerNode& node) {
    // The root must hold exactly one child.
    if (!node.is(BerNode::Application, kRoot) || node.children.size() != 1) return false;
    const BerNode& collection = node.children.front();
    return collection.is(BerNode::Application, kRootElementCollection) && collection.children.empty();
}

const char* GlowCodec::kindName(Kind kind) {
    switch (kind) {
        case Kind::Node:
            return "node";
        case Kind::Parameter:
            return "parameter";
        case Kind::Matrix:
            return "matrix";
        case Kind::Function:
            return "function";
        case Kind::Template:
            return "template";
    }
    // Reached only for a value outside the enumerators.
    return "element";
}
