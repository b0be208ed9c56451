/*
 * Checks the default message table that every program carries against common/messages.src, against
 * a fixed map from message number to identifier, and against the names in msg_ids.h. identifiers()
 * parses the kIdentifiers string, and sourceMessages() reads the source file with
 * readCatalogSource, the same reader zebgencat uses. Both feed several tests, so the table, the
 * catalog source and the named constants are held to one another. The last tests run msgFormatText
 * over the stored texts, with no reflow, to show that any inserts leave no conversion behind and
 * that callers' inserts land where the texts expect them.
 */
#include "common/msg_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/catalog_writer.h"
#include "common/msg.h"
#include "common/msg_ids.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

// Message number to identifier, as the catalog is laid out for every product
// that shares it ("-" for the untagged entries).
constexpr char kIdentifiers[] =
    "1 - 2 - 3 - 4 - 5 - 6 ZEBI-001 7 - 8 - 9 - 10 - 11 ZEBI-002 12 ZEBI-003 "
    "13 ZEBI-004 14 ZEBI-005 15 ZEBI-006 16 ZEBI-007 17 ZEBI-008 18 ZEBI-009 "
    "19 ZEBI-010 20 ZEBI-011 21 ZEBI-012 22 ZEBI-013 23 ZEBI-014 24 ZEBI-015 "
    "25 - 26 - 27 ZEBW-001 28 ZEBW-002 29 ZEBW-003 30 ZEBW-004 31 ZEBW-005 "
    "32 ZEBE-130 33 ZEBE-001 34 ZEBE-002 35 ZEBE-003 36 ZEBE-004 37 ZEBE-005 "
    "38 ZEBE-006 39 ZEBE-007 40 ZEBE-008 41 ZEBE-009 42 ZEBE-010 43 ZEBE-011 "
    "44 ZEBE-012 45 ZEBE-013 46 ZEBE-014 47 ZEBE-015 48 ZEBE-016 49 ZEBE-017 "
    "50 ZEBE-018 51 ZEBE-019 52 ZEBE-020 53 ZEBE-021 54 ZEBE-022 55 ZEBE-023 "
    "56 ZEBE-024 57 ZEBE-025 58 ZEBE-026 59 ZEBE-027 60 ZEBE-028 61 ZEBE-029 "
    "62 ZEBE-030 63 ZEBE-031 64 ZEBE-032 65 ZEBE-033 66 ZEBE-034 67 ZEBE-035 "
    "68 ZEBE-036 69 ZEBE-037 70 ZEBE-038 71 ZEBE-039 72 ZEBE-040 73 ZEBE-041 "
    "74 ZEBE-042 75 ZEBE-044 76 ZEBE-045 77 ZEBE-046 78 ZEBE-047 79 ZEBE-048 "
    "80 ZEBE-049 81 ZEBE-050 82 ZEBE-051 83 ZEBE-052 84 ZEBE-053 85 ZEBE-054 "
    "86 ZEBE-055 87 ZEBE-056 88 ZEBE-057 89 ZEBE-058 90 ZEBE-059 91 ZEBE-060 "
    "92 ZEBE-061 93 ZEBE-062 94 ZEBE-063 95 ZEBE-064 96 ZEBE-065 97 ZEBE-066 "
    "98 ZEBE-067 99 ZEBE-068 100 ZEBE-069 101 ZEBE-070 102 ZEBE-071 103 ZEBE-072 "
    "104 ZEBE-073 105 ZEBE-074 106 ZEBE-075 107 ZEBE-076 108 ZEBE-077 "
    "109 ZEBE-078 110 - 111 - 112 - 113 - 114 - 115 - 116 - 117 - 118 - "
    "119 ZEBI-079 120 ZEBI-080 121 ZEBE-081 122 ZEBE-082 123 ZEBE-083 124 - "
    "125 ZEBE-084 126 - 127 ZEBE-085 128 ZEBE-086 129 ZEBE-087 130 ZEBE-088 "
    "131 ZEBE-089 132 ZEBE-090 133 ZEBE-091 134 ZEBE-092 135 ZEBE-093 "
    "136 ZEBE-094 137 ZEBE-095 138 ZEBE-096 139 ZEBE-097 140 ZEBE-098 "
    "141 ZEBE-099 142 ZEBE-100 143 ZEBE-101 144 ZEBE-102 145 ZEBE-103 "
    "146 ZEBE-104 147 ZEBE-105 148 ZEBE-106 149 ZEBE-107 150 ZEBE-108 "
    "151 ZEBE-109 152 ZEBE-110 153 ZEBW-006 154 ZEBE-112 155 ZEBE-113 "
    "156 ZEBE-114 157 ZEBE-115 158 ZEBE-116 159 ZEBE-117 160 ZEBE-118 "
    "161 ZEBE-119 162 ZEBE-120 163 ZEBE-121 164 ZEBE-122 165 ZEBE-123 "
    "166 ZEBE-124 167 ZEBE-125 168 ZEBE-126 169 ZEBE-127 170 ZEBE-128 "
    "171 ZEBE-129 172 ZEBW-007 173 ZEBE-131 174 ZEBE-132 175 ZEBE-133 "
    "176 ZEBE-134 177 ZEBE-135 178 ZEBE-136 179 ZEBE-137 180 ZEBI-016 "
    "181 ZEBI-017 182 ZEBE-138 183 ZEBE-139 184 ZEBW-008 185 ZEBW-012 "
    "186 ZEBW-009 187 ZEBW-010 188 ZEBE-141 189 ZEBE-142 190 ZEBE-143 "
    "191 ZEBE-144 192 ZEBE-145 193 ZEBE-146 194 ZEBE-147 195 ZEBW-011 "
    "196 ZEBE-148 197 ZEBI-018 198 ZEBE-149 199 ZEBI-019 200 ZEBI-020 "
    "201 ZEBE-150 202 ZEBW-019 203 ZEBW-013 204 ZEBW-014 205 ZEBW-015 "
    "206 ZEBW-016 207 ZEBW-017 208 ZEBW-018 209 ZEBE-151 210 ZEBE-152 "
    "211 ZEBE-153 212 ZEBE-154 213 ZEBI-021 214 ZEBI-022 215 ZEBE-155 "
    "216 ZEBW-020 217 ZEBE-140 218 ZEBE-156 219 ZEBE-157 220 - 221 ZEBE-158 "
    "222 ZEBE-159 223 ZEBW-021 224 - 225 ZEBE-160 226 ZEBE-161 227 ZEBE-162 "
    "228 ZEBE-163 229 ZEBE-164 230 ZEBE-165 231 ZEBE-166 232 ZEBE-167 233 ZEBE-168 "
    "234 ZEBE-169 235 ZEBE-170 236 ZEBE-171 237 ZEBE-172 238 ZEBE-173";

