#include "testing/loopback.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace qx::testing {

namespace {

// passive asks for an address fit for bind rather than connect; an empty result list is treated
// like a resolve failure.
platform::ResolvedAddr loopbackAddress(const std::string& port, bool passive) {
  auto addrs = platform::resolve("127.0.0.1", port.c_str(), platform::kFamilyInet, passive);
  if (!addrs.ok() || addrs->empty()) throw std::runtime_error("resolving 127.0.0.1 failed");
  return addrs->front();
}

platform::UniqueFd socketFor(const platform::ResolvedAddr& addr) {
  auto fd = platform::createSocket(addr.family, addr.socktype, addr.protocol);
  if (!fd.ok()) throw std::runtime_error(platform::describe(fd.error()));
  return std::move(fd).value();
}

}  // namespace

platform::UniqueFd listenOnLoopback(int backlog) {
  const platform::ResolvedAddr addr = loopbackAddress("0", true);
  platform::UniqueFd fd = socketFor(addr);
  platform::Status st = platform::bindTo(fd.get(), addr);
  if (st.ok()) st = platform::listenOn(fd.get(), backlog);
  if (!st.ok()) throw std::runtime_error("loopback listener: " + platform::describe(st.error()));
  return fd;
}

int portOf(int fd) { return platform::localPort(fd).valueOr(-1); }

int freeLoopbackPort() {
  try {
    // The temporary listener lasts only for this statement, so another process may take the port
    // before the caller binds it.
    return portOf(listenOnLoopback(1).get());
  } catch (const std::runtime_error&) {
    return -1;
  }
}

platform::UniqueFd connectToLoopback(int port) {
  const platform::ResolvedAddr addr = loopbackAddress(std::to_string(port), false);
  platform::UniqueFd fd = socketFor(addr);
  platform::Status st = platform::connectTo(fd.get(), addr);
  if (!st.ok()) throw std::runtime_error("loopback connect: " + platform::describe(st.error()));
  // TCP_NODELAY sends small test packets at once instead of holding them back to coalesce.
  platform::setNoDelay(fd.get());
  return fd;
}

platform::UniqueFd acceptWithin(int listener, int timeout_ms) {
  auto ready = platform::waitReadable({listener}, timeout_ms);
  // A failed wait, a timeout and a failed accept all yield an invalid descriptor rather than an
  // exception.
  if (!ready.ok() || !(*ready)[0]) return platform::UniqueFd();
  auto accepted = platform::acceptOn(listener);
  if (!accepted.ok()) return platform::UniqueFd();
  return std::move(accepted->socket);
}

LoopbackPair::LoopbackPair(int recv_timeout_s) {
  platform::UniqueFd listener = listenOnLoopback(1);
  // connect completes before accept because the backlog of 1 holds the pending connection, so the
  // unlimited accept below returns at once.
  client_ = connectToLoopback(portOf(listener.get()));
  server_ = acceptWithin(listener.get(), -1);
  if (!server_.valid()) throw std::runtime_error("loopback accept failed");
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

// Joining here keeps a joinable std::thread from being destroyed, which would call std::terminate.
PeerThread::~PeerThread() { join(); }

std::exception_ptr PeerThread::join() {
  // joined_ makes join repeatable; error_ is read only after the thread has finished, so it is
  // never read while the body may still write it.
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return error_;
}

}  // namespace qx::testing
