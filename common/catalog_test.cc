/*
 * Tests catalog reading from end to end. Catalog bytes come from buildCatalog or are patched by
 * hand at the offsets documented above goodCatalog, and are written into a temporary current
 * directory. They are then read back through catOpen, catGetText and catClose, and through the msg
 * layer (msgGet, msgDefaultText), which reads the same files by name. The fixture clears the
 * message variables and closes the msg layer's catalog before and after every test, so search
 * results depend only on what each test sets. The last tests spawn the built zebgencat and
 * msg_table_gen tools and skip themselves when those are not built.
 */
#include "common/catalog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/catalog_writer.h"
#include "common/msg.h"
#include "common/msg_table.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

// Every variable the message layer is tested against; SetUp and TearDown unset each one so no test
// inherits another's search list or catalog.
const char* const kMsgVars[] = {"ZEB_CATALOG", "NLSPATH", "LANG", "QX_MSG_NOFLOW"};
// What msgGet(33, "x") is expected to return when no catalog supplies message 33.
constexpr char kDefault33[] = "ZEBE-001 Expecting a valid flag, found 'x'.\n";

// A refused set only fails the current test; the returned bytes may then be empty, which catOpen
// rejects as too short for a magic number.
std::string catalogBytes(const CatalogSets& sets) {
  std::string bytes, error;
  EXPECT_TRUE(buildCatalog(sets, &bytes, &error)) << error;
  return bytes;
}

// Little-endian, as getLe16 reads it back: 65535 becomes 0xFF 0xFF. Only the low 16 bits of v are
// kept, and b must already hold at + 2 bytes.
void put16(std::string& b, std::size_t at, unsigned v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Least significant byte first: 506 becomes FA 01 00 00. b must already hold at + 4 bytes.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Clean environment, no default catalog open, and an empty temporary
// directory as the current directory (where "zeb.cat" would be found).
class CatalogTest : public ::testing::Test {
 protected:
  // The old directory is saved before changing away from it so TearDown can return there. msgClose
  // comes last so the msg layer finds nothing from an earlier test.
  void SetUp() override {
    old_dir_ = platform::currentDir();
    for (const char* v : kMsgVars) platform::unsetEnv(v);
    ASSERT_TRUE(platform::changeDir(dir_.path().c_str()).ok());
    msgClose();
  }
  void TearDown() override {
    msgClose();
    for (const char* v : kMsgVars) platform::unsetEnv(v);
    platform::changeDir(old_dir_.c_str());
  }
  // Parent directories are created so that names such as "nls/fra/rezUre.cat" work. The returned
  // path contains '/', so catOpen opens it directly and does no NLSPATH search.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::writeFile(path, bytes);
    return path;
  }
  testing::TempDir dir_;
  std::string old_dir_;
};

// Set 1 with 33 and 34. Layout: header 0-27, set head 28-31, entry of 33 at
// 32 (length at 34, offset at 36), entry of 34 at 40, text of 33 at 48 (30
// bytes and its zero), text of 34 at 79.
std::string goodCatalog() {
  CatalogSets sets;
  sets[1][33] = "\nZEBE-001\nCatalog flag '%1$s'.";
  sets[1][34] = "world";
  return catalogBytes(sets);
}