// Reads kIdentifiers as whitespace-separated number and identifier pairs. The loop stops at the
// first pair that fails to read, so entries after a malformed token would be dropped; the size
// check in the next test catches that.
std::map<int, std::string> identifiers() {
  std::map<int, std::string> ids;
  // The stream yields tokens in order: a number, then its identifier or "-", which the loop reads
  // as one pair.
  std::istringstream in(kIdentifiers);
  int number;
  std::string id;
  while (in >> number >> id) ids[number] = id;
  return ids;
}

TEST(MsgTable, EveryEntryCarriesItsIdentifier) {
  const auto ids = identifiers();
  // 238 pairs means numbers 1 to 238, one per table entry below kMsgTableSize (239). A number
  // listed twice overwrites its map entry and lowers the count, so this also catches duplicates.
  ASSERT_EQ(238u, ids.size());
  // Entry 0 and the first number past the table both fall outside the range guard in msgTableText,
  // so both return null.
  EXPECT_EQ(nullptr, msgTableText(0));
  EXPECT_EQ(nullptr, msgTableText(kMsgTableSize));
  const std::regex tag("^\\n?ZEB[EIW]-[0-9]{3}");
  // Identifiers met so far, so one identifier stored under two numbers fails the test.
  std::set<std::string> seen;
  for (const auto& [number, id] : ids) {
    SCOPED_TRACE("message " + std::to_string(number));
    const char* text = msgTableText(number);
    // ASSERT rather than EXPECT, because the std::string built from text further down must not be
    // built from a null pointer.
    ASSERT_NE(nullptr, text);
    ASSERT_NE('\0', text[0]);
    // Untagged entries must neither look like a tag nor count as having an identifier line, so
    // msgGetv never reflows them.
    if (id == "-") {
      EXPECT_FALSE(std::regex_search(text, tag));
      EXPECT_FALSE(msgHasIdentifierLine(text, std::strlen(text)));
      continue;
    }
    // set::insert returns false in .second when the identifier is already present, which marks a
    // repeat.
    EXPECT_TRUE(seen.insert(id).second) << id << " twice";
    const std::string s = text;
    // Four texts start at the identifier itself and one runs on after it;
    // every other tagged text begins with an identifier line.
    if (number == 54 || number == 55 || number == 56 || number == 221) {
      // For example, number 54 must start with "ZEBE-022\n": the identifier and a newline, 9
      // characters, with no leading newline.
      EXPECT_EQ(id + "\n", s.substr(0, id.size() + 1));
    } else if (number == 15 || number == 21) {
      // Numbers 15 and 21 put a blank after the identifier, as in "\nZEBI-006 ", 10 characters.
      // For these two, msgHasIdentifierLine is not required to be true.
      EXPECT_EQ("\n" + id + " ", s.substr(0, id.size() + 2));
    } else {
      // Every other tagged text starts with newline, identifier, newline, for example
      // "\nZEBE-001\n", 10 characters.
      EXPECT_EQ("\n" + id + "\n", s.substr(0, id.size() + 2));
      // The formatter's own test must agree, because it decides whether msgGetv reflows the text.
      EXPECT_TRUE(msgHasIdentifierLine(text, s.size()));
    }
  }
  // These two identifiers sit under no number in kIdentifiers. The checks keep them that way, so
  // no entry can take over an identifier left unused.
  EXPECT_EQ(0u, seen.count("ZEBE-043"));
  EXPECT_EQ(0u, seen.count("ZEBE-111"));
}

