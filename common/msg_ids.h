#pragma once
// Message numbers of the catalog. A number is fixed for ever once it ships:
// catalog files of every installation are indexed by it. The texts live in
// common/messages.src; a comment names the identifier or the whole text
// stored under its number, and a test holds the two files to each other.

namespace qx::msg {

constexpr int kLanguageName = 1;           // "English (Internal)"
constexpr int kServerCodePage = 2;         // "ORV-1047"
constexpr int kClientCodePage = 3;         // "ORV-850"
constexpr int kFileNameLabel = 4;
constexpr int kCatalogVersion = 5;
constexpr int kClientUsage = 6;            // ZEBI-001
constexpr int kClientVersion = 7;
constexpr int kServerInfo = 8;
constexpr int kServerBanner = 9;
constexpr int kClientBanner = 10;
constexpr int kServerUsage = 11;           // ZEBI-002
constexpr int kClientTerminated = 14;      // ZEBI-005
constexpr int kTimeLimit = 15;             // ZEBI-006
constexpr int kUnknownExecError = 21;      // ZEBI-012
constexpr int kServerBusy = 25;
constexpr int kMessageFilesHeader = 26;
constexpr int kTraceEnabled = 27;          // ZEBW-001
constexpr int kFileEmpty = 28;             // ZEBW-002
constexpr int kCannotCreateDir = 30;       // ZEBW-004
constexpr int kExpectingFlag = 33;         // ZEBE-001
constexpr int kValueMissingAtEnd = 34;     // ZEBE-002
constexpr int kExpectingValue = 35;        // ZEBE-003
constexpr int kInvalidParameter = 37;      // ZEBE-005
constexpr int kRequiredFlag = 38;          // ZEBE-006
constexpr int kSystemFunction = 39;        // ZEBE-007
constexpr int kSocketCreate = 42;          // ZEBE-010
constexpr int kConnectFailed = 43;         // ZEBE-011
constexpr int kInvalidPacket = 47;         // ZEBE-015
constexpr int kServerAborted = 48;         // ZEBE-016
constexpr int kFileNotFound = 49;          // ZEBE-017
constexpr int kNotAuthorized = 50;         // ZEBE-018
constexpr int kServerConnBroken = 54;      // ZEBE-022
constexpr int kClientConnBroken = 55;      // ZEBE-023
constexpr int kJobConnBroken = 56;         // ZEBE-024
constexpr int kIncompatibleClient = 57;    // ZEBE-025
constexpr int kSendFailed = 83;            // ZEBE-052
constexpr int kRecvFailed = 84;            // ZEBE-053
constexpr int kFileWriteError = 86;        // ZEBE-055
constexpr int kBadVarFormat = 87;          // ZEBE-056
constexpr int kNoMemory = 88;              // ZEBE-057
constexpr int kUserPasswordRequired = 97;  // ZEBE-066
constexpr int kCannotCreateFileDir = 104;  // ZEBE-073
constexpr int kForeignServer = 109;        // ZEBE-078
constexpr int kOutputFiles = 110;
constexpr int kInputFiles = 111;
constexpr int kDependentFiles = 112;
constexpr int kCommand = 113;
constexpr int kBuildFailure = 114;
constexpr int kBuildSuccess = 115;
constexpr int kReturnCode = 116;
constexpr int kScriptOutputBegin = 117;
constexpr int kScriptOutputEnd = 118;
constexpr int kDirExistsOwner = 216;       // ZEBW-020
constexpr int kFileExistsOwner = 218;      // ZEBE-156
constexpr int kCredentialError = 219;      // ZEBE-157
constexpr int kBuilderMessagesHeader = 220;
constexpr int kClientAbnormal = 221;       // ZEBE-158
constexpr int kClientInvalidPacket = 222;  // ZEBE-159
constexpr int kTimeLimitCapped = 223;      // ZEBW-021
constexpr int kOutputLeftOut = 224;
constexpr int kClientIdle = 225;     // ZEBE-160
constexpr int kClientTooSlow = 226;  // ZEBE-161
constexpr int kWorkerStopped = 227;  // ZEBE-162
constexpr int kBuildDirInUse = 228;  // ZEBE-163
constexpr int kProxyHeaderRefused = 229;  // ZEBE-164
constexpr int kTlsNotTls = 230;           // ZEBE-165
constexpr int kTlsExpired = 231;          // ZEBE-166
constexpr int kTlsUnknownIssuer = 232;    // ZEBE-167
constexpr int kTlsNameMismatch = 233;     // ZEBE-168
constexpr int kTlsFailed = 234;           // ZEBE-169
constexpr int kTlsCaUnreadable = 235;     // ZEBE-170
constexpr int kNoFirstAnswer = 236;   // ZEBE-171
constexpr int kClientNotReading = 237;      // ZEBE-172
constexpr int kClientReadsTooSlowly = 238;  // ZEBE-173

}  // namespace qx::msg
