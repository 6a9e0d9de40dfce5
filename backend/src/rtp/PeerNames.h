#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

// The names RTP-MIDI peers are listed, routed and kept as surfaces by. Every
// peer of the endpoints that share one table goes by a name no other holds: a
// peer that sent no session name goes by its control address ("192.0.2.5:5004"),
// and one whose name another peer holds goes by that name with the lowest free
// number from 2 ("Studio (2)"). A name stays with its peer while it is connected
// (and while a lost peer of ours is invited again) and is free once it goes, so
// the table holds no more names than there are peers.
class PeerNames {
public:
    // The rule alone: `sent` (the address when empty) or its first numbered form
    // that `held` does not hold.
    static std::string distinct(const std::string& sent, const std::string& address,
                                const std::function<bool(const std::string&)>& held);

    // Reserves and returns the name for a peer that sent `sent` from `address`.
    std::string take(const std::string& sent, const std::string& address);
    // Frees a name taken before; an empty name is none.
    void release(const std::string& name);
    std::size_t size() const;

private:
    mutable std::mutex mutex;
    std::set<std::string> held;
};
