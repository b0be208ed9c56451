#include "protocol/auth_packet.h"

#include "protocol/unit_table.h"

namespace qx {
namespace {

using AuthUnitDesc = UnitDesc<AuthPacket, AuthUnit>;

// The units of the credentials, in wire order. The user and the password
// always travel (empty when unset); the change-tracking values only when
// set. Passwords are secret: a deciphered body holds them in clear, so they
// are cleared from the packet buffer once copied out.
constexpr AuthUnitDesc kAuthUnits[] = {
    {.code = AuthUnit::kUser, .kind = UnitKind::kText, .field = &AuthPacket::user},
    {.code = AuthUnit::kPassword,
     .kind = UnitKind::kText,
     .field = &AuthPacket::password,
     .secret = true},
    {.code = AuthUnit::kDbSet,
     .kind = UnitKind::kText,
     .field = &AuthPacket::dbSet,
     .send = Send::kWhenSet},
    {.code = AuthUnit::kWebUrl,
     .kind = UnitKind::kText,
     .field = &AuthPacket::webUrl,
     .send = Send::kWhenSet},
    {.code = AuthUnit::kCtUser,
     .kind = UnitKind::kText,
     .field = &AuthPacket::ctUser,
     .send = Send::kWhenSet},
    {.code = AuthUnit::kCtPassword,
     .kind = UnitKind::kText,
     .field = &AuthPacket::ctPassword,
     .send = Send::kWhenSet,
     .secret = true},
};

}  // namespace

AuthPacket::AuthPacket(const std::string& u, const std::string& pw)
    : user(u), password(pw) {}

AuthPacket::AuthPacket(const std::string& u, const std::string& pw,
                       const char* db, const char* ct_user,
                       const char* ct_password, const char* web)
    : user(u), password(pw) {
  if (db != nullptr) dbSet = db;
  if (ct_user != nullptr) ctUser = ct_user;
  if (ct_password != nullptr) ctPassword = ct_password;
  if (web != nullptr && *web != '\0') webUrl = web;
}

AuthPacket::AuthPacket(int sock) {
  CommPacket(COMM_TYPE_SEND_AUTH).sendQuietly(sock);
  recvPacket(sock, PacketType::kAuth, -1);
  unpack();
}

void AuthPacket::pack() { packUnits<kAuthUnits>(*this, PacketType::kAuth); }

void AuthPacket::unpack() { unpackUnits<kAuthUnits>(*this); }

}  // namespace qx
