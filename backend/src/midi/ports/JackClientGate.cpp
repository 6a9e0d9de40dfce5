#include "midi/ports/JackClientGate.h"

#include <list>
#include <mutex>

namespace {

struct Holders {
    // Held while a holder runs, so a ticket dropped meanwhile waits for it.
    std::mutex mutex;
    std::list<std::function<void()>> letGo;
};

// Never destroyed: a port layer held in a static may let go of its ticket at exit.
Holders& holders() {
    static auto* instance = new Holders;
    return *instance;
}

}  // namespace

std::shared_ptr<void> JackClientGate::enlist(std::function<void()> letGoIfGone) {
    auto& all = holders();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto entry = all.letGo.insert(all.letGo.end(), std::move(letGoIfGone));
    return std::shared_ptr<void>(nullptr, [entry](void*) {
        auto& all = holders();
        std::lock_guard<std::mutex> lock(all.mutex);
        all.letGo.erase(entry);
    });
}

void JackClientGate::beforeOpen() {
    auto& all = holders();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (auto& letGo : all.letGo) letGo();
}