TEST_F(CatalogTest, DamagedCatalogsFallBackToTheDefaultTexts) {
  const std::string good = goodCatalog();
  // These two checks pin the offsets the patches below rely on: 28 header bytes, plus a 4-byte set
  // head, plus two 8-byte entries, put 33's text at 48; 48 + 31 = 79 for 34, and 79 + 5 + 1 = 85
  // bytes in all.
  ASSERT_EQ(85u, good.size());
  ASSERT_EQ(std::string("world"), good.substr(79, 5));
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
    const char* text33;  // nullptr: the default
    const char* text34;
  };
  std::vector<Case> cases;
  // Each case starts from its own copy of good, so only its own bytes are damaged.
  auto patched = [&](auto&& patch) {
    std::string b = good;
    patch(b);
    return b;
  };
  cases.push_back({"good", good, true, "\nZEBE-001\nCatalog flag '%1$s'.", "world"});
  // loadCatalog compares the first four bytes with kCatalogMagic before it reads the rest of the
  // header.
  cases.push_back({"wrong magic", patched([](std::string& b) { put32(b, 0, 506); }), false,
                   nullptr, nullptr});
  cases.push_back({"empty file", "", false, nullptr, nullptr});
  // 20 bytes hold the magic number but not the 28-byte header.
  cases.push_back({"header cut short", good.substr(0, 20), false, nullptr, nullptr});
  // The set head at 28 fits, but its two entries need bytes 32 to 47 and the file ends at 44.
  cases.push_back({"entries cut short", good.substr(0, 44), false, nullptr, nullptr});
  // An 85-byte file cannot hold 65535 set records of at least 4 bytes each, so one record's bounds
  // check fails and the whole file is rejected.
  cases.push_back({"absurd set count", patched([](std::string& b) { put16(b, 4, 65535); }),
                   false, nullptr, nullptr});
  // 8 * 65535 entry bytes from offset 32 lie far past the end, so the file is rejected before
  // anything is allocated.
  cases.push_back({"absurd entry count", patched([](std::string& b) { put16(b, 30, 65535); }),
                   false, nullptr, nullptr});
  // Offset 0 marks a message as having no text. The catalog still opens, and only 33 falls back to
  // the default.
  cases.push_back({"offset 0 for 33", patched([](std::string& b) { put32(b, 36, 0); }), true,
                   nullptr, "world"});
  // The sum offset + length is taken in 64 bits, so 0xFFFFFFF0 + 31 cannot wrap around to a small,
  // in-bounds value.
  cases.push_back({"offset beyond the end",
                   patched([](std::string& b) { put32(b, 36, 0xFFFFFFF0u); }), true, nullptr,
                   "world"});
  // 48 + 65535 exceeds 85, so 33 is refused when its text is asked for, not when the file is
  // opened.
  cases.push_back({"length beyond the end", patched([](std::string& b) { put16(b, 34, 65535); }),
                   true, nullptr, "world"});
  // The index ends at 48, within the 70 bytes, so the file opens. Both texts then end past byte 70
  // (33 at about 78, 34 at 84) and fall back to the default.
  cases.push_back({"texts cut short", good.substr(0, 70), true, nullptr, nullptr});
  // With highest set 0, set 1's record is read and skipped, so the file opens with no sets.
  cases.push_back({"set above the highest set", patched([](std::string& b) { put16(b, 6, 0); }),
                   true, nullptr, nullptr});
  // A set count of 0 reads no set records at all, yet still makes a valid, empty catalog.
  cases.push_back({"no sets", patched([](std::string& b) { put16(b, 4, 0); }), true, nullptr,
                   nullptr});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("damaged.cat", c.bytes);
    // The sentinel checks that catOpen hands errno back unchanged whether it succeeds or fails.
    errno = 1234;
    const int handle = catOpen(path.c_str());
    EXPECT_EQ(1234, errno);
    EXPECT_EQ(c.opens, handle != kCatalogInvalid);
    // An invalid handle makes catGetText return the default, so the same two checks serve cases
    // that open and cases that do not.
    EXPECT_STREQ(c.text33 ? c.text33 : "default", catGetText(handle, 1, 33, "default"));
    EXPECT_STREQ(c.text34 ? c.text34 : "default", catGetText(handle, 1, 34, "default"));
    if (handle != kCatalogInvalid) {
      // Every case reuses the name damaged.cat. A handle left open under that name would be
      // returned by catOpen's name table with the previous case's index.
      EXPECT_EQ(0, catClose(handle));
    }

    // The same file as the programs' catalog.
    platform::setEnv("ZEB_CATALOG", path.c_str());
    // The msg layer's catalog is closed before and after, so it opens this case's file and keeps
    // nothing for the next case.
    msgClose();
    EXPECT_STREQ(c.text33 ? "ZEBE-001 Catalog flag 'x'." : kDefault33, msgGet(33, "x"));
    msgClose();
  }
}

