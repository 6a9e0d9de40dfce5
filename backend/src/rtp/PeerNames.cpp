/*
 * take() picks a name with distinct() and reserves it under one lock, so two peers never get the
 * same name; release() frees it again.
 */
#include "rtp/PeerNames.h"

std::string PeerNames::distinct(const std::string& sent, const std::string& address,
                                const std::function<bool(const std::string&)>& held) {
    const std::string base = sent.empty() ? address : sent;
    if (!held(base)) return base;
    // Numbering starts at 2. With "Studio" and "Studio (2)" held, the result is "Studio (3)".
    for (unsigned n = 2;; ++n) {
        std::string numbered = base + " (" + std::to_string(n) + ")";
        if (!held(numbered)) return numbered;
    }
}

std::string PeerNames::take(const std::string& sent, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string name = distinct(sent, address, [this](const std::string& n) { return held.count(n) > 0; });
    held.insert(name);
    return name;
}

void PeerNames::release(const std::string& name) {
    if (name.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    held.erase(name);
}

std::size_t PeerNames::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
}
