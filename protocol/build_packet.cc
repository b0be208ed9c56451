/*
 * Builds, sends and receives the build request through the kBuildUnits table. The sending
 * constructor and the add/set methods fill the fields, and pack writes them in table order under
 * each unit's send rule. The socket constructor asks for the packet, receives it and unpacks it
 * into the same fields. The first/next pairs walk the four lists with one cursor per list, and
 * dump prints the fields with list entries stripped of their kind suffix.
 */
#include "protocol/build_packet.h"

#include "protocol/file_transfer.h"
#include "protocol/unit_table.h"
#include "protocol/wire_name.h"

namespace qx {
namespace {

// Null becomes an empty text, so a std::string is never built from a null pointer and the unit
// still goes out as an empty text.
std::string orEmpty(const char* text) { return text ? text : std::string(); }

// The pointer is into the list's own string, so it stays valid only until that list is changed; an
// index at or past the end gives null, which is how the walk signals its end.
const char* entryAt(const std::vector<std::string>& list, std::size_t at) {
  return at < list.size() ? list[at].c_str() : nullptr;
}

// The dump shows list entries without their kind suffix: the first instance
// of each of ".TXT", ".BIN" and ".NON" is removed.
std::string withoutKinds(const std::string& entry) {
  return WireName::replaceKindMarks(entry, "", WireName::Marks::kFirst);
}

using BuildUnitDesc = UnitDesc<BuildPacket, BuildUnit>;

// The units of a build request, in wire order.
constexpr BuildUnitDesc kBuildUnits[] = {
    {.code = BuildUnit::kInputFile, .kind = UnitKind::kText, .field = &BuildPacket::inputFiles},
    {.code = BuildUnit::kDepFile, .kind = UnitKind::kText, .field = &BuildPacket::depFiles},
    {.code = BuildUnit::kOutputFile, .kind = UnitKind::kText, .field = &BuildPacket::outputFiles},
    {.code = BuildUnit::kVariable, .kind = UnitKind::kText, .field = &BuildPacket::varList},
    {.code = BuildUnit::kBuildScript, .kind = UnitKind::kText, .field = &BuildPacket::buildScript},
    {.code = BuildUnit::kBuildScriptFileName,
     .kind = UnitKind::kText,
     .field = &BuildPacket::buildScriptFileName},
    {.code = BuildUnit::kGoodRc, .kind = UnitKind::kBinary, .field = &BuildPacket::goodrc},
    {.code = BuildUnit::kTimeout, .kind = UnitKind::kBinary, .field = &BuildPacket::timeout},
    {.code = BuildUnit::kBuildOptions,
     .kind = UnitKind::kBinary,
     .field = &BuildPacket::buildOptions},
    {.code = BuildUnit::kBuildScriptFileType,
     .kind = UnitKind::kBinary,
     .field = &BuildPacket::buildScriptFileType},
    {.code = BuildUnit::kGoodCond, .kind = UnitKind::kText, .field = &BuildPacket::goodcond},
    {.code = BuildUnit::kClientCodepage,
     .kind = UnitKind::kText,
     .field = &BuildPacket::clientCodepage},
    {.code = BuildUnit::kClientRuntimeCodepage,
     .kind = UnitKind::kText,
     .field = &BuildPacket::clientRuntimeCodepage},
    {.code = BuildUnit::kEscapeCodePoints,
     .kind = UnitKind::kText,
     .field = &BuildPacket::escapeCodePoints,
     .send = Send::kWhenSet},
    // Always sent: an empty text when no parameters were set.
    {.code = BuildUnit::kBuildParameters,
     .kind = UnitKind::kText,
     .field = &BuildPacket::buildParameters},
    {.code = BuildUnit::kProcLib,
     .kind = UnitKind::kText,
     .field = &BuildPacket::procLib,
     .send = Send::kWhenSet},
    {.code = BuildUnit::kBuildDirectory,
     .kind = UnitKind::kText,
     .field = &BuildPacket::buildDirectory},
    {.code = BuildUnit::kServerCodepage,
     .kind = UnitKind::kText,
     .field = &BuildPacket::serverCodepage},
    // "DEF", the mode a receiver assumes, is not sent.
    {.code = BuildUnit::kEolMode,
     .kind = UnitKind::kBinary,
     .field = &BuildPacket::eolModeOpt,
     .send = Send::kUnlessValue,
     .unsent = kEolDef},
};

}  // namespace

// Input, dependency and output lists, variables, build parameters and the proc library start empty
// and are filled afterwards through the add and set methods.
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
  // A null escape leaves the optional empty, and under its kWhenSet rule the unit is then left out
  // of the packet.
  if (escape != nullptr) escapeCodePoints = escape;
}