// Seeded random damage (bytes overwritten, the file cut) never crashes or
// reads out of bounds: every text is either the default or one whose bytes
// lie inside the file.
TEST_F(CatalogTest, RandomlyDamagedCatalogsAreSafe) {
  CatalogSets sets;
  // Forty messages spread over sets 1 to 3 (n % 3 picks the set), numbered 7, 14, … 280.
  for (int n = 1; n <= 40; ++n) sets[1 + n % 3][n * 7] = "text " + std::to_string(n);
  const std::string good = catalogBytes(sets);
  std::uint32_t seed = 12345;
  // A fixed-seed linear congruential generator makes every round reproducible; the low 8 bits are
  // dropped.
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    const int flips = 1 + static_cast<int>(next() % 6);
    for (int i = 0; i < flips; ++i) {
      // Mostly the header and index, where the counts and offsets live.
      const std::size_t at = next() % (next() % 2 ? 28 + 8 * 43 : bytes.size());
      bytes[at] = static_cast<char>(next() & 0xFF);
    }
    // In about one round in four the file is also cut to a random shorter length, possibly 0.
    if (next() % 4 == 0) bytes.resize(next() % bytes.size());
    const int handle = catOpen(write("random.cat", bytes).c_str());
    for (int set = 0; set <= 4; ++set) {
      // Sets 0 and 4 and numbers 0 and 287 to 294 do not exist. They probe the lookups that must
      // miss, besides every number that exists.
      for (int n = 0; n <= 300; n += 7) {
        const char* text = catGetText(handle, set, n, "d");
        ASSERT_NE(nullptr, text);
        if (std::strcmp(text, "d") != 0) {
          // A text other than the default came from inside the file, so it cannot be longer than
          // the file. It may be shorter, because damaged bytes can hold a zero.
          ASSERT_LE(std::strlen(text), bytes.size());
        }
      }
    }
    if (handle != kCatalogInvalid) {
      ASSERT_EQ(0, catClose(handle));
    }
  }
}

TEST_F(CatalogTest, SetsAndNumbersAtTheEdges) {
  CatalogSets sets;
  // 65535 is the largest set and message number. The sparse index stores message 65535 as one
  // entry, with slots at 65536.
  sets[1][65535] = "last";
  sets[65535][1] = "far";
  const int handle = catOpen(write("edges.cat", catalogBytes(sets)).c_str());
  ASSERT_NE(kCatalogInvalid, handle);
  struct Case {
    int set, number;
    const char* want;
  };
  // 65534 is below slots but has no entry, so lower_bound lands on 65535 and misses. 65536 reaches
  // slots, or passes the highest set. Negative values are refused before any cast to 16 bits, and
  // set 0 has no index.
  const Case kCases[] = {
      {1, 65535, "last"}, {65535, 1, "far"},  {1, 65534, "d"}, {1, 65536, "d"},
      {1, 1, "d"},        {65535, 2, "d"},    {2, 1, "d"},     {65536, 1, "d"},
      {-1, 1, "d"},       {1, -1, "d"},       {0, 0, "d"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.set) + "." + std::to_string(c.number));
    EXPECT_STREQ(c.want, catGetText(handle, c.set, c.number, "d"));
  }
  EXPECT_EQ(0, catClose(handle));
  // A closed handle is no longer in the table, so a second catClose fails, as does catGetText,
  // which returns the default.
  EXPECT_EQ(-1, catClose(handle));
  EXPECT_EQ(-1, catClose(kCatalogInvalid));
  EXPECT_STREQ("d", catGetText(handle, 1, 65535, "d"));
  // openFile passes over directories, so the search finds nothing.
  EXPECT_EQ(kCatalogInvalid, catOpen(dir_.path().c_str()));  // a directory
  // A catalog that every user may rewrite is not trusted.
  const std::string open_to_all = write("open.cat", goodCatalog());
  // 0646 sets the others-write bit (0002) and is refused. 0664 is only group-writable and is
  // accepted.
  ASSERT_TRUE(platform::changeMode(open_to_all, 0646).ok());
  EXPECT_EQ(kCatalogInvalid, catOpen(open_to_all.c_str()));
  ASSERT_TRUE(platform::changeMode(open_to_all, 0664).ok());
  const int group_writable = catOpen(open_to_all.c_str());
  EXPECT_NE(kCatalogInvalid, group_writable);
  catClose(group_writable);
  EXPECT_EQ(kCatalogInvalid, catOpen(dir_.file("missing.cat").c_str()));
  // An empty or null name is refused before the table is searched.
  EXPECT_EQ(kCatalogInvalid, catOpen(""));
  EXPECT_EQ(kCatalogInvalid, catOpen(nullptr));
}

