// Fuzz target: arbitrary bytes from a peer, fed to frame receipt over a real
// socket (as the dispatcher, the worker and the client receive them) and to
// every packet class's unpack. Any crash, sanitizer report, unbounded
// allocation or hang is a fault; a QXException is the expected refusal.
//
// Input layout: the first byte selects what is done with the rest.
//   bit 0     side: 0 server programs, 1 client
//   bit 1     peer authenticated (body cap ZEB_MAX_PACKET) or not (64 KiB)
//   bits 2-4  target: 0 CommPacket, 1 AuthPacket, 2 BuildPacket,
//             3 BuildResPacket, 4 binDataPacket, 5 FileBulkPacket::recvBulk
//             (all received from a socket), 6-7 in-memory frame checks
//   bits 5-7  target options (time limit, file kind, line-end mode, type)
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/qx_exception.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"
#include "protocol/auth_packet.h"
#include "protocol/bin_data_packet.h"
#include "protocol/build_packet.h"
#include "protocol/build_res_packet.h"
#include "protocol/file_bulk_packet.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"

namespace {

using qx::platform::UniqueFd;

// Inputs must fit into an empty local socket's buffer, so writing them never
// blocks (the receiving end is read only after the write).
constexpr std::size_t kMaxInput = 60000;

// Writes the whole input into one end of a socket pair and closes that
// direction, so the receiver meets end of stream after the input.
bool feed(const std::uint8_t* data, std::size_t size, UniqueFd* writer, UniqueFd* reader) {
  auto pair = qx::platform::socketPair();
  if (!pair.ok()) return false;
  *writer = std::move(pair->first);
  *reader = std::move(pair->second);
  return qx::platform::sendAll(writer->get(), data, size).ok() &&
         qx::platform::shutdownWrite(writer->get()).ok();
}

void receiveFromSocket(int target, int options, int sock) {
  switch (target) {
    case 0: {
      // The receiving CommPacket never raises; a failure leaves command 0.
      // Time limit 15 takes the timed, wait-then-read path of RecvData.
      qx::CommPacket p(sock, (options & 1) ? 15 : -1, "ORV-1047", "ORV-850");
      break;
    }
    case 1: {
      qx::AuthPacket p(sock);
      break;
    }
    case 2: {
      qx::BuildPacket p(sock);
      break;
    }
    case 3: {
      qx::BuildResPacket p(sock);
      break;
    }
    case 4: {
      qx::binDataPacket p(sock);
      break;
    }
    case 5: {
      // A whole transfer: chunk after chunk until the last one.
      qx::FilePtr sink(std::fopen("/dev/null", "wb"));
      if (!sink) return;
      const char* name = (options & 1) ? "fuzz.BIN" : "fuzz.TXT";
      qx::FileBulkPacket p(name, std::move(sink));
      p.recvBulk(sock, (options >> 1) % 3, nullptr, "ORV-1047", "ORV-850");
      break;
    }
    default:
      break;
  }
}

void checkInMemory(int options, const std::uint8_t* data, std::size_t size) {
  const int type = options % 6 + 1;
  qx::CommPacket comm(qx::COMM_TYPE_END);
  qx::AuthPacket auth("", "");
  qx::BuildPacket build(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        0, 0, 0, 1);
  qx::BuildResPacket res;
  qx::FileBulkPacket bulk("fuzz.BIN", qx::FilePtr());
  qx::binDataPacket bin;
  // Indexed by packet type - 1.
  qx::Packet* packets[] = {&build, &res, &bulk, &comm, &auth, &bin};
  qx::Packet* p = packets[type - 1];
  if (p->recvFromBytes(data, size, static_cast<qx::PacketType>(type)) == 0) p->unpack();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Keep an authenticated peer's body cap small, so that a header announcing
  // a huge body costs the fuzzer no gigabyte per input.
  qx::platform::setEnv("ZEB_MAX_PACKET", "1048576");
  qx::socket_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const int mode = data[0];
  ++data;
  --size;
  qx::setSocketSide((mode & 1) ? qx::SocketSide::kClient : qx::SocketSide::kServer);
  qx::setPeerAuthenticated((mode & 2) != 0);
  const int target = (mode >> 2) & 7;
  const int options = mode >> 5;
  try {
    if (target >= 6) {
      checkInMemory(options, data, size);
    } else {
      UniqueFd writer;
      UniqueFd reader;
      if (feed(data, size, &writer, &reader)) receiveFromSocket(target, options, reader.get());
    }
  } catch (const qx::QXException&) {
    // Refused input: the expected outcome for most inputs.
  }
  qx::packetBufferCutBack();
  return 0;
}
