// Pieces shared by the sidecar link's source files; not for other modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kit/net/http_client.h"

namespace kit::trusk::callback::detail {

// Runs StartCallbackServer on a thread of its own; when the server cannot
// listen, the process ends with exit status 1.
void StartCallbackServerThread(std::int64_t port, std::string host);
// Stops every callback server and joins the threads started above.
void StopCallbackServersForTest();

// Deadline of one status poll, and the read and write time-outs of its client.
inline constexpr std::chrono::milliseconds kStatusPollTimeout{15000};
// The status poll's own client (read and write time-outs of
// kStatusPollTimeout), used for nothing else; made on first use and kept
// until the process ends.
net::HttpClient& StatusHttpClient();

}  // namespace kit::trusk::callback::detail
