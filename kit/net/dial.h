// Reachability of a TCP address: open a connection and close it at once.
//
// Keeps no state; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace kit::net {

// Opens a TCP connection to `address` ("host:port", "a.b.c.d:port" or
// "[v6-literal]:port") within `limit` and closes it at once. Returns whether
// it opened. The time limit covers the name lookup's results one after the
// other, not the lookup itself. A text that is no such address (no port, a
// port beyond 65535, an IPv6 literal without brackets) is not dialled.
bool DialTcp(std::string_view address, std::chrono::milliseconds limit);

}  // namespace kit::net
