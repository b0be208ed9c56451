#pragma once
// Test helpers for both ends of a connection in one test: listening on and
// connecting to 127.0.0.1 (listener on port 0, the port read back), a
// connected TCP pair, and a peer thread that runs one end and reports what
// it raised. Setup failures throw std::runtime_error.
//
// The packet buffer is per thread, so a peer thread can send and receive
// packets while the test's own thread does the same. Both sockets get a
// receive time limit, so a peer that never answers fails the test instead
// of hanging it.

#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace qx::testing {

// A socket listening on 127.0.0.1 on a port the system chose.
platform::UniqueFd listenOnLoopback(int backlog);
// The port a socket is bound to; -1 when it cannot be read.
int portOf(int fd);
// A port that was free on 127.0.0.1 a moment ago (bound with port 0 and
// read back); -1 when none could be bound.
int freeLoopbackPort();
// A socket connected to 127.0.0.1:`port`, with TCP_NODELAY set.
platform::UniqueFd connectToLoopback(int port);
// Accepts one connection on `listener`, waiting at most `timeout_ms`
// (-1: no limit); an invalid descriptor when none came or accept failed.
platform::UniqueFd acceptWithin(int listener, int timeout_ms);

class LoopbackPair {
 public:
  // Connects; `recv_timeout_s` bounds every receive on both ends.
  explicit LoopbackPair(int recv_timeout_s = 30);
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  int client() const { return client_.get(); }
  int server() const { return server_.get(); }
  // Closes one end (the peer then reads end of stream).
  void closeClient() { client_.reset(); }
  void closeServer() { server_.reset(); }

 private:
  platform::UniqueFd client_;
  platform::UniqueFd server_;
};

// Runs `body` in a thread; join() waits for it and returns what it raised
// (null when it returned normally). The destructor joins too.
class PeerThread {
 public:
  explicit PeerThread(std::function<void()> body);
  ~PeerThread();
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;

  std::exception_ptr join();

 private:
  std::exception_ptr error_;
  bool joined_ = false;
  std::thread thread_;
};

}  // namespace qx::testing
