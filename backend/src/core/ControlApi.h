#pragma once

// What the web layer may ask of the control API server. Both sit on one level
// and never include each other: the server implements this, and the service
// hands it to the web layer.
class ControlApi {
public:
    virtual ~ControlApi() = default;
    virtual bool isRunning() const = 0;
    virtual int port() const = 0;
};
