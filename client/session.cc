#include "client/session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/cmdline.h"
#include "client/progress_line.h"
#include "client/tls_channel.h"
#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/signal_cleanup.h"
#include "platform/socket.h"
#include "platform/terminal.h"
#include "platform/unique_fd.h"
#include "protocol/auth_packet.h"
#include "protocol/build_packet.h"
#include "protocol/build_res_packet.h"
#include "protocol/file_bulk_packet.h"
#include "protocol/file_transfer.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "protocol/wire_name.h"
#include "secure/cred_store.h"

namespace qx::client {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubldc";
// Longest wait for the server's answer to our COMM_TYPE_END.
constexpr int kEndAnswerWaitS = 60;

// Owns the connection; closes it when the session ends. The session is the
// socket's only reader, so its frames are read ahead, many per receive.
class Connection {
 public:
  Connection() = default;
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void reset(int fd) {
    close();
    fd_ = fd;
    read_ahead_.rebind(fd);
  }
  void close() {
    if (fd_ >= 0) CloseSocket(fd_);
    fd_ = -1;
    read_ahead_.rebind(-1);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
  ReceiveBuffer read_ahead_{-1};
};

// A name with "/" separators, the way the client compares names.
std::string withSlashes(const std::string& name) {
  return WireName(name).withLocalSeparators().text();
}

// A file the server may ask for: the name it uses and the local file.
struct Sendable {
  std::vector<std::string> wire_names;  // accepted request names, "/" separators
  std::string local;
  bool script;
};

std::vector<Sendable> sendableFiles(const ClientSettings& s) {
  std::vector<Sendable> out;
  if (s.build_script_file_type != kScriptFileNone && !s.build_script_file.empty()) {
    const char* kind = s.build_script_file_type == kScriptFileText ? kKindText : kKindBinary;
    std::string n = withSlashes(s.build_script_file);
    out.push_back(Sendable{{n + kind}, n, true});
  }
  for (const std::string* list : {&s.input_list, &s.dep_list}) {
    for (const std::string& e : listEntries(*list)) {
      const WireName wire(e);
      if (wire.hasKind(kKindNameOnly)) continue;  // names only, never transferred
      out.push_back(Sendable{{withSlashes(e), wire.withBlanks().withLocalSeparators().text()},
                             localNameOfEntry(e),
                             false});
    }
  }
  return out;
}

const Sendable* findSendable(const std::vector<Sendable>& files, const std::string& asked) {
  std::string n = withSlashes(asked);
  for (const Sendable& f : files) {
    for (const std::string& w : f.wire_names) {
      if (w == n) return &f;
    }
  }
  return nullptr;
}

void sendStart(int sock, const ClientSettings& s) {
  CommPacket start(COMM_TYPE_START);
  if (s.language) start.strdata1 = *s.language;
  // Job name, account and role always travel, as empty texts when not given.
  start.strdata2 = s.job_name;
  start.strdata3 = s.job_account;
  start.strdata4 = s.role;
  start.intdata1 = std::atoi(s.time_limit.c_str());
  start.serverCodepage = s.server_code_page;
  start.runtimeCodepage = s.runtime_code_page;
  start.send(sock, 0);
}

}  // namespace

std::optional<std::string> storedPassword(const std::string& typed_host,
                                          const std::string& reported_host, int sock,
                                          const std::string& user) {
  secure::CredStore store;
  if (std::optional<std::string> found = store.findUserDef(typed_host, user)) return found;
  if (reported_host.empty()) return std::nullopt;
  const auto peer = platform::peerAddress(sock);
  if (!peer.ok() || !platform::resolvesTo(reported_host, peer.value())) {
    QX_TRACE(kTraceSource, "Server name '%s' is not the address connected to: not looked up",
             reported_host.c_str());
    return std::nullopt;
  }
  return store.findUserDef(reported_host, user);
}

namespace {

void lookUpPasswords(ClientSettings& s, const std::string& server_host, int sock) {
  if (s.user != kGuestUser && s.password.empty()) {
    s.password = storedPassword(s.host, server_host, sock, s.user).value_or("");
  }
  if (s.ct_user != kGuestUser && !s.ct_database_set.empty() && s.ct_password.empty()) {
    // The second pair has its own lookup, which tells on standard output
    // when the file cannot be opened.
    secure::CredStore store;
    s.ct_password = store.findUserDef2(s.ct_database_set, s.ct_user).value_or("");
  }
}

void sendBuildRequest(int sock, const ClientSettings& s) {
  BuildPacket bp(
      s.build_script.c_str(), s.build_script_file.c_str(), s.build_script_file_type,
      s.server_code_page.c_str(), s.client_code_page.c_str(), s.runtime_code_page.c_str(),
      s.escape_code_points_given ? s.escape_code_points.c_str() : nullptr,
      s.build_directory.c_str(), s.good_condition.c_str(), std::atoi(s.good_return_code.c_str()),
      std::atoi(s.time_limit.c_str()), s.build_options, s.eol_mode);
  auto reversed = [](const std::string& list) {
    std::vector<std::string> e = listEntries(list);
    return std::vector<std::string>(e.rbegin(), e.rend());
  };
  for (const std::string& e : reversed(s.input_list)) bp.addInputFile(e);
  for (const std::string& e : reversed(s.dep_list)) bp.addDepFile(e);
  for (const std::string& e : reversed(s.output_list)) bp.addOutputFile(e);
  for (const std::string& e : reversed(s.var_list)) bp.addVariable(e);
  bp.setBuildParameters(s.build_parameters);
  bp.setProcLib(s.proc_lib);
  if (s.verbosity >= 3) bp.dump(stdout);
  bp.send(sock, 0);
}

// Creates `local` empty (an output the server never sends), replacing what
// was there as a received file would.
void createEmpty(const std::string& local) { IncomingFile(local).commit(); }

// A message file name from the server must stay below the client's prefix.
// It is placed there as it stands, so a drive prefix or a leading separator
// is refused, not dropped as a received input file's would be.
bool staysBelowPrefix(const std::string& name) {
  const WireName local = WireName(name).withLocalSeparators();
  return !local.hasDrivePrefix() && isInsidePath(local.text());
}

void printListing(const std::string& path, std::FILE* to) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    QX_TRACE(kTraceSource, "fopen error,file name=%s", path.c_str());
    return;
  }
  char piece[256];
  while (std::fgets(piece, sizeof piece, f) != nullptr) {
    std::fputs(piece, to);
    std::fputs("\n", to);
  }
  std::fflush(to);
  std::fclose(f);
}

