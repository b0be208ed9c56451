// Catalog files and the process-wide table of open catalogs.
//
// Every count, offset and length read from a catalog file is checked against
// the file's size before it is used, so a truncated or hostile file can make
// us neither read out of bounds nor allocate more than the file holds; such a
// file, or such an entry, simply yields the caller's default text.
#include "common/catalog.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/byte_order.h"
#include "common/trace.h"
#include "platform/fs.h"
#include "platform/user.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\msg";
// Used when NLSPATH is unset: the name itself, then the system directory.
constexpr char kDefaultSearchList[] = "%N::/usr/lpp/msg/%L/%N";
constexpr char kDefaultLocale[] = "english";

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct Entry {
  std::uint16_t number;
  std::uint16_t length;
  std::uint32_t offset;
};

struct SetIndex {
  // Highest message number + 1; numbers at or above it have no text.
  std::uint32_t slots = 0;
  // Sorted by number, one entry per number (the last one in the file wins).
  // Kept sparse: a set that names message 65535 alone costs one entry.
  std::vector<Entry> entries;
  std::unordered_map<std::uint16_t, std::string> cache;
};

struct Catalog {
  std::string name;
  FilePtr file;
  std::uint64_t size = 0;
  std::array<unsigned char, kCatalogHeaderSize> header{};
  std::uint16_t highest_set = 0;
  std::unordered_map<std::uint16_t, SetIndex> sets;
  int state = 0;  // -1 once unusable
};

struct CatalogTable {
  std::map<int, std::unique_ptr<Catalog>> open;
  std::array<int, kCatalogTableSlots> slots;  // handles remembered by name
  int next_handle = 0;
  CatalogTable() { slots.fill(kCatalogInvalid); }
};

CatalogTable& table() {
  static CatalogTable t;
  return t;
}

// Opens a candidate catalog file; nullptr lets the search go on.
FilePtr openFile(const std::string& path) {
  if (path.empty()) return nullptr;
  platform::Result<platform::FileStatus> found = platform::statPath(path);
  if (!found.ok()) return nullptr;
  const platform::FileStatus& st = *found;
  // A directory would "open" and then fail to load, ending the search early.
  if (st.is_directory) return nullptr;
  // The name is searched in the current directory, which for the server is
  // shared with its build users: a file anyone may rewrite, or for a process
  // running as root one that root does not own, would let another user
  // choose the texts this process logs and sends.
  if ((st.mode & 0002) != 0) {
    QX_TRACE(kTraceSource, "catOpen ignores %s: it is writable by every user", path.c_str());
    return nullptr;
  }
  if (st.uid != 0 && platform::isEffectiveRoot()) {
    QX_TRACE(kTraceSource, "catOpen ignores %s: root does not own it", path.c_str());
    return nullptr;
  }
  return FilePtr(std::fopen(path.c_str(), "rbe"));  // e: close-on-exec
}

// Finds the file of catalog `name` as catOpen describes.
FilePtr locate(const std::string& name) {
  if (name.find('/') != std::string::npos) return openFile(name);
  const char* nls = std::getenv("NLSPATH");
  const char* lang = std::getenv("LANG");
  const std::string_view list = nls != nullptr ? nls : kDefaultSearchList;
  const std::string_view locale = lang != nullptr ? lang : kDefaultLocale;
  if (list.empty()) return openFile(name);
  std::string path;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (catExpandElement(list.substr(start, end - start), name, locale, &path)) {
      if (FilePtr f = openFile(path)) {
        QX_TRACE(kTraceSource, "catOpen found %s as %s", name.c_str(), path.c_str());
        return f;
      }
    }
    start = end + 1;
  }
  return openFile(name);
}

bool readExact(std::FILE* f, unsigned char* to, std::size_t n) {
  return std::fread(to, 1, n, f) == n;
}

