#pragma once
// AuthPacket (PacketType::kAuth): the client's credentials, sent once to the
// dispatcher after COMM_TYPE_SEND_AUTH, always enciphered. The packet owns copies of its texts;
// absent optional fields stay std::nullopt (unit not sent, not received).

#include <optional>
#include <string>

#include "protocol/packet.h"

namespace qx {

class AuthPacket : public Packet {
 public:
  // (a) user and password only: their two units alone.
  AuthPacket(const std::string& user, const std::string& password);
  // (b) with the change-tracking values (null = absent); the web address is
  // kept only when not empty.
  AuthPacket(const std::string& user, const std::string& password,
             const char* dbSet, const char* ctUser, const char* ctPassword,
             const char* webUrl);
  // (c) receiving: sends COMM_TYPE_SEND_AUTH (sendQuietly), then receives an
  // AuthPacket without time limit and unpacks it. Raises as recvPacket.
  explicit AuthPacket(int sock);

  void pack() override;
  void unpack() override;

  // The units are listed in kAuthUnits (auth_packet.cc).
  std::optional<std::string> user;  // may start with a domain and a backslash
  std::optional<std::string> password;
  std::optional<std::string> dbSet;  // change-tracking values
  std::optional<std::string> webUrl;
  std::optional<std::string> ctUser;
  std::optional<std::string> ctPassword;
};

}  // namespace qx
