#pragma once

#include <string>

// What the web layer may ask of the control API server. Both sit on one level
// and never include each other: the server implements this, and the service
// hands it to the web layer.
class ControlApi {
public:
    virtual ~ControlApi() = default;
    virtual bool isRunning() const = 0;
    virtual int port() const = 0;
    // Takes the token at once; restarts only when the effective port (0 when
    // disabled) or the running state has to change. A port it cannot open changes
    // nothing (the old one keeps serving) and is answered with its cause; empty: applied.
    virtual std::string reconfigure(bool enabled, int port, const std::string& token) = 0;
    // Why it does not listen although enabled (its stored port, tried again until it
    // opens), in words that stay the same from one version to the next; empty while it
    // listens or is switched off.
    virtual std::string cause() const { return {}; }
};