// The texts in the message source, as zebgencat reads them.
CatalogMessages sourceMessages() {
  // The path is built from QX_SOURCE_DIR, so the test reads the source file in the tree, not a
  // copy made at build time.
  const std::string path = std::string(QX_SOURCE_DIR) + "/common/messages.src";
  CatalogMessages messages;
  std::string error;
  // EXPECT, because gtest's ASSERT macros only work in functions that return void. If the read
  // fails, the returned map is empty, and each caller's size or find check then fails.
  EXPECT_TRUE(readCatalogSource(path, &messages, &error)) << error;
  return messages;
}

// The table the programs carry is the source file: the same numbers, from 1
// without a gap, and every text byte for byte (so the generator's quoting of
// each byte is right and the build used the current source).
TEST(MsgTable, IsTheMessageSource) {
  // Loaded once here and compared below against the compiled-in table.
  const CatalogMessages source = sourceMessages();
  // One source text for each table entry from 1 to kMsgTableSize - 1; entry 0 has no text.
  ASSERT_EQ(static_cast<std::size_t>(kMsgTableSize - 1), source.size());
  EXPECT_EQ(1, source.begin()->first);
  EXPECT_EQ(kMsgTableSize - 1, source.rbegin()->first);
  for (const auto& [number, text] : source) {
    SCOPED_TRACE("message " + std::to_string(number));
    ASSERT_NE(nullptr, msgTableText(number));
    // std::string compared with const char* compares contents, so every byte counts, including
    // line ends and trailing blanks.
    EXPECT_EQ(text, msgTableText(number));
  }
}

