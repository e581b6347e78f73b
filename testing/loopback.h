// Listening sockets for the test peers: a TCP socket on 127.0.0.1 at a port
// the system picks, opened close-on-exec. The caller owns the descriptor.
#pragma once

namespace kit::testing {

struct LoopbackListener {
  int fd = -1;  // -1 when it could not listen (the socket is then closed)
  int port = 0;
};

LoopbackListener ListenOnLoopback(int backlog = 16);

// Waits for a connection on `listen_fd` until `stop_fd` turns readable: the
// accepted descriptor (close-on-exec), or -1 once stopped.
int AcceptUntilStopped(int listen_fd, int stop_fd);

}  // namespace kit::testing
