#include "testing/loopback.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/socket.h"

namespace qx::testing {

LoopbackPair::LoopbackPair(int recv_timeout_s) {
  std::vector<platform::ResolvedAddr> addrs;
  if (platform::resolve("127.0.0.1", "0", platform::kFamilyInet, true,
                        &addrs) != 0 ||
      addrs.empty()) {
    throw std::runtime_error("resolving 127.0.0.1 failed");
  }
  int err = 0;
  platform::UniqueFd listener(platform::createSocket(
      addrs[0].family, addrs[0].socktype, addrs[0].protocol, &err));
  if (!listener.valid() || platform::bindTo(listener.get(), addrs[0]) != 0 ||
      platform::listenOn(listener.get(), 1) != 0) {
    throw std::runtime_error("loopback listener failed");
  }
  const int port = platform::localPort(listener.get());
  std::vector<platform::ResolvedAddr> target;
  if (platform::resolve("127.0.0.1", std::to_string(port).c_str(),
                        platform::kFamilyInet, false, &target) != 0 ||
      target.empty()) {
    throw std::runtime_error("resolving the loopback port failed");
  }
  client_.reset(platform::createSocket(target[0].family, target[0].socktype,
                                       target[0].protocol, &err));
  if (!client_.valid() || platform::connectTo(client_.get(), target[0]) != 0) {
    throw std::runtime_error("loopback connect failed");
  }
  server_.reset(platform::acceptOn(listener.get(), nullptr, nullptr, &err));
  if (!server_.valid()) throw std::runtime_error("loopback accept failed");
  platform::setNoDelay(client_.get());
  platform::setNoDelay(server_.get());
  platform::setReceiveTimeout(client_.get(), recv_timeout_s);
  platform::setReceiveTimeout(server_.get(), recv_timeout_s);
}

PeerThread::PeerThread(std::function<void()> body)
    : thread_([this, body = std::move(body)] {
        try {
          body();
        } catch (...) {
          error_ = std::current_exception();
        }
      }) {}

PeerThread::~PeerThread() { join(); }

std::exception_ptr PeerThread::join() {
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return error_;
}

}  // namespace qx::testing