// The server closed the connection before its first answer: a TLS port
// does so with a plain client.
void hintTls(const ClientSettings& s, ClientLog& log) {
  if (!s.tls) log.error(msgGet(msg::kNoFirstAnswer, s.host + ":" + s.port));
}

ExitCode testServer(int sock, const ClientSettings& s, ClientLog& log) {
  CommPacket query(COMM_TYPE_QUERY);
  if (s.language) query.strdata1 = *s.language;
  query.runtimeCodepage = s.runtime_code_page;
  query.serverCodepage = s.server_code_page;
  query.send(sock, 0);
  CommPacket answer(sock, -1, s.server_code_page.c_str(), s.runtime_code_page.c_str());
  if (answer.command == COMM_TYPE_NONE) {
    hintTls(s, log);
    log.error(msgGet(msg::kServerConnBroken));
    return ExitCode::kFailure;
  }
  if (answer.command == COMM_TYPE_ABORT) {
    log.error(msgGet(msg::kServerAborted));
    log.error(answer.strdata1.value_or(""));
    return ExitCode::kFailure;
  }
  log.answer(answer.strdata1.value_or(""));
  std::string server_version = answer.peerVersion();
  switch (compareVersions(kClientVersion, server_version.c_str())) {
    case -1:
      log.error(msgGet(msg::kForeignServer, "Calder"));
      return ExitCode::kFailure;
    case -2:
      log.error(msgGet(msg::kIncompatibleClient, kClientVersion, server_version));
      return ExitCode::kFailure;
    default:
      return ExitCode::kSuccess;
  }
}

