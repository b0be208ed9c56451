#include "protocol/auth_packet.h"

#include <cstdint>
#include <cstring>

namespace qx {
namespace {

// The deciphered body holds the passwords in clear: once copied out they
// must not stay in the shared packet buffer until some later packet happens
// to overwrite them. Only the data is cleared, so the units still walk.
template <class U>
void wipe(const U& u) {
  std::memset(const_cast<std::uint8_t*>(u.data), 0, u.length);
}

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
  recvPacket(sock, kPacketAuth, -1);
  unpack();
}

void AuthPacket::pack() {
  buildHeader(kPacketAuth);
  addText(201, user.value_or(std::string()));
  addText(202, password.value_or(std::string()));
  if (dbSet) addText(205, *dbSet);
  if (webUrl) addText(206, *webUrl);
  if (ctUser) addText(203, *ctUser);
  if (ctPassword) addText(204, *ctPassword);
  addTerminator();
}

void AuthPacket::unpack() {
  forEachUnit([this](const Unit& u) {
    switch (u.code) {
      case 201: user = u.text(); break;
      case 202:
        password = u.text();
        wipe(u);
        break;
      case 205: dbSet = u.text(); break;
      case 206: webUrl = u.text(); break;
      case 203: ctUser = u.text(); break;
      case 204:
        ctPassword = u.text();
        wipe(u);
        break;
      default: break;
    }
  });
}

}  // namespace qx
