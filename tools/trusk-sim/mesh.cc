/*
 * Lets simulators sharing a folder pass each other published messages. The constructor registers
 * this simulator's process as a ".member" file and then starts one worker thread. Publish only
 * queues a copy under mu_. The worker takes messages off the queue one at a time. For each one it
 * rereads the folder and posts the message to every other registered process whose topic list
 * holds the message's topic ID. The destructor sets stopping_, wakes the worker, joins it and
 * deletes the member file.
 */
#include "tools/trusk-sim/mesh.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/net/http_client.h"
#include "testing/fake_sidecar.h"
#include "tools/trusk-sim/sim.h"

namespace trusk_sim {

namespace fs = std::filesystem;

Mesh::Mesh(MeshOptions options) : options_(std::move(options)) {
  if (options_.app.empty()) throw UsageError{"--mesh needs --app HOST:PORT"};
  if (options_.topics.empty()) throw UsageError{"--mesh needs at least one --mesh-topic"};
  std::error_code ec;
  fs::create_directories(options_.dir, ec);
  std::string name = options_.app;
  std::replace_if(name.begin(), name.end(), [](char c) { return c == ':' || c == '/'; }, '_');
  own_file_ = (fs::path(options_.dir) / (name + ".member")).string();
  // Written whole under another name, then moved: readers never see half.
  const std::string tmp = own_file_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << options_.app << '\n';
    for (const std::string& t : options_.topics) out << t << '\n';
    if (!out) throw UsageError{"cannot write " + tmp};
  }
  // A reader that lists the folder in the meantime sees only the ".tmp" name, which ReadRegister
  // skips by its extension.
  fs::rename(tmp, own_file_, ec);
  if (ec) throw UsageError{"cannot register in " + options_.dir + ": " + ec.message()};
  // The thread starts last, so the throws above never leave a running thread that has no join.
  worker_ = std::thread([this] { Loop(); });
}

Mesh::~Mesh() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Loop returns only once the queue is empty, so the join waits until every queued message has
  // been delivered.
  worker_.join();
  std::error_code ec;
  fs::remove(own_file_, ec);
}

void Mesh::Publish(const kit::Message& msg) {
  {
    std::lock_guard lock(mu_);
    // The clone lets the caller change or free its message as soon as Publish returns.
    queue_.push_back(msg.Clone());
  }
  cv_.notify_all();
}

std::vector<Mesh::Peer> Mesh::ReadRegister() const {
  std::vector<Peer> out;
  std::error_code ec;
  // When the folder cannot be listed, ec is set and the loop yields no peers, so that message
  // reaches nobody.
  for (const auto& entry : fs::directory_iterator(options_.dir, ec)) {
    if (entry.path().extension() != ".member" || entry.path() == fs::path(own_file_)) continue;
    std::ifstream in(entry.path());
    Peer p;
    // The first line is the peer's callback address, and a file without one is skipped.
    if (!std::getline(in, p.app) || p.app.empty()) continue;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) p.topics.push_back(line);
    }
    out.push_back(std::move(p));
  }
  return out;
}

void Mesh::Loop() {
  kit::net::HttpClient client;
  while (true) {
    kit::MessagePtr msg;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The loop ends only when stopping_ is set and nothing is left to deliver.
      if (queue_.empty()) return;
      msg = std::move(queue_.front());
      queue_.pop_front();
    }
    const std::string topic = msg->GetMsgTopicId();
    for (const Peer& p : ReadRegister()) {
      if (std::find(p.topics.begin(), p.topics.end(), topic) == p.topics.end()) continue;
      // Each post has two seconds. A failure is only logged and is not retried, and delivery goes
      // on to the next peer.
      auto r = kit::testing::SendToApp(client, p.app, *msg, true, std::chrono::seconds(2));
      if (!r) {
        std::fprintf(stderr, "trusk-sim: mesh delivery to %s failed: %s\n", p.app.c_str(),
                     r.error().Text().c_str());
      }
    }
  }
}

}  // namespace trusk_sim