bool loadCatalog(Catalog& c) {
  c.file = locate(c.name);
  if (!c.file) {
    c.state = -1;
    return false;
  }
  std::FILE* f = c.file.get();
  // Unbuffered: each text is one read of its own bytes on first use, and a
  // catalog rewritten in place is seen as it is now, not as a stale buffer.
  std::setvbuf(f, nullptr, _IONBF, 0);
  auto fail = [&c](const char* why) {
    QX_TRACE(kTraceSource, "catOpen rejects %s: %s", c.name.c_str(), why);
    c.file.reset();
    c.sets.clear();
    c.state = -1;
    return false;
  };
  if (std::fseek(f, 0, SEEK_END) != 0) return fail("cannot seek");
  const long end = std::ftell(f);
  if (end < 0 || std::fseek(f, 0, SEEK_SET) != 0) return fail("cannot seek");
  c.size = static_cast<std::uint64_t>(end);

  if (!readExact(f, c.header.data(), 4)) return fail("too short for a magic number");
  if (getLe32(c.header.data()) != kCatalogMagic) return fail("wrong magic number");
  if (!readExact(f, c.header.data() + 4, kCatalogHeaderSize - 4)) return fail("header cut short");
  const unsigned set_count = getLe16(c.header.data() + 4);
  const std::uint16_t highest_set = getLe16(c.header.data() + 6);

  std::uint64_t pos = kCatalogHeaderSize;
  std::vector<unsigned char> records;
  for (unsigned k = 0; k < set_count; ++k) {
    unsigned char head[4];
    if (pos + 4 > c.size || !readExact(f, head, 4)) return fail("set record beyond the end");
    pos += 4;
    const std::uint16_t set = getLe16(head);
    const std::size_t n = getLe16(head + 2);
    const std::uint64_t bytes = 8ull * n;
    if (pos + bytes > c.size) return fail("message entries beyond the end");
    records.resize(bytes);
    if (bytes != 0 && !readExact(f, records.data(), bytes)) return fail("message entries cut short");
    pos += bytes;
    if (set > highest_set) {
      QX_TRACE(kTraceSource, "catOpen %s: set %u above the highest set %u ignored",
               c.name.c_str(), set, highest_set);
      continue;
    }
    SetIndex index;
    index.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char* e = records.data() + 8 * i;
      index.entries.push_back(Entry{getLe16(e), getLe16(e + 2), getLe32(e + 4)});
    }
    // Later entries for the same number replace earlier ones, as slots would.
    std::stable_sort(index.entries.begin(), index.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.number < b.number; });
    std::vector<Entry> unique;
    unique.reserve(index.entries.size());
    for (const Entry& e : index.entries) {
      if (!unique.empty() && unique.back().number == e.number) {
        unique.back() = e;
      } else {
        unique.push_back(e);
      }
    }
    index.entries = std::move(unique);
    index.slots = index.entries.empty() ? 0 : index.entries.back().number + 1u;
    c.sets[set] = std::move(index);
  }
  c.highest_set = highest_set;
  c.state = 0;
  return true;
}

Catalog* find(int handle) {
  if (handle < 0) return nullptr;
  auto it = table().open.find(handle);
  return it == table().open.end() ? nullptr : it->second.get();
}

int newHandle() {
  CatalogTable& t = table();
  for (;;) {
    if (t.next_handle < 0) t.next_handle = 0;  // wrapped after 2^31 opens
    const int h = t.next_handle++;
    if (t.open.count(h) == 0) return h;
  }
}

}  // namespace

