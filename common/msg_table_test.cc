#include "common/msg_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/msg.h"
#include "common/msg_ids.h"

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
    "216 ZEBW-020 217 ZEBE-140 218 ZEBE-156 219 ZEBE-157 220 - 221 ZEBE-158";

std::map<int, std::string> identifiers() {
  std::map<int, std::string> ids;
  std::istringstream in(kIdentifiers);
  int number;
  std::string id;
  while (in >> number >> id) ids[number] = id;
  return ids;
}

TEST(MsgTable, EveryEntryCarriesItsIdentifier) {
  const auto ids = identifiers();
  ASSERT_EQ(221u, ids.size());
  EXPECT_EQ(nullptr, msgTableText(0));
  EXPECT_EQ(nullptr, msgTableText(kMsgTableSize));
  const std::regex tag("^\\n?ZEB[EIW]-[0-9]{3}");
  std::set<std::string> seen;
  for (const auto& [number, id] : ids) {
    SCOPED_TRACE("message " + std::to_string(number));
    const char* text = msgTableText(number);
    ASSERT_NE(nullptr, text);
    ASSERT_NE('\0', text[0]);
    if (id == "-") {
      EXPECT_FALSE(std::regex_search(text, tag));
      EXPECT_FALSE(msgHasIdentifierLine(text, std::strlen(text)));
      continue;
    }
    EXPECT_TRUE(seen.insert(id).second) << id << " twice";
    const std::string s = text;
    // Four texts start at the identifier itself and one runs on after it;
    // every other tagged text begins with an identifier line.
    if (number == 54 || number == 55 || number == 56 || number == 221) {
      EXPECT_EQ(id + "\n", s.substr(0, id.size() + 1));
    } else if (number == 15 || number == 21) {
      EXPECT_EQ("\n" + id + " ", s.substr(0, id.size() + 2));
    } else {
      EXPECT_EQ("\n" + id + "\n", s.substr(0, id.size() + 2));
      EXPECT_TRUE(msgHasIdentifierLine(text, s.size()));
    }
  }
  EXPECT_EQ(0u, seen.count("ZEBE-043"));
  EXPECT_EQ(0u, seen.count("ZEBE-111"));
}

// Every entry formats with inserts of either type, or none, and leaves no
// conversion behind.
TEST(MsgTable, EveryEntryFormatsWithAnyInserts) {
  const MsgArg strings[] = {"one", "two", "three", "four", "five", "six"};
  const MsgArg numbers[] = {1, 2, 3, 4, 5, 6};
  const std::regex leftover("%[0-9]*\\$|%[-+ #0-9.]*[sdixXuc]");
  std::string out(kMsgBufferSize, '\0');
  for (int number = 1; number < kMsgTableSize; ++number) {
    SCOPED_TRACE("message " + std::to_string(number));
    for (const MsgArg* args : {strings, numbers}) {
      const std::size_t n =
          msgFormatText(out.data(), out.size(), msgTableText(number), args, 6);
      const std::string text(out.data(), n);
      EXPECT_FALSE(std::regex_search(text, leftover)) << text;
      EXPECT_LT(n, 2000u);
    }
    EXPECT_GT(msgFormatText(out.data(), out.size(), msgTableText(number), nullptr, 0), 0u);
  }
}

// The inserts that callers pass land where the texts expect them.
TEST(MsgTable, CallersInsertsFitTheTexts) {
  struct Case {
    int number;
    std::vector<MsgArg> args;
    std::vector<const char*> want;  // substrings of the formatted text
  };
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
  std::string out(kMsgBufferSize, '\0');
  for (const Case& c : kCases) {
    SCOPED_TRACE("message " + std::to_string(c.number));
    const std::size_t n = msgFormatText(out.data(), out.size(), msgTableText(c.number),
                                        c.args.data(), c.args.size());
    const std::string text(out.data(), n);
    for (const char* w : c.want) EXPECT_NE(std::string::npos, text.find(w)) << text;
  }
}

}  // namespace
}  // namespace qx
