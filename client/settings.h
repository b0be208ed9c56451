#pragma once
// The settings of one zebbuild run: filled once by processCmdLine, read by
// the build session. Owned by main and passed down.

#include <optional>
#include <string>
#include <vector>

namespace qx::client {

// The version this client reports.
constexpr char kClientVersion[] = "8.0.1.0.RTL";
constexpr char kGuestUser[] = "GuestUser";

// Kinds of a build script file.
constexpr int kScriptFileNone = 25;
constexpr int kScriptFileText = 26;
constexpr int kScriptFileBinary = 27;

enum class RunMode { kBuild = 0, kTestServer = 1, kVersion = 2 };

struct ClientSettings {
  std::string program_name = "zebbuild";
  std::string host_port;  // -h as given
  std::string host, port;
  std::string build_script;
  std::string build_script_file;
  int build_script_file_type = kScriptFileNone;
  std::string build_parameters;
  // Lists: each entry is a blank and the name with blanks as "%20" and its
  // kind suffix; variables a blank and the text with blanks as "%20".
  std::string input_list, dep_list, output_list, var_list;
  std::string build_directory;
  int build_options = 0;
  std::string good_condition = "EQ";
  std::string good_return_code = "-1";
  std::string client_code_page = "ORV-850";
  std::string server_code_page = "ORV-1047";
  std::string runtime_code_page = "ORV-850";
  bool runtime_code_page_given = false;
  bool code_pages_given = false;
  std::string escape_code_points;
  bool escape_code_points_given = false;
  std::string time_limit = "10";
  std::string message_prefix;
  std::string user = kGuestUser;
  std::string password;
  std::string proc_lib;
  std::string job_name, job_account, role;
  std::string ct_database_set;
  std::string ct_user = kGuestUser;
  std::string ct_password;
  std::string ct_web_address;
  int eol_mode = 1;
  int verbosity = 0;
  RunMode mode = RunMode::kBuild;
  bool tls = false;  // -tls or ZEB_TLS=1: client/tls_channel.h
  std::optional<std::string> language;  // ZEB_LANG
};

// The entries of a list text, in order.
std::vector<std::string> listEntries(const std::string& list);
// The local file name of a list entry: kind suffix removed, "%20" turned
// back into blanks, "\\" into "/" (WireName's rules).
std::string localNameOfEntry(const std::string& entry);

}  // namespace qx::client
