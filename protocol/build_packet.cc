#include "protocol/build_packet.h"

#include <cstring>

#include "protocol/wire_name.h"

namespace qx {
namespace {

std::string orEmpty(const char* text) { return text ? text : std::string(); }

const char* entryAt(const std::vector<std::string>& list, std::size_t at) {
  return at < list.size() ? list[at].c_str() : nullptr;
}

// The dump shows list entries without their kind suffix: the first instance
// of each of ".TXT", ".BIN" and ".NON" is removed.
std::string withoutKinds(const std::string& entry) {
  return WireName::replaceKindMarks(entry, "", WireName::Marks::kFirst);
}

}  // namespace

BuildPacket::BuildPacket(const char* script, const char* scriptFileName,
                         int scriptFileType, const char* serverCp,
                         const char* clientCp, const char* clientRuntimeCp,
                         const char* escape, const char* directory,
                         const char* cond, int rc, int minutes, int options,
                         int eolMode)
    : buildScript(orEmpty(script)),
      buildScriptFileName(orEmpty(scriptFileName)),
      goodrc(rc),
      timeout(minutes),
      buildOptions(options),
      buildScriptFileType(scriptFileType),
      goodcond(orEmpty(cond)),
      clientCodepage(orEmpty(clientCp)),
      clientRuntimeCodepage(orEmpty(clientRuntimeCp)),
      buildDirectory(orEmpty(directory)),
      serverCodepage(orEmpty(serverCp)),
      eolModeOpt(eolMode) {
  if (escape != nullptr) escapeCodePoints = escape;
}

BuildPacket::BuildPacket(int sock) {
  CommPacket(COMM_TYPE_SEND_BUILD).sendQuietly(sock);
  recvPacket(sock, kPacketBuild, -1);
  unpack();
}

const char* BuildPacket::serverCodePage() const { return serverCodepage.c_str(); }
const char* BuildPacket::clientCodePage() const { return clientCodepage.c_str(); }
const char* BuildPacket::runtimeCodePage() const {
  return clientRuntimeCodepage.c_str();
}

void BuildPacket::pack() {
  buildHeader(kPacketBuild);
  for (const std::string& e : inputFiles) addText(111, e);
  for (const std::string& e : depFiles) addText(110, e);
  for (const std::string& e : outputFiles) addText(112, e);
  for (const std::string& e : varList) addText(113, e);
  addText(101, buildScript);
  addText(102, buildScriptFileName);
  addInt(106, goodrc);
  addInt(107, timeout);
  addInt(116, buildOptions);
  addInt(105, buildScriptFileType);
  addText(109, goodcond);
  addText(104, clientCodepage);
  addText(118, clientRuntimeCodepage);
  if (escapeCodePoints) addText(119, *escapeCodePoints);
  addText(108, buildParameters.value_or(std::string()));
  if (procLib) addText(117, *procLib);
  addText(115, buildDirectory);
  addText(103, serverCodepage);
  if (eolModeOpt != 1) addInt(120, eolModeOpt);
  addTerminator();
}

void BuildPacket::unpack() {
  forEachUnit([this](const Unit& u) {
    switch (u.code) {
      case 111: inputFiles.push_back(u.text()); break;
      case 110: depFiles.push_back(u.text()); break;
      case 112: outputFiles.push_back(u.text()); break;
      case 113: varList.push_back(u.text()); break;
      case 101: buildScript = u.text(); break;
      case 102: buildScriptFileName = u.text(); break;
      case 106: goodrc = u.int32(); break;
      case 107: timeout = u.int32(); break;
      case 116: buildOptions = u.int32(); break;
      case 105: buildScriptFileType = u.int32(); break;
      case 109: goodcond = u.text(); break;
      case 104: clientCodepage = u.text(); break;
      case 118: clientRuntimeCodepage = u.text(); break;
      case 119: escapeCodePoints = u.text(); break;
      case 108: buildParameters = u.text(); break;
      case 117: procLib = u.text(); break;
      case 115: buildDirectory = u.text(); break;
      case 103: serverCodepage = u.text(); break;
      case 120: eolModeOpt = u.int32(); break;
      default: break;
    }
  });
}

void BuildPacket::addInputFile(const std::string& e) { inputFiles.push_back(e); }
void BuildPacket::addDepFile(const std::string& e) { depFiles.push_back(e); }
void BuildPacket::addOutputFile(const std::string& e) { outputFiles.push_back(e); }
void BuildPacket::addVariable(const std::string& v) { varList.push_back(v); }

void BuildPacket::setBuildParameters(const std::string& parms) {
  if (!buildParameters) buildParameters = parms;
}

void BuildPacket::setProcLib(const std::string& lib) {
  if (!lib.empty()) procLib = lib;
}

const char* BuildPacket::firstInputFile() { return entryAt(inputFiles, in_at_ = 0); }
const char* BuildPacket::nextInputFile() { return entryAt(inputFiles, ++in_at_); }
const char* BuildPacket::firstDepFile() { return entryAt(depFiles, dep_at_ = 0); }
const char* BuildPacket::nextDepFile() { return entryAt(depFiles, ++dep_at_); }
const char* BuildPacket::firstOutputFile() { return entryAt(outputFiles, out_at_ = 0); }
const char* BuildPacket::nextOutputFile() { return entryAt(outputFiles, ++out_at_); }
const char* BuildPacket::firstVariable() { return entryAt(varList, var_at_ = 0); }
const char* BuildPacket::nextVariable() { return entryAt(varList, ++var_at_); }

void BuildPacket::dump(std::FILE* out) const {
  std::fprintf(out, "Dump of BuildPacket\n");
  std::fprintf(out, "Build script name=%s\n", buildScript.c_str());
  std::fprintf(out, "Build script file name=%s\n", buildScriptFileName.c_str());
  std::fprintf(out, "Build script type=%d\n", buildScriptFileType);
  std::fprintf(out, "Server codepage =%s\n", serverCodePage());
  std::fprintf(out, "Client codepage =%s\n", clientCodePage());
  std::fprintf(out, "Build directory =%s\n", buildDirectory.c_str());
  std::fprintf(out, "Good Return code=%d\n", goodrc == -1 ? 0 : goodrc);
  std::fprintf(out, "Good Return cond=%s\n", goodcond.c_str());
  std::fprintf(out, "Builder parms=%s\n",
               buildParameters ? buildParameters->c_str() : "");
  std::fprintf(out, "Build options =%d\n", buildOptions);
  std::fprintf(out, "\nInput files:\n");
  for (const std::string& e : inputFiles)
    std::fprintf(out, "   %s", withoutKinds(e).c_str());
  std::fprintf(out, "\nInclude files:\n");
  for (const std::string& e : depFiles)
    std::fprintf(out, "   %s", withoutKinds(e).c_str());
  std::fprintf(out, "\nOutput files:\n");
  for (const std::string& e : outputFiles)
    std::fprintf(out, "   %s", withoutKinds(e).c_str());
  std::fprintf(out, "\nVariables:\n");
  for (const std::string& v : varList) std::fprintf(out, "   %s", v.c_str());
  std::fprintf(out, "\n");
}

}  // namespace qx
