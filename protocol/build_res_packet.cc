#include "protocol/build_res_packet.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "common/trace.h"

namespace qx {
namespace {
constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubld";
}

BuildResPacket::BuildResPacket() = default;

BuildResPacket::BuildResPacket(int sock) {
  recvPacket(sock, kPacketBuildRes, -1);
  unpack();
}

BuildResPacket::BuildResPacket(int sock, const char* serverCp,
                               const char* clientCp, const char* runtimeCp,
                               const char* escape, int mode)
    : eolMode(mode) {
  if (serverCp != nullptr) serverCodepage = serverCp;
  if (clientCp != nullptr) clientCodepage = clientCp;
  if (runtimeCp != nullptr) runtimeCodepage = runtimeCp;
  if (escape != nullptr) escapeCodePoints = escape;
  recvPacket(sock, kPacketBuildRes, -1);
  unpack();
}

const char* BuildResPacket::serverCodePage() const {
  return serverCodepage ? serverCodepage->c_str() : Packet::serverCodePage();
}

const char* BuildResPacket::clientCodePage() const {
  return clientCodepage ? clientCodepage->c_str() : Packet::clientCodePage();
}

const char* BuildResPacket::runtimeCodePage() const {
  return runtimeCodepage ? runtimeCodepage->c_str() : Packet::runtimeCodePage();
}

void BuildResPacket::pack() {
  buildHeader(kPacketBuildRes);
  addInt(301, success);
  addText(302, builderMessages, kUnitText3);
  if (messageFiles) addText(303, *messageFiles);
  addTerminator();
}

void BuildResPacket::unpack() {
  forEachUnit([this](const Unit& u) {
    switch (u.code) {
      case 301: success = u.int32(); break;
      case 302: builderMessages = u.text(); break;
      case 303: messageFiles = u.text(); break;
      default: break;
    }
  });
}

void BuildResPacket::appendBuilderMessages(const char* text,
                                           std::size_t length) {
  if (text == nullptr) return;
  if (length == 0) length = std::strlen(text);
  try {
    builderMessages.append(text, length);
  } catch (const std::bad_alloc&) {
    QX_TRACE(kTraceSource, "Insufficient memory for builder_messages");
  } catch (const std::length_error&) {
    QX_TRACE(kTraceSource, "Insufficient memory for builder_messages");
  }
}

void BuildResPacket::setMessageFiles(const std::string& files) {
  messageFiles = files;
}

}  // namespace qx
