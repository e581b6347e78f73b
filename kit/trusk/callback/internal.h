// Pieces shared by the sidecar link's source files; not for other modules.
#pragma once

#include <cstdint>
#include <string>

namespace kit::trusk::callback::detail {

// Runs StartCallbackServer on a thread of its own; when the server cannot
// listen, the process ends with exit status 1.
void StartCallbackServerThread(std::int64_t port, std::string host);
// Stops every callback server and joins the threads started above.
void StopCallbackServersForTest();

}  // namespace kit::trusk::callback::detail
