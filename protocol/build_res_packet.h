#pragma once
// BuildResPacket (type 2): the build result, filled by the worker while the
// build runs and sent once when the client asks with CommPacket 5. Only the
// success flag (301), the builder messages (302, always sent) and the message
// files (303, when set) travel; the code pages, escape code points and
// line-end mode are set locally on each side.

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

  // Appends to the builder messages; length 0 means up to the zero byte.
  void appendBuilderMessages(const char* text, std::size_t length = 0);
  void setMessageFiles(const std::string& files);
  void setServerCodepage(const std::string& cp) { serverCodepage = cp; }
  void setClientCodepage(const std::string& cp) { clientCodepage = cp; }
  void setRuntimeCodepage(const std::string& cp) { runtimeCodepage = cp; }
  void setEscapeCodePoints(const std::string& e) { escapeCodePoints = e; }
  void setEolMode(int mode) { eolMode = mode; }

  std::int32_t success = 0;                 // 301
  std::string builderMessages;              // 302 (kind 3)
  std::optional<std::string> messageFiles;  // 303, blank-separated
  std::optional<std::string> serverCodepage;
  std::optional<std::string> clientCodepage;
  std::optional<std::string> runtimeCodepage;
  std::optional<std::string> escapeCodePoints;
  int eolMode = 1;
};

}  // namespace qx
