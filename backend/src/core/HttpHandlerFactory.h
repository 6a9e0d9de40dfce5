#pragma once

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/SharedPtr.h>

// A handler factory whose open connections its server can end: each connection
// listens to the base's stop event, which only a derived class may fire.
class HttpHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    using Ptr = Poco::SharedPtr<HttpHandlerFactory>;

    // Every open connection ends: at once with `abortCurrent`, else once its
    // request under way has been answered.
    void endConnections(bool abortCurrent) { serverStopped(this, abortCurrent); }
    // What each connection listens to.
    Poco::BasicEvent<const bool>& stopEvent() { return serverStopped; }

    // What the head of a remote connection's first request shows of its sender, for the
    // places a door keeps for those who have shown the right it asks for (a password's
    // session, a token): Open where it asks for none. Read on the accepting thread, so
    // it must answer at once. A secret a sender may guess is judged by its form only
    // (Proven: it is there, and its handler checks it, counted, before anything else);
    // a verdict here would tell the guess uncounted.
    enum class Standing { Open, Proven, Unproven };
    virtual Standing standing(const Poco::Net::HTTPRequest& /*head*/) { return Standing::Open; }
};