// One build over one connection: the exchange loop that the server's
// commands drive (start, authentication, request, files), then the result
// phase (result, output files, message files, end).
class BuildSession {
 public:
  BuildSession(ClientSettings& s, ClientLog& log, Connection& conn,
               std::unique_ptr<TlsChannel>& tls)
      : s_(s),
        log_(log),
        conn_(conn),
        tls_(tls),
        scp_(s.server_code_page.c_str()),
        rcp_(s.runtime_code_page.c_str()) {}

  // kSuccess when the server ended the exchange and the result phase may
  // begin; kFailure when it ended in an error (already reported).
  ExitCode exchange();
  // Fetches the result and the files; returns the exit code.
  ExitCode resultPhase();

 private:
  // Answers COMM_TYPE_SEND_FILE; false when the exchange must end in error.
  bool sendRequestedFile(const std::string& asked);
  void sendAuth();
  // Receives `wire_name` into `local`. A local failure (the file cannot be
  // made) raises; a failed transfer is reported, its code becomes `result`,
  // and the answer is false. A file the server does not have is reported,
  // makes the result kFailure if it was kSuccess, and the answer is false.
  // `shown` names the file in the messages of an empty or missing file.
  bool fetchFile(const std::string& wire_name, const std::string& local, const std::string& shown,
                 ExitCode& result);
  void fetchOutputs(ExitCode& result);
  void fetchMessageFiles(const BuildResPacket& res, ExitCode& result);

  ClientSettings& s_;
  ClientLog& log_;
  Connection& conn_;
  std::unique_ptr<TlsChannel>& tls_;  // with -tls, the connection's channel
  const char* scp_;
  const char* rcp_;
  std::vector<Sendable> files_;
  // Drawn on standard error when that is a terminal.
  ProgressLine progress_{log_.err, platform::isTerminal(2)};
};

void BuildSession::sendAuth() {
  std::unique_ptr<AuthPacket> auth;
  if (s_.ct_user != kGuestUser && !s_.ct_database_set.empty()) {
    auth = std::make_unique<AuthPacket>(s_.user, s_.password, s_.ct_database_set.c_str(),
                                        s_.ct_user.c_str(), s_.ct_password.c_str(),
                                        s_.ct_web_address.c_str());
  } else {
    auth = std::make_unique<AuthPacket>(s_.user, s_.password);
  }
  auth->send(conn_.get(), 1);
}

bool BuildSession::sendRequestedFile(const std::string& asked) {
  // Only the files of our own request leave this machine.
  const Sendable* f = findSendable(files_, asked);
  FilePtr file;
  std::error_code ec;
  if (f != nullptr && !std::filesystem::is_directory(f->local, ec)) {
    file.reset(std::fopen(f->local.c_str(), "rbe"));
  }
  if (!file) {
    std::string shown = WireName(asked).withoutKind().text();
    std::string text = msgGet(msg::kFileNotFound, shown);
    CommPacket(COMM_TYPE_ABORT, text.c_str(), scp_, rcp_).sendQuietly(conn_.get());
    log_.error(text);
    return false;
  }
  try {
    FileBulkPacket fp(asked, std::move(file));
    fp.observer = &progress_;
    // The build script file travels in mode DEF whatever -eol says, also
    // when the server asks for it under another kind.
    bool script = f->script || (!s_.build_script_file.empty() &&
                                withSlashes(WireName(asked).withoutKind().text()) ==
                                    withSlashes(s_.build_script_file));
    fp.sendBulk(conn_.get(), script ? 1 : s_.eol_mode);
  } catch (const QXException& e) {
    CommPacket(COMM_TYPE_ABORT).sendQuietly(conn_.get());
    log_.error(e.getMessage());
    return false;
  }
  return true;
}