// Every named number in msg_ids.h has a text, and the identifier or text its
// comment names is the one stored under that number: a name on the wrong
// number would show the user some other message.
TEST(MsgIds, EveryNamedNumberHasTheTextItsCommentNames) {
  // Reads the header as plain text and matches its declarations with a regex, not through the
  // compiled constants.
  const std::string ids = testing::readFile(std::string(QX_SOURCE_DIR) + "/common/msg_ids.h");
  const CatalogMessages source = sourceMessages();
  // Captures the name, the number, and an optional text after "//", with any blanks after the "//"
  // dropped.
  const std::regex line(R"(constexpr int (k\w+) = (\d+);[ ]*(?://[ ]*(.*))?)");
  std::set<int> numbers;
  std::size_t matched = 0;
  for (std::sregex_iterator it(ids.begin(), ids.end(), line), end; it != end; ++it) {
    const std::string name = (*it)[1];
    const int number = std::stoi((*it)[2]);
    const std::string comment = (*it)[3];
    SCOPED_TRACE(name);
    ++matched;
    // Two constants on one number would both show the same message.
    EXPECT_TRUE(numbers.insert(number).second) << number << " has two names";
    const auto found = source.find(number);
    // ASSERT, because found->second below would be read through an end iterator.
    ASSERT_NE(source.end(), found) << "no text for " << number;
    // Constants without a comment are only checked to have a text.
    if (comment.empty()) continue;
    // A quoted comment names the whole text. For kLanguageName, the comment "English (Internal)"
    // in quotes must equal a quote, the stored text, and a quote.
    if (comment.front() == '"') {
      EXPECT_EQ(comment, '"' + found->second + '"');
    } else {
      // An identifier comment must appear within the first comment.size() + 1 characters.
      // "ZEBI-001" (8 characters) is looked for in the first 9, which lets "\nZEBI-001" pass,
      // while the same identifier deeper in the text fails.
      EXPECT_NE(std::string::npos, found->second.substr(0, comment.size() + 1).find(comment))
          << found->second;
    }
  }
  // Every constant was read, none passed over by a line of another shape.
  std::size_t constants = 0;
  // Counts every occurrence of "constexpr int " in the raw text, whatever follows it, to compare
  // against the regex matches.
  for (std::size_t at = ids.find("constexpr int "); at != std::string::npos;
       at = ids.find("constexpr int ", at + 1)) {
    // Each occurrence counts once; the search resumes one character past it.
    ++constants;
  }
  // Fails if the file read empty or no line matched, where 0 == 0 would otherwise pass.
  EXPECT_NE(0u, matched);
  // A constant declared in another shape, such as a different spacing or a comment the regex does
  // not take, raises the count without a match and fails here instead of being skipped.
  EXPECT_EQ(constants, matched);
}