TEST_F(CatalogTest, TextsAreReadOnFirstUseAndThenCached) {
  const std::string path = write("lazy.cat", goodCatalog());
  const int handle = catOpen(path.c_str());
  ASSERT_NE(kCatalogInvalid, handle);
  const char* first = catGetText(handle, 1, 34, "d");
  EXPECT_STREQ("world", first);
  {
    // The texts are rewritten in place and the file size stays the same: 17 bytes over the start
    // of 33's text at 48, and "WORLD" over 34 at 79.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(48);
    f.write("\nZEBE-001\nChanged", 17);
    f.seekp(79);
    f.write("WORLD", 5);
  }
  // 34 was cached by the first call, so the same string comes back, pointer and bytes, and the
  // rewrite is not seen.
  EXPECT_EQ(first, catGetText(handle, 1, 34, "d"));  // cached, not read again
  EXPECT_STREQ("world", catGetText(handle, 1, 34, "d"));
  // 33 was never read before the rewrite. Its first read, unbuffered, sees the 17 new bytes
  // followed by the unchanged tail " flag '%1$s'.".
  EXPECT_STREQ("\nZEBE-001\nChanged flag '%1$s'.", catGetText(handle, 1, 33, "d"));
  EXPECT_EQ(0, catClose(handle));

  // A file cut after it was opened: the read comes up short and the text is
  // empty (and stays so), never bytes from beyond the end.
  const int again = catOpen(path.c_str());
  ASSERT_NE(kCatalogInvalid, again);
  // The size was taken at open (85), so 34's bounds check still passes. The read from 79 then
  // comes up short: the error is cleared, an empty string is cached, and the second call returns
  // that cached empty text.
  std::filesystem::resize_file(path, 80);
  EXPECT_STREQ("", catGetText(again, 1, 34, "d"));
  EXPECT_STREQ("", catGetText(again, 1, 34, "d"));
  EXPECT_EQ(0, catClose(again));
}

// "c<i>.cat", built by appending (GCC 12 misreports operator+ chains at -O2).
std::string numberedName(int i) {
  std::string name = "c";
  name += std::to_string(i);
  name += ".cat";
  return name;
}

TEST_F(CatalogTest, TenCatalogsAreRememberedByName) {
  const std::string bytes = goodCatalog();
  std::vector<int> handles;
  // Eleven distinct paths: the first ten fill every name slot, and the eleventh gets a handle but
  // no slot.
  for (int i = 0; i < 11; ++i) {
    handles.push_back(catOpen(write(numberedName(i), bytes).c_str()));
    ASSERT_NE(kCatalogInvalid, handles.back());
  }
  for (int i = 0; i < 10; ++i) {
    // Opening a remembered path again returns its handle and loads nothing.
    EXPECT_EQ(handles[i], catOpen(dir_.file(numberedName(i)).c_str()));
  }
  // The eleventh works but is not in the table: opening it again loads it anew.
  const int again = catOpen(dir_.file("c10.cat").c_str());
  // c10.cat was never remembered, so it is loaded again under a new handle, and both handles stay
  // usable.
  EXPECT_NE(handles[10], again);
  EXPECT_STREQ("world", catGetText(again, 1, 34, "d"));
  EXPECT_STREQ("world", catGetText(handles[10], 1, 34, "d"));
  // Closing frees a slot for a new name.
  EXPECT_EQ(0, catClose(handles[0]));
  // Closing handles[0] emptied its slot, so this open is remembered and the next open of the same
  // path returns it.
  const int in_slot = catOpen(dir_.file("c10.cat").c_str());
  EXPECT_EQ(in_slot, catOpen(dir_.file("c10.cat").c_str()));
  // handles[0] is already closed here; its -1 is ignored.
  for (int h : handles) catClose(h);
  catClose(again);
  catClose(in_slot);
}