ExitCode BuildSession::exchange() {
  bool done = false, error = false;
  try {
    sendStart(conn_.get(), s_);
    auto current = std::make_unique<CommPacket>(conn_.get(), -1, scp_, rcp_);
    if (current->command == COMM_TYPE_NONE) hintTls(s_, log_);
    lookUpPasswords(s_, current->peerHostName, conn_.get());
    files_ = sendableFiles(s_);

    while (!done && !error) {
      switch (current->command) {
        // The FILE and LINE lines that follow a receive failure or a
        // refused logon keep their fixed source name and numbers on purpose:
        // users and tools match these texts.
        case COMM_TYPE_NONE:
          log_.error(msgGet(msg::kServerConnBroken));
          log_.error(strFormat("FILE:%s \nLINE:%d\n", kTraceSource, 1664));
          error = true;
          break;
        case COMM_TYPE_ABORT:
          log_.error(msgGet(msg::kServerAborted));
          log_.error(current->strdata1.value_or(""));
          done = error = true;
          break;
        case COMM_TYPE_END:
          done = true;
          break;
        case COMM_TYPE_SEND_AUTH:
          sendAuth();
          break;
        case COMM_TYPE_SEND_BUILD:
          sendBuildRequest(conn_.get(), s_);
          break;
        case COMM_TYPE_SEND_FILE:
          if (!sendRequestedFile(current->strdata1.value_or(""))) done = error = true;
          break;
        case COMM_TYPE_MESSAGE:
          if (s_.verbosity >= 1) log_.logMessage(current->strdata1.value_or(""));
          break;
        case COMM_TYPE_BUSY:
          conn_.close();
          log_.logMessage(msgGet(msg::kServerBusy));
          std::this_thread::sleep_for(std::chrono::seconds(10));
          conn_.reset(openConnection(s_, log_, &tls_));
          sendStart(conn_.get(), s_);
          break;
        case COMM_TYPE_CREDENTIALS:
          log_.error(current->strdata1.value_or(""));
          log_.error(strFormat("FILE:%s \nLINE:%d\n", kTraceSource, 1655));
          done = error = true;
          break;
        default:
          break;
      }
      if (!done && !error) current = std::make_unique<CommPacket>(conn_.get(), -1, scp_, rcp_);
    }
  } catch (const QXException& e) {
    log_.error(e.getMessage());
    return ExitCode::kFailure;
  }
  return error ? ExitCode::kFailure : ExitCode::kSuccess;
}

bool BuildSession::fetchFile(const std::string& wire_name, const std::string& local,
                             const std::string& shown, ExitCode& result) {
  // Received beside `local` and put in place only when it arrived whole;
  // the temporary file goes when the transfer fails or a signal ends the
  // client meanwhile.
  IncomingFile incoming(local);
  platform::RemoveOnSignal on_signal(incoming.tempPath());
  try {
    FileBulkPacket fp(wire_name, incoming.takeFile(), incoming.tempPath());
    fp.observer = &progress_;
    fp.recvBulk(conn_.get(), s_.eol_mode, nullptr, scp_, rcp_);
    if (fp.missing) {
      // A file the server does not have is never an empty success: what
      // was there stays, the user is told whatever the verbosity, and the
      // run fails unless it failed already.
      log_.error(msgGet(msg::kFileEmpty, shown));
      if (result == ExitCode::kSuccess) result = ExitCode::kFailure;
      return false;
    }
    incoming.commit();
    if (fp.bytesWritten == 0 && s_.verbosity >= 1) {
      log_.logMessage(msgGet(msg::kFileEmpty, shown));
    }
    return true;
  } catch (const QXException& e) {
    log_.error(e.getMessage());
    result = exitCodeOf(e);
    return false;
  }
}

