// slow_clients: threads and descriptors that slow and idle clients hold in
// the callback server.
//
//   slow_clients [--connections N] [--wait-seconds S]
//
// The sidecar link's callback server is started in-process with an
// executor that answers at once. N connections (default 500) are opened:
// half send a request head that never ends, half send nothing at all. The
// process's threads and open descriptors are printed before, while they
// are open, and S seconds later (default 35, past the server's 30 s header
// time-out), with the connections still open on the client side; then a
// request on a fresh connection shows that the server still answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "kit/trusk/callback/link.h"

namespace {

int Count(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Print(const char* when) {
  std::printf("%-34s threads %5d, open descriptors %5d\n", when, Count("/proc/self/task"),
              Count("/proc/self/fd"));
}

}  // namespace

int main(int argc, char** argv) {
  int conns = 500;
  int wait_s = 35;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--connections") conns = std::atoi(argv[i + 1]);
    if (a == "--wait-seconds") wait_s = std::atoi(argv[i + 1]);
  }
  if (conns <= 0 || conns > 4000 || wait_s < 0 || wait_s > 600) return 2;
  const std::filesystem::path log_dir = bench::QuietLogger("slow_clients");
  namespace cb = kit::trusk::callback;
  cb::UseEphemeralCallbackPortForTest(true);
  if (auto r = cb::RegisterCallbackExecutor(std::make_shared<bench::EchoExecutor>()); !r) return 1;
  const std::uint16_t port = cb::WaitCallbackServerPort(std::chrono::seconds(10));
  if (port == 0) return 1;

  Print("before:");
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    if (i % 2 == 0) {
      static const char kHead[] = "POST /v1/newmsg HTTP/1.1\r\nHost: x\r\n";
      (void)::send(fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL);
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the server takes them in
  std::printf("%zu slow or idle connections open\n", fds.size());
  Print("with them open:");
  std::this_thread::sleep_for(std::chrono::seconds(wait_s));
  Print(("after " + std::to_string(wait_s) + " s:").c_str());
  bool broken = false;
  bool answered = bench::HttpPoster(port, "/v1/newmsg", "", {{"v", "1"}})(broken);
  std::printf("a fresh request is %s\n", answered ? "answered" : "NOT answered");
  for (int fd : fds) ::close(fd);
  std::fflush(nullptr);
  std::error_code ec;
  if (!log_dir.empty()) std::filesystem::remove_all(log_dir, ec);
  std::_Exit(0);
}