TEST_F(CatalogTest, MsgInitSearchesCatalogThenNlsPathThenZebCat) {
  auto catalogSaying = [](const char* word) {
    CatalogSets sets;
    sets[1][33] = std::string("\nZEBE-001\n") + word + " '%1$s'.\n";
    return catalogBytes(sets);
  };
  const std::string nls_dir = dir_.file("nls");
  // Two elements: nls/%L/%N, which with LANG fra becomes nls/fra/<name>, and the bare name in the
  // current directory.
  platform::setEnv("NLSPATH", (nls_dir + "/%L/%N:%N").c_str());
  platform::setEnv("LANG", "fra");

  // No catalog yet: the default, and every message searches again.
  EXPECT_STREQ(kDefault33, msgGet(33, "x"));
  // zeb.cat in the current directory is used once the NLSPATH elements find nothing.
  const std::string in_cwd_zeb = write("zeb.cat", catalogSaying("zeb"));
  EXPECT_STREQ("ZEBE-001 zeb 'x'.\n", msgGet(33, "x"));

  // The NLSPATH elements come before "zeb.cat", in their order.
  const std::string in_cwd = write("rezUre.cat", catalogSaying("cwd"));
  msgClose();
  EXPECT_STREQ("ZEBE-001 cwd 'x'.\n", msgGet(33, "x"));
  const std::string in_lang = write("nls/fra/rezUre.cat", catalogSaying("fra"));
  msgClose();
  EXPECT_STREQ("ZEBE-001 fra 'x'.\n", msgGet(33, "x"));

  // ZEB_CATALOG comes first; a path that does not exist is passed over.
  platform::setEnv("ZEB_CATALOG", dir_.file("none.cat").c_str());
  msgClose();
  EXPECT_STREQ("ZEBE-001 fra 'x'.\n", msgGet(33, "x"));
  platform::setEnv("ZEB_CATALOG", write("own.cat", catalogSaying("own")).c_str());
  msgClose();
  EXPECT_STREQ("ZEBE-001 own 'x'.\n", msgGet(33, "x"));
  // msgDefaultText gives the raw catalog text; a number missing from the catalog still gets the
  // table text.
  EXPECT_STREQ("\nZEBE-001\nown '%1$s'.\n", msgDefaultText(33));
  EXPECT_STREQ(msgTableText(34), msgDefaultText(34));

  // Reading the default catalog by name leaves it open for later messages.
  EXPECT_STREQ("\nZEBE-001\nown '%1$s'.\n", msgRSSFormat(dir_.file("own.cat").c_str(), 33));
  EXPECT_STREQ("ZEBE-001 own 'x'.\n", msgGet(33, "x"));
}

TEST_F(CatalogTest, ZebCatInTheCurrentDirectoryWhateverTheSearchList) {
  CatalogSets sets;
  sets[1][33] = "\nZEBE-001\nhere '%1$s'.\n";
  write("zeb.cat", catalogBytes(sets));
  struct Case {
    const char* nlspath;  // nullptr: unset
    const char* lang;
  };
  const Case kCases[] = {
      {nullptr, nullptr}, {nullptr, "fr_FR.UTF-8"}, {"", "fra"}, {"/nonexistent/%L/%N", "fra"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nlspath ? c.nlspath : "(unset)");
    if (c.nlspath) {
      platform::setEnv("NLSPATH", c.nlspath);
    } else {
      platform::unsetEnv("NLSPATH");
    }
    if (c.lang) {
      platform::setEnv("LANG", c.lang);
    } else {
      platform::unsetEnv("LANG");
    }
    msgClose();
    EXPECT_STREQ("ZEBE-001 here 'x'.\n", msgGet(33, "x"));
  }
}

// Build scripts are started by the programs that hold the catalog open: its
// descriptor must not leak into them.
TEST_F(CatalogTest, TheOpenCatalogIsNotInheritedByChildren) {
  const std::string path = write("inherit.cat", goodCatalog());
  const int handle = catOpen(path.c_str());
  ASSERT_NE(kCatalogInvalid, handle);
  // Reading a text first makes sure the file was found and opened before the child starts.
  ASSERT_STREQ("world", catGetText(handle, 1, 34, "d"));
  const std::string listing = dir_.file("fds.txt");
  auto out = platform::openFile(listing, platform::kOpenWrite | platform::kOpenCreate, 0600);
  ASSERT_TRUE(out.ok()) << platform::describe(out.error());
  // The shell lists its own open descriptors into fds.txt; opening with "rbe" should keep
  // inherit.cat out of that list.
  auto child = platform::Process::spawn({"/bin/sh", "-c", "ls -l /proc/self/fd/"}, out->get());
  ASSERT_TRUE(child.ok()) << platform::describe(child.error());
  EXPECT_EQ(0, child->wait(30000).valueOr(-1));
  const std::string fds = testing::readFile(listing);
  EXPECT_NE(std::string::npos, fds.find("fds.txt")) << fds;  // the listing works
  EXPECT_EQ(std::string::npos, fds.find("inherit.cat")) << fds;
  EXPECT_EQ(0, catClose(handle));
}