void BuildSession::fetchOutputs(ExitCode& result) {
  std::vector<std::string> outputs = listEntries(s_.output_list);
  try {
    for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
      const std::string& entry = *it;
      std::string local = localNameOfEntry(entry);
      if (WireName(entry).hasKind(kKindNameOnly)) {
        createEmpty(local);
        continue;
      }
      QX_TRACE(kTraceSource, "Retrieving output file %s\n", entry.c_str());
      // A transfer failure goes on with the next file; a local one ends
      // the loop.
      fetchFile(entry, local, WireName(entry).withoutKind().text(), result);
    }
  } catch (const QXException& e) {
    log_.error(e.getMessage());
    result = ExitCode::kFailure;
  }
}

void BuildSession::fetchMessageFiles(const BuildResPacket& res, ExitCode& result) {
  log_.logMessage(msgGet(msg::kMessageFilesHeader));
  std::vector<std::string> names = listEntries(*res.messageFiles);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    QX_TRACE(kTraceSource, "Retrieving KZO message file %s\n", name.c_str());
    const WireName local_suffixed(s_.message_prefix + withSlashes(name));
    std::string local = local_suffixed.withoutKind().text();
    log_.logMessage(strFormat("   %d:%s\n", static_cast<int>(i + 1), local.c_str()));
    if (!staysBelowPrefix(name)) {
      // The server names files below our prefix only.
      log_.error(msgGet(msg::kFileWriteError, local));
      if (result == ExitCode::kSuccess) result = ExitCode::kFailure;
      continue;
    }
    try {
      if (!fetchFile(name, local, local, result)) continue;
    } catch (const QXException& e) {
      // The local file cannot be made: no further message files.
      log_.error(e.getMessage());
      result = ExitCode::kFailure;
      break;
    }
    bool out = local_suffixed.hasKind(kKindOutput);
    if (out || local_suffixed.hasKind(kKindError)) {
      // The trace says "stderr" for ".OUT" files too, kept on purpose: log
      // readers and tools match this text.
      QX_TRACE(kTraceSource, "printing %s to stderr\n", local.c_str());
      printListing(local, out ? log_.out : log_.err);
    }
  }
}

ExitCode BuildSession::resultPhase() {
  ExitCode result = ExitCode::kSuccess;
  try {
    CommPacket(COMM_TYPE_SEND_RESULT, nullptr, scp_, rcp_).send(conn_.get(), 0);
    BuildResPacket res(conn_.get(), scp_, s_.client_code_page.c_str(), rcp_,
                       s_.escape_code_points_given ? s_.escape_code_points.c_str() : nullptr,
                       s_.eol_mode);
    if (res.success == 1) {
      QX_TRACE(kTraceSource, "Build is successful, get any output files \n");
      log_.logMessage(msgGet(msg::kBuildSuccess));
      fetchOutputs(result);
    } else {
      log_.logMessage(msgGet(msg::kBuildFailure));
      result = ExitCode::kBuildFailed;
    }

    log_.echo = true;
    log_.logMessage(strFormat("%s\n", msgGet(msg::kBuilderMessagesHeader)) + res.builderMessages);
    if (res.messageFiles && !res.messageFiles->empty()) fetchMessageFiles(res, result);
  } catch (const QXException& e) {
    log_.error(e.getMessage());
    result = exitCodeOf(e);
  }

  // A broken connection has nobody to say goodbye to.
  if (result != ExitCode::kConnectionBroken) {
    CommPacket(COMM_TYPE_END, nullptr, scp_, rcp_).sendQuietly(conn_.get());
    // Everything has arrived by now: a server that never answers the end
    // must not keep the client waiting for ever.
    CommPacket bye(conn_.get(), kEndAnswerWaitS, scp_, rcp_);
    conn_.close();
  }
  return result;
}

}  // namespace

ExitCode exitCodeOf(const QXException& e) {
  return e.code < 0 ? ExitCode::kOtherFailure : static_cast<ExitCode>(e.code);
}

