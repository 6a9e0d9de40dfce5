/*
 * Serves one control API connection in JSON. handleMessage parses a message into a ControlRequest,
 * then _dispatch checks the token and routes auth, subscribe, get and set; each reply echoes
 * method and msgID. A set goes to the mixer and may settle later, so sets wait in `sets` in
 * arrival order. replies() hands out answers only from the front, which keeps that order, and
 * nextLook tells the caller when to look again. After a faders subscription, push compares each
 * fader's JSON with `cache` and sends only the keys that changed.
 */
#include "control/ControlSession.h"

#include "console/DhdClient.h"
#include "console/DhdProtocol.h"
#include "core/JsonAnswer.h"
#include "core/SecretCompare.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Stringifier.h>

#include <algorithm>
#include <sstream>

using Poco::Dynamic::Var;
using Poco::JSON::Object;

namespace {

// A missing key, or one that will not convert, reads as empty text instead of failing.
std::string textOf(const Object& message, const char* key) {
    if (!message.has(key)) return {};
    try {
        return message.get(key).convert<std::string>();
    } catch (const Poco::Exception&) {
        return {};
    }
}

// A value's JSON text; none for a value that has no such text.
std::optional<std::string> jsonText(const Var& value) {
    // Values are compared by this text, so two values that both have none compare equal, as two
    // nullopts.
    try {
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(value, out);
        return out.str();
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

// compare clips to the text's length, so a text shorter than the prefix never matches.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool isFadersPath(const std::string& path) {
    return path == VirtualMixer::kFadersPath || startsWith(path, VirtualMixer::kFaderPrefix);
}

Object base(const ControlRequest& request) {
    Object reply;
    reply.set("method", request.method);
    reply.set("msgID", request.msgID);
    return reply;
}

// An empty payload leaves the key out entirely.
std::string success(const ControlRequest& request, const Var& payload = Var()) {
    Object reply = base(request);
    reply.set("path", request.path);
    if (!payload.isEmpty()) reply.set("payload", payload);
    reply.set("success", true);
    return toJson(reply);
}

std::string failure(const ControlRequest& request, ControlFault fault) {
    Object reply = base(request);
    // The path is echoed only when one was given.
    if (!request.path.empty()) reply.set("path", request.path);
    Object::Ptr error = new Object;
    error->set("code", controlFaultCode(fault));
    error->set("message", std::string(controlFaultMessage(fault)));
    reply.set("error", error);
    reply.set("success", false);
    return toJson(reply);
}

}  // namespace

ControlRequest ControlRequest::read(const Object& message) {
    ControlRequest request;
    request.method = textOf(message, "method");
    if (message.has("msgID")) {
        try {
            const Var id = message.get("msgID");
            // An empty msgID keeps the default, and one that does not convert to int becomes 0.
            if (!id.isEmpty()) request.msgID = id.convert<int>();
        } catch (const Poco::Exception&) {
            request.msgID = 0;
        }
    }
    // Trailing slashes are cut but a lone "/" is kept: "/a//" becomes "/a".
    request.path = textOf(message, "path");
    while (request.path.size() >= 2 && request.path.back() == '/') request.path.pop_back();
    if (message.has("payload")) request.payload = message.get("payload");
    request.token = textOf(message, "token");
    return request;
}

ControlSession::ControlSession(const VirtualMixer& mixer_, bool authenticated, TokenCheck checkToken_,
                               std::function<void()> wake_)
    : mixer(mixer_),
      checkToken(std::move(checkToken_)),
      authed(authenticated),
      wake(std::make_shared<std::function<void()>>(std::move(wake_))) {}

ControlSession::~ControlSession() {
    // A command that settles later finds nobody to wake; the settling thread holds its
    // session's lock, so waiting for that lock here means no wake is under way any more.
    for (auto& set : sets)
        if (set.given.ticket) set.given.client->commands().whenSettled(set.given.ticket, [] {});
}

ControlSession::TokenVerdict ControlSession::compareTokens(const std::string& given, const std::string& token) {
    // Never gives Paused; that verdict can only come from another TokenCheck.
    return sameSecret(given, token) ? TokenVerdict::Right : TokenVerdict::Wrong;
}

ControlSession::Answer ControlSession::handleMessage(const std::string& text, const std::string& token,
                                                     const std::function<int()>& activeCount) {
    const Object::Ptr message = DhdProtocol::parseObject(text);
    if (!message) return {};
    return _dispatch(ControlRequest::read(*message), token, activeCount);
}

ControlSession::Answer ControlSession::_dispatch(const ControlRequest& request, const std::string& token,
                                                 const std::function<int()>& activeCount) {
    if (request.method == "auth") {
        // With no token configured, any auth succeeds whatever was given.
        const TokenVerdict verdict = token.empty() ? TokenVerdict::Right : checkToken(request.token, token);
        if (verdict == TokenVerdict::Right) {
            authed = true;
            Object reply = base(request);
            reply.set("token", request.token);
            reply.set("success", true);
            return {toJson(reply)};
        }
        // A wrong token takes back an earlier success; guessing ends after a few tries.
        authed = false;
        const ControlFault fault = verdict == TokenVerdict::Paused ? ControlFault::TokensPaused : ControlFault::InvalidToken;
        // wrongTokens is never reset here, not even by a right token. Once it reaches
        // kMaxWrongTokens, the answer's flag asks the caller to end the connection.
        return {failure(request, fault), ++wrongTokens >= kMaxWrongTokens};
    }
    // With a token configured, every other method needs a current auth; with none, all pass.
    if (!token.empty() && !authed) return {failure(request, ControlFault::Unauthorized)};

    if (request.method == "subscribe") {
        // The cache is reset to the present state, so the first push reports only later changes.
        if (isFadersPath(request.path)) {
            _prime();
            subscribedFlag = true;
            return {success(request)};
        }
        // These paths are accepted, but push only ever reports faders.
        if (request.path == VirtualMixer::kGeneralPath || request.path == VirtualMixer::kPresetPath ||
            request.path == VirtualMixer::kPresetsPath)
            return {success(request)};
        return {failure(request, ControlFault::InvalidPath)};
    }
    if (request.method == "get") {
        Var payload;
        if (auto fault = _get(request.path, activeCount, payload)) return {failure(request, *fault)};
        return {success(request, payload)};
    }
    if (request.method == "set") return _set(request);
    return {failure(request, ControlFault::UnknownMethod)};
}

std::optional<ControlFault> ControlSession::_get(const std::string& path, const std::function<int()>& activeCount,
                                                 Var& payload) const {
    if (path == VirtualMixer::kGeneralPath) {
        // activeCount is called only for the general path.
        payload = mixer.generalJson(activeCount());
    } else if (path == VirtualMixer::kPresetPath) {
        payload = mixer.currentPreset();
    } else if (path == VirtualMixer::kPresetsPath) {
        payload = mixer.presetsJson();
    } else if (path == VirtualMixer::kFadersPath) {
        payload = VirtualMixer::fadersJson(mixer.snapshot());
    } else if (startsWith(path, VirtualMixer::kFaderPrefix)) {
        // One whole fader; its keys are not paths of their own.
        const std::string rest = path.substr(std::string(VirtualMixer::kFaderPrefix).size());
        // A rest of "3" reads fader 3, while "3/level" is refused because a fader's keys are not
        // paths.
        if (rest.find('/') != std::string::npos) return ControlFault::InvalidPath;
        // Text that is not a number reads as 0 and so matches only a fader with id 0.
        const int id = DhdProtocol::readInt(rest).value_or(0);
        const auto rows = mixer.snapshot();
        const auto row = std::find_if(rows.begin(), rows.end(), [id](const FaderRow& r) { return r.id == id; });
        if (row == rows.end()) return ControlFault::InvalidPath;
        payload = VirtualMixer::faderJson(*row);
    } else {
        return ControlFault::InvalidPath;
    }
    return std::nullopt;
}

ControlSession::Answer ControlSession::_set(const ControlRequest& request) {
    // giveSet either answers at once, with or without a fault, or hands back a ticket on a
    // client's command queue that settles later.
    WaitingSet set{request, mixer.giveSet(request.path, request.payload), std::nullopt};
    if (!set.given.ticket) set.reply = set.given.fault ? failure(request, *set.given.fault) : success(request);
    // An immediate answer goes out directly only when nothing waits ahead of it; otherwise it
    // queues, so replies keep request order.
    if (sets.empty() && set.reply) return {std::move(set.reply)};
    if (set.given.ticket) {
        // The callback holds only a weak pointer, so a session destroyed before the command
        // settles is not woken, and an empty function is skipped.
        std::weak_ptr<std::function<void()>> weak = wake;
        set.given.client->commands().whenSettled(set.given.ticket, [weak] {
            if (auto w = weak.lock(); w && *w) (*w)();
        });
    }
    sets.push_back(std::move(set));
    return {};
}

std::vector<std::string> ControlSession::replies() {
    std::vector<std::string> out;
    while (!sets.empty()) {
        auto& set = sets.front();
        // An unsettled ticket at the front stops the loop and holds back every later answer, even
        // one already known.
        if (!set.reply) {
            const auto outcome = set.given.client->commands().settled(set.given.ticket);
            if (!outcome) break;
            const auto fault = VirtualMixer::faultOf(*outcome);
            set.reply = fault ? failure(set.request, *fault) : success(set.request);
        }
        out.push_back(std::move(*set.reply));
        sets.pop_front();
    }
    return out;
}

std::optional<Clock::Micros> ControlSession::nextLook() const {
    std::optional<Clock::Micros> soonest;
    for (const auto& set : sets) {
        // Answered or ticketless entries need no look.
        if (set.reply || !set.given.ticket) continue;
        // The smallest value any pending ticket reports is when the caller should call replies
        // again.
        if (const auto left = set.given.client->commands().left(set.given.ticket))
            soonest = soonest ? std::min(*soonest, *left) : *left;
    }
    return soonest;
}

void ControlSession::_prime() {
    cache.clear();
    for (const auto& row : mixer.snapshot()) cache[row.id] = VirtualMixer::faderJson(row);
}

Object::Ptr ControlSession::changedKeys(const Object& now, const Object* before) {
    Object::Ptr changed = new Object;
    for (const auto& [key, value] : now) {
        // A key counts as changed when it is new or its JSON text differs; with no earlier object,
        // every key counts.
        if (before && before->has(key) && jsonText(value) == jsonText(before->get(key))) continue;
        changed->set(key, value);
    }
    return changed;
}

std::optional<std::string> ControlSession::push() {
    if (!subscribedFlag) return std::nullopt;
    Object::Ptr faders = new Object;
    for (const auto& row : mixer.snapshot()) {
        Object::Ptr now = VirtualMixer::faderJson(row);
        auto cached = cache.find(row.id);
        Object::Ptr changed = changedKeys(*now, cached == cache.end() ? nullptr : cached->second.get());
        // Faders are keyed by their id as text, such as "7", each with only its changed keys.
        if (changed->size() > 0) faders->set(std::to_string(row.id), changed);
        // The cache takes the new object even when nothing changed, so the next push compares
        // against it.
        cache[row.id] = now;
    }
    // With no change anywhere, no update is sent.
    if (faders->size() == 0) return std::nullopt;
    // Rows that are gone are not reported; their entries stay.
    Object::Ptr mixer0 = new Object;
    mixer0->set("faders", faders);
    Object::Ptr mixers = new Object;
    mixers->set("0", mixer0);
    Object::Ptr audio = new Object;
    audio->set("mixers", mixers);
    Object::Ptr payload = new Object;
    payload->set("audio", audio);
    // The update nests as payload.audio.mixers["0"].faders; mixer 0 is the only one reported.
    Object update;
    update.set("method", std::string("update"));
    update.set("payload", payload);
    return toJson(update);
}
