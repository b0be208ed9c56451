#pragma once
// BuildPacket (PacketType::kBuild): the build request, sent once by the
// client after COMM_TYPE_SEND_BUILD. The packet owns copies of its texts and
// lists.
//
// List entries are file names with blanks written as "%20" and a kind suffix
// ".TXT", ".BIN" or ".NON"; variables are "name=value" without suffix.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace qx {

constexpr int kScriptNone = 25;    // no script file
constexpr int kScriptText = 26;    // text script file
constexpr int kScriptBinary = 27;  // binary script file

constexpr int kBuildOptionC = 1;  // build directory option letter c
constexpr int kBuildOptionA = 4;  // build directory option letter a

class BuildPacket : public Packet {
 public:
  // Sending side. Null texts are sent as empty texts, except
  // escapeCodePoints (null = not sent).
  BuildPacket(const char* buildScript, const char* buildScriptFileName,
              int buildScriptFileType, const char* serverCodepage,
              const char* clientCodepage, const char* clientRuntimeCodepage,
              const char* escapeCodePoints, const char* buildDirectory,
              const char* goodcond, int goodrc, int timeout, int buildOptions,
              int eolModeOpt);
  // Receiving side: defaults (script type kScriptText, goodrc 0, goodcond
  // empty, line ends 1), sends COMM_TYPE_SEND_BUILD (sendQuietly), receives
  // a BuildPacket without time limit, unpacks. Raises as recvPacket.
  explicit BuildPacket(int sock);

  const char* serverCodePage() const override;
  const char* clientCodePage() const override;
  const char* runtimeCodePage() const override;

  void pack() override;
  void unpack() override;

  void addInputFile(const std::string& entry);
  void addDepFile(const std::string& entry);
  void addOutputFile(const std::string& entry);
  void addVariable(const std::string& var);
  // Only the first call has an effect.
  void setBuildParameters(const std::string& parms);
  // Ignored for an empty text.
  void setProcLib(const std::string& lib);

  // List walking: the current entry, or null at the end.
  const char* firstInputFile();
  const char* nextInputFile();
  const char* firstDepFile();
  const char* nextDepFile();
  const char* firstOutputFile();
  const char* nextOutputFile();
  const char* firstVariable();
  const char* nextVariable();

  // The diagnostic dump (to `out`, standard output by default).
  void dump(std::FILE* out = stdout) const;

  // The units are listed in kBuildUnits (build_packet.cc).
  std::vector<std::string> inputFiles;
  std::vector<std::string> depFiles;  // shown as "Include files" by dump
  std::vector<std::string> outputFiles;
  std::vector<std::string> varList;
  std::string buildScript;
  std::string buildScriptFileName;
  std::int32_t goodrc = 0;
  std::int32_t timeout = 0;       // minutes
  std::int32_t buildOptions = 0;  // kBuildOption* bits
  std::int32_t buildScriptFileType = kScriptText;
  std::string goodcond;
  std::string clientCodepage;
  std::string clientRuntimeCodepage;
  std::optional<std::string> escapeCodePoints;  // sent only when set
  std::optional<std::string> buildParameters;   // an empty text when unset
  std::optional<std::string> procLib;           // sent only when set
  std::string buildDirectory;
  std::string serverCodepage;
  std::int32_t eolModeOpt = 1;  // sent only when not 1

 private:
  std::size_t in_at_ = 0, dep_at_ = 0, out_at_ = 0, var_at_ = 0;
};

}  // namespace qx
