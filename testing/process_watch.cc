#include "testing/process_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

namespace kit::testing {

namespace {

using namespace std::chrono_literals;

// The whole content of a /proc file; empty when the process is gone.
std::string ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The parent of every process now running.
std::map<pid_t, pid_t> Parents() {
  std::map<pid_t, pid_t> parents;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return parents;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // "pid (comm) state ppid ...": the name may hold blanks and brackets.
    const std::string stat = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    parents[static_cast<pid_t>(std::atol(e->d_name))] = ppid;
  }
  ::closedir(d);
  return parents;
}

}  // namespace

ProcessWatch::ProcessWatch(std::vector<std::string> secrets, std::string marker)
    : secrets_(std::move(secrets)), marker_(std::move(marker)) {
  thread_ = std::thread([this] {
    while (!stop_) {
      Scan();
      std::this_thread::sleep_for(1ms);  // the watcher's period, not a wait for an event
    }
  });
}

ProcessWatch::~ProcessWatch() { Stop(); }

void ProcessWatch::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ProcessWatch::Scan() {
  const auto parents = Parents();
  std::set<pid_t> ours = {::getpid()};
  // Parents may have higher numbers than their children (pids wrap): repeat
  // until nothing is added.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      if (ours.count(ppid) != 0 && ours.insert(pid).second) grew = true;
    }
  }
  ours.erase(::getpid());
  for (pid_t pid : ours) {
    std::string cmd = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    std::lock_guard lock(mu_);
    if (!marker_.empty() && cmd.find(marker_) != std::string::npos) ++seen_;
    for (const auto& s : secrets_) {
      if (!s.empty() && cmd.find(s) != std::string::npos) leaks_.push_back(cmd);
    }
  }
  std::lock_guard lock(mu_);
  ++scans_;
}

std::vector<std::string> ProcessWatch::Leaks() const {
  std::lock_guard lock(mu_);
  return leaks_;
}

std::size_t ProcessWatch::Scans() const {
  std::lock_guard lock(mu_);
  return scans_;
}

std::size_t ProcessWatch::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool ProcessWatch::WaitSeen(std::size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Seen() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);  // polled: the watcher has no signal to wait on
  }
  return true;
}

}  // namespace kit::testing