// The texts this system shows, logs or sends are shared with peers and
// catalogs of other products: each is pinned byte for byte, line ends,
// double blanks and trailing blanks included.
TEST(MsgTable, TextsThisSystemUsesAreStoredExactly) {
  // A message number and its exact stored text.
  struct Case {
    int number;
    const char* text;
  };
  // Each text is written with one string piece per line, so every "\n" and blank is visible and
  // compared.
  const Case kCases[] = {
      {1, "English (Internal)"},
      {2, "ORV-1047"},
      {3, "ORV-850"},
      {4, "File name:"},
      {5, "|1.00||00/09/22|"},
      {6,
       "\n"
       "ZEBI-001\n"
       "Usage:\n"
       "   %s\n"
       "      -h server@portno                        (REQUIRED) \n"
       "      -b buildscript | -version | -testServer (REQUIRED) \n"
       "      -f[t | b] buildscriptfile          \n"
       "      -p build_parameters                \n"
       "      -i[t | b | n] input_file ...       \n"
       "      -d[t | b | n] dependent_file ...   \n"
       "      -o[b | t | n] output_file ...      \n"
       "      -l[c][a]      build_directory      \n"
       "      -v var=value ...                   \n"
       "      -c good_condition                  \n"
       "      -n good_return_code                \n"
       "      -k client_codepage                 \n"
       "      -r server_codepage                 \n"
       "      -T timeout_minutes                 \n"
       "      -P message_filename_prefix         \n"
       "      -au userid                         \n"
       "      -ap password                       \n"
       "      -proclib KZO_buildscript_library   \n"
       "      -ke runtime_codepage               \n"
       "      -ec code_point:code_point ...      \n"
       "      -j  jobName                        \n"
       "      -ja jobAccount                     \n"
       "      -tls                               \n"
       "      -V                                 \n"
       "                                         \n"
       "\n"},
      {7,
       "\n"
       "   %1$s Version:%2$s                     \n"
       "                                         \n"
       "\n"},
      {8,
       "\n"
       "   %1$s\n"
       "    Operating System:    %2$s         \n"
       "    Version:             %3$s         \n"
       "    Authentication Mode: %4$d         \n"
       "    Hostname:            %5$s         \n"
       "\n"},
      {11,
       "\n"
       "ZEBI-002\n"
       "Usage:\n"
       "      %s -p  port                (REQUIRED) \n"
       "         -a  authentication mode            \n"
       "         -w  number of concurrent processes \n"
       "         -ro [ 1 | 0 ]  [ support roaming profile (Windows only) ] \n"
       "         -V  verbose                        \n"
       "                                            \n"
       "\n"},
      {14, "\nZEBI-005\nThe build client terminated the build.\n\n"},
      {15, "\nZEBI-006 The command did not complete within the time limit (time limit: %s).\n"},
      {21, "\nZEBI-012 An unknown error occurred trying to execute the command.\n"},
      {25, "\nServer busy ... wait for 10 seconds and retry.\n"},
      {26, "Message files from build server:\n"},
      {27, "\nZEBW-001\nTrace is enabled. This can cause significant\nperformance degradation.\n"},
      {28, "\nZEBW-002\nWarning: File %s is empty.\n\n"},
      {30, "\nZEBW-004\nWarning: Cannot create directory '%s'\n"},
      {33, "\nZEBE-001\nExpecting a valid flag, found '%1$s'. \n"},
      {34, "\nZEBE-002\nExpecting value for flag %1$s,  found end of command string. \n"},
      {35, "\nZEBE-003\nExpecting value for flag %1$s, found %2$s. \n"},
      {37, "\nZEBE-005\nInvalid parameter %1$s. \n"},
      {38, "\nZEBE-006\nRequired parameter flag %1$s not specifed.\n"},
      {39,
       "\n"
       "ZEBE-007\n"
       "Error, %1$s occurred when the %2$s() function was attempted.\n"
       "\n"
       "  Recovery: \n"
       "  \n"
       "  Verify that the system is configured properly \n"
       "  for the specified function. \n"
       "  \n"},
      {42,
       "\n"
       "ZEBE-010\n"
       "The error, %1$d, occurred when the ZEBBLDC client\n"
       "tried to create a socket for communication with the\n"
       "ZEBBLDS server.  It is possible that\n"
       "the operating system ran out of file descriptor resources \n"
       "on this machine.\n"
       "\n"
       "To solve the problem, contact the system administrator\n"
       "or the tcp/ip administrator.\n"
       "  \n"
       "  Recovery: \n"
       "  \n"
       "  Check your TCP/IP documentation for the cause of \n"
       "  the problem. \n"
       "  \n"},
      {43,
       "\n"
       "ZEBE-011\n"
       "A connection cannot be established with the server \n"
       "at node %1$s on port %2$s.\n"
       "\n"
       "An error occurred while processing the connect() \n"
       "system function on the server. \n"
       "The connection request has been rejected by the \n"
       "server. \n"
       "\n"
       "  Recovery: \n"
       "  \n"
       "    - Verify that the connection information displayed in the \n"
       "      message is correct and that the server \n"
       "      is running. \n"
       "  \n"
       "    - If the error occurs frequently, the server \n"
       "      may be overloaded by incoming requests. \n"},
      {47,
       "\n"
       "ZEBE-015\n"
       "An internal error occurred.\n"
       "\n"
       "The build server received an invalid packet from the client.\n"
       "Expecting: %d   Received: %d \n"
       "\n"
       "  Recovery: \n"
       "  \n"
       "  Verify that the client and server are at mutually \n"
       "  compatible versions. \n"
       "  Report the problem to ORV \n"
       "  \n"},
      {48,
       "\n"
       "ZEBE-016\n"
       "The build server terminated the build abnormally.\n"
       "\n"
       "  Recovery: \n"
       "  \n"
       "  Examine the messages issued by the build server and \n"
       "  determine the cause. \n"
       "  \n"},
      {49,
       "\n"
       "ZEBE-017\n"
       "The file, %1$s, was not found on the file system.\n"
       "\n"
       "  Recovery: \n"
       "  \n"
       "  Verify that the filename has been specified correctly and \n"
       "  the file exists. \n"
       "  \n"},
      {50,
       "\n"
       "ZEBE-018\n"
       "The user, %1$s, is not authorized to submit a build request to \n"
       "this build server or the provided password is invalid.\n"
       "  Recovery: \n"
       "  \n"
       "  Make sure that userid and password are valid.\n"
       "  The userid/password may be case sensitive\n"
       "\n"},
      {54,
       "ZEBE-022\n"
       "The connection to the server was broken.  Please \n"
       "ensure that the server is running and \n"
       "try the request again.\n"},
      {55, "ZEBE-023\nThe connection to the client was broken. Build aborted.\n"},
      {56, "ZEBE-024\nConnection to client was broken while processing the job.\n"},
      {57,
       "\n"
       "ZEBE-025\n"
       "The Client is not compatible with the Server.\n"
       "   Client version = %1$s\n"
       "   Server version = %2$s\n"
       "Recovery: \n"
       "   - Install and use the correct level of the software. \n"
       "\n"},
      {83,
       "\n"
       "ZEBE-052\n"
       "An error occurred while processing the tcp/ip send() \n"
       "system function. Errorno=%d.\n"
       "\n"},
      {84,
       "\n"
       "ZEBE-053\n"
       "An error occurred while processing the tcp/ip recv() \n"
       "system function. Errorno=%d.\n"
       "\n"},
      {86, "\nZEBE-055\nAn error occurred while writing the file %1$s to the file system.\n\n"},
      {87,
       "\n"
       "ZEBE-056\n"
       "Invalid parameter %1$s. \n"
       "Format is: var=value \n"
       "var and value must be greater than 1 characters long. \n"
       "\n"},
      {88,
       "\n"
       "ZEBE-057\n"
       "The system was unable to allocate memory.  Please restart the\n"
       "Build Server.  If problems continue to occur, you may need to\n"
       "free up system memory.\n"},
      {97,
       "\n"
       "ZEBE-066\n"
       "Userid and password are required.\n"
       "Explanation:\n"
       "  The build server is running in an authentication mode which\n"
       "  requires a valid userid and password. \n"
       "Recovery: \n"
       "  Specify a valid userid and password on the zebbuild command. \n"
       "\n"},
      {104, "\nZEBE-073\nCan't create directory for '%s'\n"},
      {109,
       "\n"
       "ZEBE-078\n"
       "The Client is attempting to connect to\n"
       "a Server other than the %1$s Server\n"
       "\n"},
      {110, "\nOutput Files: %s\n"},
      {111, "\nInput Files: %s\n"},
      {112, "\nDependent Files: %s\n"},
      {113, "\nCommand: %s\n"},
      {114, "*** Build on Remote Build server is Failure *** \n"},
      {115, "*** Build on Remote Build server is Success ***\n"},
      {116, "RC=%1$s    (Expected: %2$s %3$d) - %4$s\n"},
      {117, "****************** Build Script Output Follows *****************\n"},
      {118, "****************** End Of Build Script Output ******************\n"},
      {216,
       "\n"
       "ZEBW-020\n"
       "Warning: Cannot create directory '%s', directory already exists and the owner is %s.\n"
       "\n"},
      {218,
       "\n"
       "ZEBE-156\n"
       "An error occurred while writing the file %s to the file system.\n"
       "File already existed, file owner is %s.\n"
       "\n"},
      {219,
       "\n"
       "ZEBE-157\n"
       "Credential error.\n"
       "Create process on server failed with the supplied id/password.\n"
       "An error occurred in function %s.\n"
       "Error Code: %d.\n"
       "Error Reason: %s.\n"
       "\n"},
      {220, "Messages from build server:\n"},
      {221, "ZEBE-158\nThe build client terminated abnormally. \n"},
  };
  // Only the listed numbers are checked here; byte-for-byte agreement of the whole table is
  // covered by IsTheMessageSource.
  for (const Case& c : kCases) {
    SCOPED_TRACE("message " + std::to_string(c.number));
    // ASSERT, because the std::string comparison below must not see a null pointer.
    ASSERT_NE(nullptr, msgTableText(c.number));
    // Compared as std::string, so a changed trailing blank or line end fails.
    EXPECT_EQ(std::string(c.text), msgTableText(c.number));
  }
}