// "fra" has no '_' or '.', so territory and codeset are empty and give "/m/fra//". In "a%xb%" the
// unknown %x and the trailing lone '%' both expand to nothing.
TEST(CatalogSearch, ElementsExpandTheirSubstitutions) {
  struct Case {
    const char* element;
    const char* locale;
    const char* want;
  };
  const Case kCases[] = {
      {"/m/%L/%N", "fr_FR.UTF-8", "/m/fr_FR.UTF-8/zeb.cat"},
      {"/m/%l/%t/%c/%N", "fr_FR.UTF-8", "/m/fr/FR/UTF-8/zeb.cat"},
      {"/m/%l/%t/%c", "fra", "/m/fra//"},
      {"/m/%l-%t-%c", "de.ISO-8859-1", "/m/de--ISO-8859-1"},
      {"100%%/%N", "C", "100%/zeb.cat"},
      {"a%xb%", "C", "ab"},
      {"", "C", "zeb.cat"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.element);
    std::string out;
    EXPECT_TRUE(catExpandElement(c.element, "zeb.cat", c.locale, &out));
    EXPECT_EQ(c.want, out);
  }
  std::string out;
  const std::string long_name(kCatalogMaxPath, 'n');
  // A result of exactly kCatalogMaxPath characters is accepted; with the leading '/', one
  // character more is refused.
  EXPECT_TRUE(catExpandElement("%N", long_name, "C", &out));
  EXPECT_FALSE(catExpandElement("/%N", long_name, "C", &out));
}

