#pragma once
// AuthPacket (type 5): the client's credentials, sent once to the dispatcher
// after CommPacket 3, always enciphered. The packet owns copies of its texts;
// absent optional fields stay std::nullopt (unit not sent, not received).

#include <optional>
#include <string>

#include "protocol/packet.h"

namespace qx {

class AuthPacket : public Packet {
 public:
  // (a) user and password only: units 201 and 202 alone.
  AuthPacket(const std::string& user, const std::string& password);
  // (b) with the change-tracking values (null = absent); the web address is
  // kept only when not empty.
  AuthPacket(const std::string& user, const std::string& password,
             const char* dbSet, const char* ctUser, const char* ctPassword,
             const char* webUrl);
  // (c) receiving: sends CommPacket 3 (sendQuietly), then receives type 5
  // without time limit and unpacks. Raises as recvPacket.
  explicit AuthPacket(int sock);

  void pack() override;
  void unpack() override;

  std::optional<std::string> user;        // 201
  std::optional<std::string> password;    // 202
  std::optional<std::string> dbSet;       // 205
  std::optional<std::string> webUrl;      // 206
  std::optional<std::string> ctUser;      // 203
  std::optional<std::string> ctPassword;  // 204
};

}  // namespace qx