// Every entry formats with inserts of either type, or none, and leaves no
// conversion behind.
TEST(MsgTable, EveryEntryFormatsWithAnyInserts) {
  // Six inserts of each type fill positions %1$ to %6$. The tests run each text with all strings,
  // then with all numbers.
  const MsgArg strings[] = {"one", "two", "three", "four", "five", "six"};
  const MsgArg numbers[] = {1, 2, 3, 4, 5, 6};
  // Anything left over, either a "%N$" or a conversion with flags ending in s, d, i, x, X, u or c,
  // means a conversion reached the output unformatted.
  const std::regex leftover("%[0-9]*\\$|%[-+ #0-9.]*[sdixXuc]");
  // Sized to the process-wide message buffer, so no text is cut sooner than msgGetv would cut it.
  std::string out(kMsgBufferSize, '\0');
  for (int number = 1; number < kMsgTableSize; ++number) {
    SCOPED_TRACE("message " + std::to_string(number));
    // An insert of the other type prints as text or in decimal, so either set must format every
    // text.
    for (const MsgArg* args : {strings, numbers}) {
      const std::size_t n =
          msgFormatText(out.data(), out.size(), msgTableText(number), args, 6);
      const std::string text(out.data(), n);
      EXPECT_FALSE(std::regex_search(text, leftover)) << text;
      // Bounds each formatted text at 2000 bytes for either set of inserts.
      EXPECT_LT(n, 2000u);
    }
    // With no inserts, each conversion prints the blank filler, and every stored text is
    // non-empty, so the length must be above zero.
    EXPECT_GT(msgFormatText(out.data(), out.size(), msgTableText(number), nullptr, 0), 0u);
  }
}

