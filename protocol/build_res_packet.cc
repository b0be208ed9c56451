/*
 * Holds the build result, which is filled while a build runs and sent once. appendBuilderMessages
 * grows the messages text, and kBuildResUnits decides what pack and unpack move. send picks either
 * the common packet path or one that streams large unenciphered messages straight from the text.
 * Code pages and the other local settings never travel; each accessor falls back to Packet's
 * answer while its setting is unset.
 */
#include "protocol/build_res_packet.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "common/trace.h"
#include "protocol/unit_table.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubld";

using BuildResUnitDesc = UnitDesc<BuildResPacket, BuildResUnit>;

// The units of a build result, in wire order.
constexpr BuildResUnitDesc kBuildResUnits[] = {
    {.code = BuildResUnit::kSuccess, .kind = UnitKind::kBinary, .field = &BuildResPacket::success},
    {.code = BuildResUnit::kBuilderMessages,
     .kind = UnitKind::kMessageText,
     .field = &BuildResPacket::builderMessages},
    {.code = BuildResUnit::kMessageFiles,
     .kind = UnitKind::kText,
     .field = &BuildResPacket::messageFiles,
     .send = Send::kWhenSet},
};

}  // namespace

BuildResPacket::BuildResPacket() = default;

// No request is sent first; the caller must already have asked for the result, and -1 waits
// without a time limit.
BuildResPacket::BuildResPacket(int sock) {
  recvPacket(sock, PacketType::kBuildRes, -1);
  unpack();
}

// A null setting leaves its optional unset, so the accessor below keeps answering with Packet's
// default for it.
BuildResPacket::BuildResPacket(int sock, const char* serverCp,
                               const char* clientCp, const char* runtimeCp,
                               const char* escape, int mode)
    : eolMode(mode) {
  if (serverCp != nullptr) serverCodepage = serverCp;
  if (clientCp != nullptr) clientCodepage = clientCp;
  if (runtimeCp != nullptr) runtimeCodepage = runtimeCp;
  if (escape != nullptr) escapeCodePoints = escape;
  recvPacket(sock, PacketType::kBuildRes, -1);
  unpack();
}

// Packet's own answer applies until a code page is set here, by constructor or setter.
const char* BuildResPacket::serverCodePage() const {
  return serverCodepage ? serverCodepage->c_str() : Packet::serverCodePage();
}

const char* BuildResPacket::clientCodePage() const {
  return clientCodepage ? clientCodepage->c_str() : Packet::clientCodePage();
}

const char* BuildResPacket::runtimeCodePage() const {
  return runtimeCodepage ? runtimeCodepage->c_str() : Packet::runtimeCodePage();
}

void BuildResPacket::pack() { packUnits<kBuildResUnits>(*this, PacketType::kBuildRes); }

void BuildResPacket::unpack() { unpackUnits<kBuildResUnits>(*this); }

// Example: 70000 bytes of messages sent with encipher 0 take the streamed path; the same text
// enciphered, or 1000 bytes unenciphered, goes through Packet::send.
int BuildResPacket::send(int sock, int encipher) {
  if (encipher != 0 || builderMessages.size() < kStreamedMessages) {
    return Packet::send(sock, encipher);
  }
  // Packed with an empty text in the messages' place, which is then sent
  // from the text itself (with its zero byte).
  std::size_t messages_at = 0;
  // Only the messages unit is taken over here; for every other unit the hook returns false.
  packUnits<kBuildResUnits>(*this, PacketType::kBuildRes, [&](const BuildResUnitDesc& d) {
    if (d.code != BuildResUnit::kBuilderMessages) return false;
    // The body length before the placeholder is added marks where the streamed text must go in.
    messages_at = bodyLength();
    // Length 1 with an empty text stands for just the zero byte, keeping the unit's place in the
    // packet.
    xmitAddUnit(static_cast<std::uint32_t>(d.code), 1, "", d.kind);
    return true;
  });
  // size()+1 includes the zero byte that ends the text, matching what the common path would have
  // sent for it.
  sendWithUnitData(sock, messages_at, builderMessages.c_str(), builderMessages.size() + 1);
  return 0;
}

void BuildResPacket::appendBuilderMessages(const char* text,
                                           std::size_t length) {
  // Null is ignored; with length 0 the text is read up to its zero byte, so an explicit empty
  // piece cannot be appended.
  if (text == nullptr) return;
  if (length == 0) length = std::strlen(text);
  try {
    builderMessages.append(text, length);
  } catch (const std::bad_alloc&) {
    // A failed allocation is traced instead of raised, so the build goes on and only the messages
    // text stops growing.
    QX_TRACE(kTraceSource, "Insufficient memory for builder_messages");
  } catch (const std::length_error&) {
    QX_TRACE(kTraceSource, "Insufficient memory for builder_messages");
  }
}

void BuildResPacket::setMessageFiles(const std::string& files) {
  messageFiles = files;
}

}  // namespace qx
