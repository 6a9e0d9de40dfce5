#pragma once

#include <Poco/Net/HTTPServerParams.h>

// How the web server on port 9151 runs its connections; the service and the
// benchmark that compares it with a bare server both use these.
namespace webserver {

inline constexpr int kMinThreads = 4;
// Remote hosts hold three quarters of them, one host a sixth of that (16): enough for the
// windows of one machine, while four hosts together still leave a fifth one room.
inline constexpr int kMaxThreads = 128;
// Event streams and bridges hold a pool thread each; at most half the pool is theirs.
inline constexpr int kMaxLiveStreams = kMaxThreads / 2;
inline constexpr int kIdleSeconds = 60;
// Connections not yet taken by the accepting thread, which takes them at once: room for
// a crowd of hosts that reconnect, so that none of them, nor another host, has its
// connection dropped and tried again a second later.
inline constexpr int kListenBacklog = 1024;
// A request that stalls (a body announced and never sent) frees its pool thread
// after this long.
inline constexpr int kRequestTimeoutSeconds = 15;

Poco::Net::HTTPServerParams::Ptr params();

}  // namespace webserver