bool catExpandElement(std::string_view element, std::string_view name,
                      std::string_view locale, std::string* out) {
  out->clear();
  if (element.empty()) {
    out->assign(name);
    return out->size() <= kCatalogMaxPath;
  }
  const std::size_t under = locale.find('_');
  const std::size_t dot = locale.find('.');
  const std::string_view language = locale.substr(0, std::min(under, dot));
  std::string_view territory;
  if (under != std::string_view::npos && (dot == std::string_view::npos || under < dot)) {
    territory = locale.substr(under + 1, dot == std::string_view::npos ? std::string_view::npos
                                                                       : dot - under - 1);
  }
  const std::string_view codeset =
      dot == std::string_view::npos ? std::string_view() : locale.substr(dot + 1);
  for (std::size_t i = 0; i < element.size(); ++i) {
    if (element[i] != '%') {
      out->push_back(element[i]);
    } else if (i + 1 < element.size()) {
      switch (element[++i]) {
        case 'N': out->append(name); break;
        case 'L': out->append(locale); break;
        case 'l': out->append(language); break;
        case 't': out->append(territory); break;
        case 'c': out->append(codeset); break;
        case '%': out->push_back('%'); break;
        default: break;  // an unknown substitution stands for nothing
      }
    }
    if (out->size() > kCatalogMaxPath) return false;
  }
  return true;
}

int catOpen(const char* name) {
  const int saved_errno = errno;
  if (name == nullptr || *name == '\0') return kCatalogInvalid;
  CatalogTable& t = table();
  for (int h : t.slots) {
    Catalog* c = find(h);
    if (c != nullptr && c->name == name) {
      c->state = 0;
      return h;
    }
  }
  int handle = kCatalogInvalid;
  try {
    auto c = std::make_unique<Catalog>();
    c->name = name;
    if (!loadCatalog(*c)) {
      errno = saved_errno;
      return kCatalogInvalid;
    }
    handle = newHandle();
    t.open.emplace(handle, std::move(c));
  } catch (const std::bad_alloc&) {
    std::exit(-1);
  }
  for (int& slot : t.slots) {
    if (slot == kCatalogInvalid) {
      slot = handle;
      break;
    }
  }
  QX_TRACE(kTraceSource, "catOpen %s: handle %d", name, handle);
  errno = saved_errno;
  return handle;
}

const char* catGetText(int handle, int set, int number, const char* default_text) {
  Catalog* c = find(handle);
  if (c == nullptr || c->state == -1) return default_text;
  if (!c->file && !loadCatalog(*c)) return default_text;
  if (set < 0 || set > c->highest_set || number < 0) return default_text;
  auto si = c->sets.find(static_cast<std::uint16_t>(set));
  if (si == c->sets.end()) return default_text;
  SetIndex& index = si->second;
  if (static_cast<std::uint32_t>(number) >= index.slots) return default_text;
  const auto num = static_cast<std::uint16_t>(number);
  auto ei = std::lower_bound(index.entries.begin(), index.entries.end(), num,
                             [](const Entry& e, std::uint16_t n) { return e.number < n; });
  if (ei == index.entries.end() || ei->number != num || ei->offset == 0) return default_text;
  auto cached = index.cache.find(num);
  if (cached != index.cache.end()) return cached->second.c_str();
  if (std::uint64_t{ei->offset} + ei->length > c->size) {
    QX_TRACE(kTraceSource, "catGetText %s: text of %d.%d lies beyond the end of the file",
             c->name.c_str(), set, number);
    return default_text;
  }
  std::string text;
  try {
    text.assign(ei->length, '\0');
  } catch (const std::bad_alloc&) {
    std::exit(-1);
  }
  std::FILE* f = c->file.get();
  if (std::fseek(f, static_cast<long>(ei->offset), SEEK_SET) != 0 ||
      !readExact(f, reinterpret_cast<unsigned char*>(text.data()), text.size())) {
    std::clearerr(f);
    text.clear();
  }
  return index.cache.emplace(num, std::move(text)).first->second.c_str();
}

int catClose(int handle) {
  Catalog* c = find(handle);
  if (c == nullptr || c->state == -1 || !c->file) return -1;
  CatalogTable& t = table();
  for (int& slot : t.slots) {
    if (slot == handle) slot = kCatalogInvalid;
  }
  t.open.erase(handle);
  return 0;
}

}  // namespace qx