// The request must go out before the wait, or the peer would not send the packet; -1 waits with no
// time limit.
BuildPacket::BuildPacket(int sock) {
  CommPacket(COMM_TYPE_SEND_BUILD).sendQuietly(sock);
  recvPacket(sock, PacketType::kBuild, -1);
  unpack();
}

// These accessors hand out the stored texts, so each pointer lives only as long as the packet and
// its field stay unchanged.
const char* BuildPacket::serverCodePage() const { return serverCodepage.c_str(); }
const char* BuildPacket::clientCodePage() const { return clientCodepage.c_str(); }
const char* BuildPacket::runtimeCodePage() const {
  return clientRuntimeCodepage.c_str();
}

// Wire order and send rules come wholly from kBuildUnits, so a change to that table changes the
// packet on both sides.
void BuildPacket::pack() { packUnits<kBuildUnits>(*this, PacketType::kBuild); }

void BuildPacket::unpack() { unpackUnits<kBuildUnits>(*this); }

void BuildPacket::addInputFile(const std::string& e) { inputFiles.push_back(e); }
void BuildPacket::addDepFile(const std::string& e) { depFiles.push_back(e); }
void BuildPacket::addOutputFile(const std::string& e) { outputFiles.push_back(e); }
void BuildPacket::addVariable(const std::string& v) { varList.push_back(v); }

// Once buildParameters holds a value, later calls are dropped; e.g. setting "A" and then "B"
// leaves "A".
void BuildPacket::setBuildParameters(const std::string& parms) {
  if (!buildParameters) buildParameters = parms;
}

// An empty lib leaves procLib unset, so the unit stays unsent rather than going out as an empty
// text.
void BuildPacket::setProcLib(const std::string& lib) {
  if (!lib.empty()) procLib = lib;
}

// first resets the list's cursor to 0; next advances it before reading. With two entries, first,
// next and next give entry 0, entry 1 and then null. A next call without a first starts from
// wherever the cursor was left.
const char* BuildPacket::firstInputFile() { return entryAt(inputFiles, in_at_ = 0); }
const char* BuildPacket::nextInputFile() { return entryAt(inputFiles, ++in_at_); }
const char* BuildPacket::firstDepFile() { return entryAt(depFiles, dep_at_ = 0); }
const char* BuildPacket::nextDepFile() { return entryAt(depFiles, ++dep_at_); }
const char* BuildPacket::firstOutputFile() { return entryAt(outputFiles, out_at_ = 0); }
const char* BuildPacket::nextOutputFile() { return entryAt(outputFiles, ++out_at_); }
const char* BuildPacket::firstVariable() { return entryAt(varList, var_at_ = 0); }
const char* BuildPacket::nextVariable() { return entryAt(varList, ++var_at_); }

// Meant for diagnostics only: nothing here changes the packet, and each list entry is printed
// after three blanks with no newline added.
void BuildPacket::dump(std::FILE* out) const {
  std::fprintf(out, "Dump of BuildPacket\n");
  std::fprintf(out, "Build script name=%s\n", buildScript.c_str());
  std::fprintf(out, "Build script file name=%s\n", buildScriptFileName.c_str());
  std::fprintf(out, "Build script type=%d\n", buildScriptFileType);
  std::fprintf(out, "Server codepage =%s\n", serverCodePage());
  std::fprintf(out, "Client codepage =%s\n", clientCodePage());
  std::fprintf(out, "Build directory =%s\n", buildDirectory.c_str());
  // A goodrc of -1 is shown as 0; every other value is printed as it stands.
  std::fprintf(out, "Good Return code=%d\n", goodrc == -1 ? 0 : goodrc);
  std::fprintf(out, "Good Return cond=%s\n", goodcond.c_str());
  // An unset buildParameters prints as an empty text, matching what pack sends in that case.
  std::fprintf(out, "Builder parms=%s\n",
               buildParameters ? buildParameters->c_str() : "");
  std::fprintf(out, "Build options =%d\n", buildOptions);
  std::fprintf(out, "\nInput files:\n");
  // withoutKinds removes only the first ".TXT", ".BIN" and ".NON" in each entry, so a name that
  // holds a mark twice still shows the second one.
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