int connectWithRetries(const ClientSettings& s, ClientLog& log) {
  int attempts = 10;
  if (const char* v = std::getenv("ZEB_CONNECT_RETRY_TIMES")) {
    attempts = std::atoi(v);
    if (attempts <= 0) attempts = 10;
    if (attempts > 20) attempts = 20;
  }
  try {
    int sock = Connect(s.host.c_str(), s.port.c_str(), attempts, nullptr);
    if (sock < 0) raiseMsgCoded(msg::kConnectFailed, s.host, s.port);
    setKeepAlive(sock);
    return sock;
  } catch (const QXException& e) {
    log.error(e.getMessage());
    throw ClientExit{ExitCode::kFailure};
  }
}

int openConnection(const ClientSettings& s, ClientLog& log, std::unique_ptr<TlsChannel>* tls) {
  int sock = connectWithRetries(s, log);
  if (!s.tls) return sock;
  // The handshake and the certificate's checks, before any packet; the
  // protocol then uses the channel's end.
  TlsOptions options;
  options.host = s.host;
  options.port = s.port;
  if (const char* ca = std::getenv(kTlsCaEnv)) options.ca_file = ca;
  try {
    tls->reset();
    *tls = TlsChannel::open(platform::UniqueFd(sock), options);
  } catch (const QXException& e) {
    log.error(e.getMessage());
    throw ClientExit{ExitCode::kFailure};
  }
  return (*tls)->takeProtocolEnd();
}

ExitCode mainProcessing(ClientSettings& s, ClientLog& log) {
  log.file_name = s.message_prefix + log.file_name;
  // Outlives the connection: its relay ends once the protocol's end closes.
  std::unique_ptr<TlsChannel> tls;
  Connection conn;
  conn.reset(openConnection(s, log, &tls));
  QX_TRACE(kTraceSource, "Entering main processing");
  ExitCode result;
  if (s.mode == RunMode::kTestServer) {
    result = testServer(conn.get(), s, log);
  } else {
    BuildSession session(s, log, conn, tls);
    result = session.exchange() != ExitCode::kSuccess ? ExitCode::kFailure : session.resultPhase();
  }
  // A connection that broke inside TLS: the reason, after the protocol's
  // own message.
  if (tls && result != ExitCode::kSuccess && !tls->error().empty()) {
    log.error(msgGet(msg::kTlsFailed, s.host + ":" + s.port, tls->error()));
  }
  return result;
}

int runClient(int argc, char** argv) {
  setSocketSide(SocketSide::kClient);
  // Every packet says which program sent it.
  setHeaderVersion(kClientVersion);
  socket_init(1, 1);
  ClientSettings s;
  // Asked first, --help and --version write no log.
  if (argc > 1 && answerInfoFlag(argv[1], argv[0], stdout)) return 0;
  ClientLog log;
  log.out_is_terminal = platform::isTerminal(1);
  if (const char* lang = std::getenv("ZEB_LANG")) s.language = lang;
  if (const char* tls = std::getenv(kTlsEnv)) s.tls = std::strcmp(tls, "1") == 0;
  log.logMessage(msgGet(msg::kClientBanner));
  ExitCode result;
  try {
    int rc = processCmdLine(argc, argv, s, log);
    if (rc == kCmdLineVersion || rc == kCmdLineInfo) return static_cast<int>(ExitCode::kSuccess);
    if (rc != kCmdLineOk) return static_cast<int>(ExitCode::kFailure);
    result = mainProcessing(s, log);
  } catch (const ClientExit& e) {
    result = e.code;
  }
  socket_fini();
  if (result != ExitCode::kSuccess) {
    log.logMessage(strFormat("%s\n", msgGet(msg::kClientAbnormal)));
  }
  log.logMessage("*--------------------------------------------------------\n");
  return static_cast<int>(result);
}

}  // namespace qx::client