TEST(CatalogSource, ParsesEscapesAndReportsBadLines) {
  CatalogMessages messages;
  std::string error;
  // Comment, empty and blank-only lines are skipped. Trailing blanks are kept. The '\r' before the
  // line end is dropped. "35" and "36 " both give an empty text.
  ASSERT_TRUE(parseCatalogSource(
      "# comment\n\n   \n33 \\nZEBE-001\\nFlag '%1$s'. \n34 tab\\there\\\\\r\n35\n36 \n",
      "src.txt", &messages, &error))
      << error;
  EXPECT_EQ(4u, messages.size());
  EXPECT_EQ("\nZEBE-001\nFlag '%1$s'. ", messages[33]);
  EXPECT_EQ("tab\there\\", messages[34]);
  EXPECT_EQ("", messages[35]);
  EXPECT_EQ("", messages[36]);

  struct Case {
    const char* source;
    const char* want;
  };
  const Case kCases[] = {
      {"33 ok\nhello\n", "src.txt:2: expected a message number"},
      {"0 zero\n", "src.txt:1: message number 0 is outside 1 to 65535"},
      {"65536 big\n", "src.txt:1: message number 65536 is outside"},
      {"99999999999999999999 big\n", "src.txt:1: message number 99999999999999999999 is outside"},
      {"33x\n", "src.txt:1: expected one blank"},
      {"33\tx\n", "src.txt:1: expected one blank"},
      {"33 bad \\q\n", "src.txt:1: unknown escape \\q"},
      {"33 ends \\\n", "src.txt:1: a backslash ends the line"},
      {"33 a\n\n33 b\n", "src.txt:3: message 33 is defined again (first at line 1)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    CatalogMessages m;
    std::string e;
    EXPECT_FALSE(parseCatalogSource(c.source, "src.txt", &m, &e));
    // The error must begin with the expected text, starting with its file:line prefix.
    EXPECT_EQ(0u, e.find(c.want)) << e;
  }
  CatalogMessages m;
  // 65536 bytes cannot fit in an entry's 16-bit length field.
  EXPECT_FALSE(parseCatalogSource("1 " + std::string(65536, 'a'), "s", &m, &error));
  EXPECT_NE(std::string::npos, error.find("longer than 65535"));
}

// The default texts written as a source and compiled again come back byte
// for byte, trailing blanks, line ends and all.
TEST_F(CatalogTest, DefaultTextsSurviveSourceAndCatalog) {
  CatalogMessages table;
  for (int n = 1; n < kMsgTableSize; ++n) table[n] = msgTableText(n);
  // Message 222 adds a carriage return, a tab, backslashes, a literal "\n" and trailing blanks,
  // each of which the source format must escape and restore.
  table[222] = "cr\r tab\t back\\slash \\n trailing  ";
  const std::string source = formatCatalogSource(table);
  CatalogSets sets;
  std::string error;
  ASSERT_TRUE(parseCatalogSource(source, "default.txt", &sets[1], &error)) << error;
  EXPECT_EQ(table, sets[1]);
  const int handle = catOpen(write("default.cat", catalogBytes(sets)).c_str());
  ASSERT_NE(kCatalogInvalid, handle);
  for (const auto& [number, text] : table) {
    SCOPED_TRACE(number);
    EXPECT_EQ(text, catGetText(handle, 1, number, "d"));
  }
  EXPECT_EQ(0, catClose(handle));
}

// Runs the built program `program` (a path below the build directory) with
// `args`; its exit code, its output in *output.
int runBuilt(const testing::TempDir& dir, const std::string& program,
             const std::vector<std::string>& args, std::string* output) {
  // QX_BUILD_DIR comes from the build. The child's standard output goes to program.out, which is
  // removed first so a stale file is never read back.
  std::vector<std::string> argv = {std::string(QX_BUILD_DIR) + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out_path = dir.file("program.out");
  std::filesystem::remove(out_path);
  auto out = platform::openFile(out_path, platform::kOpenWrite | platform::kOpenCreate, 0600);
  EXPECT_TRUE(out.ok());
  if (!out.ok()) return -1;
  auto child = platform::Process::spawn(argv, out->get());
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return -1;
  const int code = child->wait(30000).valueOr(-1);
  // A child that has not finished after 30 seconds reports kStillRunning, which fails here.
  EXPECT_NE(platform::kStillRunning, code);
  *output = testing::readFile(out_path);
  return code;
}

int runZebgencat(const testing::TempDir& dir, const std::vector<std::string>& args,
                 std::string* output) {
  return runBuilt(dir, "zebgencat", args, output);
}

TEST_F(CatalogTest, ZebgencatWritesCatalogsTheProgramsRead) {
  if (!std::filesystem::exists(std::string(QX_BUILD_DIR) + "/zebgencat")) {
    GTEST_SKIP() << "zebgencat is not built (build the zebgencat target)";
  }
  const std::string src = write("fr.txt",
                                "# French\n"
                                "33 \\nZEBE-001\\nDrapeau inconnu : '%1$s'. \\n\n"
                                "110 \\nFichiers produits : %s\\n\n");
  const std::string cat = dir_.file("fr.cat");
  std::string output;
  ASSERT_EQ(0, runZebgencat(dir_, {src, cat}, &output)) << output;
  EXPECT_EQ("", output);
  auto st = platform::statPath(cat);
  ASSERT_TRUE(st.ok());
  // Whatever the umask, the catalog is expected to be written with mode 0644.
  EXPECT_EQ(0644u, st->mode & 0777u);
  platform::setEnv("ZEB_CATALOG", cat.c_str());
  EXPECT_STREQ("ZEBE-001 Drapeau inconnu : '-q'.\n", msgGet(33, "-q"));
  EXPECT_STREQ("\nFichiers produits : a.o\n", msgGet(110, "a.o"));
  // Message 54 is not in fr.txt, so it falls back to the built-in text.
  EXPECT_STREQ(msgTableText(54), msgGet(54));

  // A bad source names the file and line and leaves no output behind.
  const std::string bad = write("bad.txt", "33 fine\n34 \\q\n");
  // Exit code 1 is expected for bad input and 2 for bad usage. A refused source leaves no output
  // file.
  EXPECT_EQ(1, runZebgencat(dir_, {bad, dir_.file("bad.cat")}, &output));
  EXPECT_NE(std::string::npos, output.find(bad + ":2: unknown escape")) << output;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("bad.cat")));
  EXPECT_EQ(1, runZebgencat(dir_, {dir_.file("none.txt"), dir_.file("x.cat")}, &output));
  EXPECT_NE(std::string::npos, output.find("cannot open")) << output;
  EXPECT_EQ(1, runZebgencat(dir_, {src, dir_.file("no/such/dir/x.cat")}, &output));
  EXPECT_EQ(2, runZebgencat(dir_, {src}, &output));
  EXPECT_NE(std::string::npos, output.find("usage: zebgencat SOURCE OUTPUT")) << output;
  EXPECT_EQ(2, runZebgencat(dir_, {"--bogus", cat}, &output));

  // The default texts as a source, compiled: the same texts as built in.
  const std::string defaults = dir_.file("defaults.txt");
  ASSERT_EQ(0, runZebgencat(dir_, {"--default-source", defaults}, &output)) << output;
  ASSERT_EQ(0, runZebgencat(dir_, {defaults, cat}, &output)) << output;
  msgClose();
  for (int n = 1; n < kMsgTableSize; ++n) {
    SCOPED_TRACE(n);
    EXPECT_STREQ(msgTableText(n), msgDefaultText(n));
    // Equal texts at different addresses show that the text was read from the catalog file, not
    // from the table.
    EXPECT_NE(static_cast<const void*>(msgTableText(n)),
              static_cast<const void*>(msgDefaultText(n)));  // read from the file
  }
}

