#pragma once
// The names of the wire format, all in one place: the frame header, the
// unit layout and kinds, the packet types, the unit codes of every packet
// class and the commands of the command packet. The numbers are what peers
// of every release send and expect; none may ever change.
//
// A frame is a 20-byte header followed by a body of units:
//   header  magic | body length | key index | 8 reserved bytes (zero)
//   unit    code | kind | data length | data | zero padding to a multiple of 8
// All header words are unsigned 32-bit big-endian (common/byte_order.h).
// Every body starts with the header unit (code = packet type, text
// kProtocolVersion) and ends with the terminator unit (kTerminatorCode,
// text "END").

#include <cstddef>
#include <cstdint>

namespace qx {

// ---------------------------------------------------------------- frame

constexpr std::uint32_t kFrameMagic = 29292929;  // bytes 01 BE F9 81
constexpr std::size_t kFrameHeaderSize = 20;
// The key index of a body that travels in clear. Never a cipher key index
// (those are even, 0 to 250).
constexpr std::uint32_t kNotEnciphered = 257;

// ---------------------------------------------------------------- units

constexpr std::size_t kUnitHeaderSize = 12;
// Code and text of the unit that ends every body.
constexpr std::uint32_t kTerminatorCode = 9999;
constexpr char kTerminatorText[] = "END";
// The protocol version this build sends as the header unit's text.
constexpr char kProtocolVersion[] = "8.0.2.0.RTL";

// What a unit's data holds. Receivers decode units by code alone and never
// look at the kind.
enum class UnitKind : std::uint32_t {
  kText = 1,    // the characters and their zero byte (counted in the length)
  kBinary = 2,  // raw bytes; an integer is 4 bytes big-endian, a byte 1 byte
  // Text as kText. Peers show it as the message text, so it is sent only on
  // BuildResUnit::kBuilderMessages and CommUnit::kText1; any other unit
  // asked for with it goes as kText.
  kMessageText = 3,
};

// ---------------------------------------------------------------- packets

// The packet type: the code of the header unit.
enum class PacketType : std::uint32_t {
  kBuild = 1,     // BuildPacket, the build request
  kBuildRes = 2,  // BuildResPacket, the build result
  kFileBulk = 3,  // FileBulkPacket, one chunk of a file
  kComm = 4,      // CommPacket, a command
  kAuth = 5,      // AuthPacket, the client's credentials
  kBinData = 6,   // binDataPacket, raw data
};

// Unit codes of each packet class. Wire order is the class's unit table
// (in its .cc); unpack reads units in any order.

enum class BuildUnit : std::uint32_t {
  kBuildScript = 101,
  kBuildScriptFileName = 102,
  kServerCodepage = 103,
  kClientCodepage = 104,
  kBuildScriptFileType = 105,
  kGoodRc = 106,
  kTimeout = 107,
  kBuildParameters = 108,
  kGoodCond = 109,
  kDepFile = 110,     // one unit per entry
  kInputFile = 111,   // one unit per entry
  kOutputFile = 112,  // one unit per entry
  kVariable = 113,    // one unit per entry
  // 114 is not used.
  kBuildDirectory = 115,
  kBuildOptions = 116,
  kProcLib = 117,
  kClientRuntimeCodepage = 118,
  kEscapeCodePoints = 119,
  kEolMode = 120,
};

enum class BuildResUnit : std::uint32_t {
  kSuccess = 301,
  kBuilderMessages = 302,
  kMessageFiles = 303,
};

enum class AuthUnit : std::uint32_t {
  kUser = 201,
  kPassword = 202,
  kCtUser = 203,
  kCtPassword = 204,
  kDbSet = 205,
  kWebUrl = 206,
};

enum class CommUnit : std::uint32_t {
  kCommand = 401,  // one byte: the low byte of the command
  kText1 = 402,
  kInt1 = 403,
  kHostName = 404,  // the sender's host name
  kText2 = 405,
  kText3 = 406,
  kText4 = 407,
  kText5 = 408,
  kInt2 = 409,
  kServerCodePage = 410,
  kRuntimeCodePage = 411,
  kInt3 = 412,
};

enum class FileBulkUnit : std::uint32_t {
  kName = 501,  // the suffixed file name
  kData = 502,  // the chunk; several units append
  kLastChunk = 503,
  // The file's permission bits (4 bytes), on the last chunk of a file only.
  // Peers that do not know the unit skip it; a file without it gets the
  // receiver's default mode.
  kMode = 504,
};

enum class BinDataUnit : std::uint32_t {
  kData = 501,
};

// ---------------------------------------------------------------- commands

// The command a CommPacket carries (CommUnit::kCommand). The numbers 11 to
// 14 are not used. A received command is kept as an int: a peer may send
// any byte.
enum CommCommand : int {
  COMM_TYPE_NONE = 0,  // no command: what a failed receive leaves
  COMM_TYPE_ABORT = 1,
  COMM_TYPE_END = 2,
  COMM_TYPE_SEND_AUTH = 3,
  COMM_TYPE_SEND_BUILD = 4,
  COMM_TYPE_SEND_RESULT = 5,
  COMM_TYPE_SEND_FILE = 6,
  COMM_TYPE_START = 7,
  COMM_TYPE_QUERY = 8,
  COMM_TYPE_SERVER_INFO = 9,
  COMM_TYPE_MESSAGE = 10,
  COMM_TYPE_CONTINUE = 15,
  COMM_TYPE_WRITE_FAILED = 16,
  COMM_TYPE_BUSY = 17,
  COMM_TYPE_CREDENTIALS = 18,
};

}  // namespace qx
