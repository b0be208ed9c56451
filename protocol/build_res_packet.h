#pragma once
// BuildResPacket (PacketType::kBuildRes): the build result, filled by the
// worker while the build runs and sent once when the client asks with
// COMM_TYPE_SEND_RESULT. Only the success flag, the builder messages (always
// sent) and the message files (when set) travel; the code pages, escape code
// points and line-end mode are set locally on each side.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/packet.h"

namespace qx {

class BuildResPacket : public Packet {
 public:
  // (a) empty: success 0, no texts, line-end mode 1.
  BuildResPacket();
  // (b) receiving with the socket only; (c) with the local settings (null =
  // unset). Neither sends a request first. Raise as recvPacket.
  explicit BuildResPacket(int sock);
  BuildResPacket(int sock, const char* serverCp, const char* clientCp,
                 const char* runtimeCp, const char* escapeCodePoints,
                 int eolMode);

  const char* serverCodePage() const override;
  const char* clientCodePage() const override;
  const char* runtimeCodePage() const override;

  void pack() override;
  void unpack() override;
  // As pack and sendPacket; builder messages of kStreamedMessages bytes or
  // more (not enciphered) go out from the text itself, so a large result is
  // held once, not twice. The wire bytes are the same either way.
  int send(int sock, int encipher) override;
  static constexpr std::size_t kStreamedMessages = 64 * 1024;

  // Appends to the builder messages; length 0 means up to the zero byte.
  void appendBuilderMessages(const char* text, std::size_t length = 0);
  void setMessageFiles(const std::string& files);
  void setServerCodepage(const std::string& cp) { serverCodepage = cp; }
  void setClientCodepage(const std::string& cp) { clientCodepage = cp; }
  void setRuntimeCodepage(const std::string& cp) { runtimeCodepage = cp; }
  void setEscapeCodePoints(const std::string& e) { escapeCodePoints = e; }
  void setEolMode(int mode) { eolMode = mode; }

  // The units are listed in kBuildResUnits (build_res_packet.cc).
  std::int32_t success = 0;  // 1 the build succeeded, 0 it failed
  std::string builderMessages;
  std::optional<std::string> messageFiles;  // blank-separated; sent when set
  // Local settings, never sent.
  std::optional<std::string> serverCodepage;
  std::optional<std::string> clientCodepage;
  std::optional<std::string> runtimeCodepage;
  std::optional<std::string> escapeCodePoints;
  int eolMode = 1;
};

}  // namespace qx
