#pragma once

#include "control/VirtualMixer.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

// One request as the console protocol's peers send it, read leniently: absent keys
// are empty (0 for "msgID"), and trailing "/" are cut off the path ("/" stays).
struct ControlRequest {
    std::string method;
    int msgID = 0;
    std::string path;
    Poco::Dynamic::Var payload;  // empty when absent or null
    std::string token;

    static ControlRequest read(const Poco::JSON::Object& message);
};

// One control API connection's conversation, with no socket inside: message texts
// in, reply and update texts out. It keeps the connection's authentication, its
// subscription and what it last told the peer of each fader.
//
// A "set" that gives a console a command does not hold the conversation: the next
// message is read while it waits, and its reply comes from replies() once the command
// went out or was dropped (a newer set of the same control replaces it: "superseded by
// a newer value"). Replies to sets keep the order the sets came in; every other request
// is answered at once.
class ControlSession {
public:
    // Wrong "auth" tokens a connection may send; the last one ends it.
    static constexpr int kMaxWrongTokens = 5;
    // How long an address that sent kMaxWrongTokens wrong tokens is refused, unchecked.
    static constexpr int kTokenPauseSeconds = 30;
    // Sets waiting for their replies at most; at that many, no further message is read.
    static constexpr std::size_t kMaxWaitingSets = 64;

    // How a token that came in compares with the configured one; Paused: its sender
    // guessed too often and it was not compared.
    enum class TokenVerdict { Right, Wrong, Paused };
    using TokenCheck = std::function<TokenVerdict(const std::string& given, const std::string& token)>;
    // Byte for byte, in time that tells nothing of where they differ.
    static TokenVerdict compareTokens(const std::string& given, const std::string& token);

    struct Answer {
        std::optional<std::string> reply;  // none for a text that is not a JSON object
        bool close = false;                // the connection must end after the reply
    };

    // `authenticated`: the handshake already carried the right token. `wake` runs, on any
    // thread, when a waiting set's command settled: it may only wake the connection.
    ControlSession(const VirtualMixer& mixer, bool authenticated, TokenCheck checkToken = compareTokens,
                   std::function<void()> wake = {});
    ~ControlSession();
    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    // `token`: the configured token now (empty: none needed); `activeCount` is
    // asked only when a reply shows the number of open connections.
    Answer handleMessage(const std::string& text, const std::string& token, const std::function<int()>& activeCount);
    // The "update" message for every fader that changed since this connection was
    // last told of it; none when nothing changed or the connection is not subscribed.
    std::optional<std::string> push();

    // The replies to sets that are due, in the order the sets came.
    std::vector<std::string> replies();
    // Sets whose replies have not gone out yet.
    std::size_t waitingSets() const { return sets.size(); }
    bool full() const { return sets.size() >= kMaxWaitingSets; }
    // Until the earliest waiting command's window ends; nothing while none waits on time
    // (those being written are told by `wake`).
    std::optional<Clock::Micros> nextLook() const;

    bool authenticated() const { return authed; }
    bool subscribed() const { return subscribedFlag; }

    // The keys of `now` whose JSON text differs from `before` (or that `before` lacks).
    static Poco::JSON::Object::Ptr changedKeys(const Poco::JSON::Object& now, const Poco::JSON::Object* before);

private:
    Answer _dispatch(const ControlRequest& request, const std::string& token, const std::function<int()>& activeCount);
    // The value a "get" answers with, or the fault.
    std::optional<ControlFault> _get(const std::string& path, const std::function<int()>& activeCount,
                                     Poco::Dynamic::Var& payload) const;
    void _prime();
    // A set's reply: at once when nothing waits before it, else in its turn.
    Answer _set(const ControlRequest& request);

    struct WaitingSet {
        ControlRequest request;
        VirtualMixer::Given given;
        std::optional<std::string> reply;
    };

    const VirtualMixer& mixer;
    const TokenCheck checkToken;
    bool authed;
    bool subscribedFlag = false;
    int wrongTokens = 0;
    std::map<std::int32_t, Poco::JSON::Object::Ptr> cache;
    // Outlives this conversation in the tickets it is handed to; emptied when it ends.
    std::shared_ptr<std::function<void()>> wake;
    std::deque<WaitingSet> sets;
};