// The inserts that callers pass land where the texts expect them.
TEST(MsgTable, CallersInsertsFitTheTexts) {
  // One message, the inserts its callers pass in their order, and substrings the formatted text
  // must hold.
  struct Case {
    int number;
    std::vector<MsgArg> args;
    // Substrings rather than whole texts, so each case pins only the lines that carry its inserts.
    std::vector<const char*> want;  // substrings of the formatted text
  };
  // For example, kInvalidPacket with 29292929 and 7 fills "Expecting: %d   Received: %d \n",
  // giving "Expecting: 29292929   Received: 7 \n". kReturnCode with "4", "LE", 8 and "Success"
  // gives "RC=4    (Expected: LE 8) - Success\n".
  const Case kCases[] = {
      {msg::kServerBanner, {"Linux", "5555", "8.0.2.0.RTL"},
       {"| Build Server for Linux \n", "| Version:         8.0.2.0.RTL \n",
        "| Ready to serve build clients on port: 5555 \n"}},
      {msg::kServerInfo, {"/usr/bin/zebServer", "Linux", "8.0.2.0.RTL", 1, "host1"},
       {"\n   /usr/bin/zebServer\n", "Operating System:    Linux ", "Version:             8.0.2.0.RTL",
        "Authentication Mode: 1 ", "Hostname:            host1 "}},
      {msg::kClientVersion, {"zebbuild", "8.0.1.0.RTL"}, {"\n   zebbuild Version:8.0.1.0.RTL "}},
      {msg::kInvalidPacket, {29292929, 7}, {"Expecting: 29292929   Received: 7 \n"}},
      {msg::kReturnCode, {"4", "LE", 8, "Success"}, {"RC=4    (Expected: LE 8) - Success\n"}},
      {msg::kTimeLimit, {"10"}, {"(time limit: 10)"}},
      {msg::kSocketCreate, {24}, {"The error, 24, occurred"}},
      {msg::kConnectFailed, {"build1", "5555"}, {"at node build1 on port 5555."}},
      {msg::kIncompatibleClient, {"8.0.1.0.RTL", "9.0.0.0.RTL"},
       {"Client version = 8.0.1.0.RTL\n", "Server version = 9.0.0.0.RTL\n"}},
      {msg::kForeignServer, {"ORV"}, {"other than the ORV Server"}},
      {msg::kCredentialError, {"CreateProcessAsUser()", 5, "Access is denied"},
       {"in function CreateProcessAsUser().", "Error Code: 5.", "Error Reason: Access is denied."}},
      {msg::kDirExistsOwner, {"tb1a2b", "root"}, {"'tb1a2b', directory already exists and the owner is root."}},
      {msg::kFileExistsOwner, {"a.out", "root"}, {"the file a.out to", "file owner is root."}},
  };
  // One buffer of message-buffer size, reused by every case.
  std::string out(kMsgBufferSize, '\0');
  for (const Case& c : kCases) {
    SCOPED_TRACE("message " + std::to_string(c.number));
    // msgFormatText does not reflow, so the wanted substrings can rely on the stored line breaks,
    // such as the "\n" after "Client version = 8.0.1.0.RTL".
    const std::size_t n = msgFormatText(out.data(), out.size(), msgTableText(c.number),
                                        c.args.data(), c.args.size());
    // Only the returned length is taken; bytes past it are left over from earlier cases.
    const std::string text(out.data(), n);
    // Each substring is checked on its own, and the full text is printed on a miss.
    for (const char* w : c.want) EXPECT_NE(std::string::npos, text.find(w)) << text;
  }
}

}  // namespace
}  // namespace qx