// The message source of the tree, compiled by the real zebgencat, gives every
// number the built-in text; and --default-source writes that same source
// back (the same numbers and texts).
TEST_F(CatalogTest, ZebgencatCompilesTheMessageSourceToTheBuiltInTexts) {
  if (!std::filesystem::exists(std::string(QX_BUILD_DIR) + "/zebgencat")) {
    GTEST_SKIP() << "zebgencat is not built (build the zebgencat target)";
  }
  const std::string source = std::string(QX_SOURCE_DIR) + "/common/messages.src";
  const std::string cat = dir_.file("zeb.cat");
  std::string output;
  ASSERT_EQ(0, runZebgencat(dir_, {source, cat}, &output)) << output;
  const int handle = catOpen(cat.c_str());
  ASSERT_NE(kCatalogInvalid, handle);
  for (int n = 1; n < kMsgTableSize; ++n) {
    SCOPED_TRACE(n);
    EXPECT_STREQ(msgTableText(n), catGetText(handle, 1, n, "absent"));
  }
  // Built-in numbers run from 1 to kMsgTableSize - 1, so kMsgTableSize itself has no text in the
  // compiled source.
  EXPECT_STREQ("absent", catGetText(handle, 1, kMsgTableSize, "absent"));
  EXPECT_EQ(0, catClose(handle));

  const std::string defaults = dir_.file("defaults.src");
  ASSERT_EQ(0, runZebgencat(dir_, {"--default-source", defaults}, &output)) << output;
  CatalogMessages written, tree;
  std::string error;
  ASSERT_TRUE(readCatalogSource(defaults, &written, &error)) << error;
  ASSERT_TRUE(readCatalogSource(source, &tree, &error)) << error;
  EXPECT_EQ(tree, written);
}

// The table generator refuses a source whose numbers leave a gap (the array
// index would no longer be the message number) or that zebgencat would
// refuse, and then writes nothing.
TEST_F(CatalogTest, MsgTableGenRefusesSourcesThatCannotBeTheTable) {
  const std::string gen = "tools/msg_table_gen";
  if (!std::filesystem::exists(std::string(QX_BUILD_DIR) + "/" + gen)) {
    GTEST_SKIP() << "msg_table_gen is not built";
  }
  struct Case {
    const char* name;
    const char* source;
    const char* want;  // in the error output
  };
  const Case kCases[] = {
      {"gap", "1 one\n\n3 three\n", "message 2 has no text"},
      {"not from 1", "2 two\n", "message 1 has no text"},
      {"empty", "# nothing\n", "holds no message"},
      {"bad escape", "1 one\n2 \\q\n", "src.txt:2: unknown escape"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string src = write("src.txt", c.source);
    const std::string out = dir_.file("table.inc");
    std::string output;
    // Every refusal is expected to exit with 1 and write no table.inc.
    EXPECT_EQ(1, runBuilt(dir_, gen, {src, out}, &output));
    EXPECT_NE(std::string::npos, output.find(c.want)) << output;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  std::string output;
  EXPECT_EQ(1, runBuilt(dir_, gen, {dir_.file("none.txt"), dir_.file("t.inc")}, &output));
  EXPECT_NE(std::string::npos, output.find("cannot open")) << output;
}

}  // namespace
}  // namespace qx
