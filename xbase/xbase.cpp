// The table module: dBASE III tables (.DBF) with a FoxPro-style compound index (.CDX).
#include "xbase/xbase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>
#include <utility>

#include "common/ascii.h"
#include "common/little_endian.h"
#include "common/shown_name.h"
#include "platform/linux/safe_output.h"
#include "xbase/buffer_writer.h"
#include "xbase/table_files.h"

namespace xbase {

namespace {

constexpr std::uint8_t kVersionNoMemo = 0x03;
constexpr std::uint8_t kHeaderEnd = 0x0D;
constexpr std::uint8_t kFileEnd = 0x1A;
constexpr std::uint8_t kFlagStructuralIndex = 0x01;
constexpr std::size_t kFieldNameMax = 10;
constexpr std::size_t kNumericKeyLength = 8;
constexpr std::size_t kMaxCharKey = 240;  // longest key a compact index node holds

constexpr std::size_t kPage = 512;
constexpr std::size_t kIndexHeader = 1024;  // a header and its expression pool
constexpr std::size_t kNodeHeader = 12;
constexpr std::size_t kLeafData = 24;  // start of the entry array of a leaf
constexpr std::size_t kLeafSpace = kPage - kLeafData;
constexpr std::uint16_t kNodeInterior = 0;
constexpr std::uint16_t kNodeRoot = 1;
constexpr std::uint16_t kNodeLeaf = 2;
constexpr std::uint32_t kNoNode = 0xFFFFFFFF;
constexpr std::uint8_t kOptionsTag = 0x60;       // compact, compound
constexpr std::uint8_t kOptionsCompound = 0xE0;  // compact, compound, the tag directory
constexpr std::size_t kTagNameLength = 10;
constexpr std::size_t kDirectoryLeaf = kIndexHeader;  // the tag directory is one leaf here
constexpr std::size_t kFirstTagHeader = kDirectoryLeaf + kPage;
// Every tag header must fit one directory leaf with 3-byte entries (offsets < 64 KiB).
constexpr std::size_t kMaxTags = 32;

void put32_be(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                             [](char x, char y) {
                                               return suite::ascii_upper(x) == suite::ascii_upper(y);
                                             });
}

struct FieldInfo {
  std::string name;  // upper case
  char type;
  std::uint8_t width;
  std::uint8_t decimals;
  std::size_t offset;  // in the record, after the deletion mark
};

struct LookupSlot {
  std::uint32_t row;
  std::uint32_t hash;
};

struct TagInfo {
  std::string name;  // upper case
  std::string expression;
  bool descending = false;
  int field = 0;
  std::size_t key_length = 0;
  bool numeric = false;
  // Exact-key lookup, built on the first seek and kept current from then on: an
  // open-addressing table of row numbers (0 = free) with their key hashes; the keys
  // themselves are read from the rows, so a lookup allocates nothing.
  bool lookup_built = false;
  std::vector<LookupSlot> lookup;
  std::size_t lookup_used = 0;
  // Rows in stored (ascending key, then row) order, rebuilt when rows changed.
  bool order_stale = true;
  std::vector<std::uint32_t> order;
};

}  // namespace

struct TableData {
  std::FILE* console = stderr;
  TableFiles* files = &system_table_files();
  std::optional<DbfDate> fixed_date;
  std::string file_name;
  std::string index_name;
  int dbf = -1;
  int cdx = -1;
  bool open = false;
  bool failed = false;  // an I/O error was reported; reported once only

  std::vector<FieldInfo> fields;
  std::vector<TagInfo> tags;
  std::uint16_t header_length = 0;
  std::uint16_t record_length = 0;

  // Tables with tags keep every row here; the others write rows through.
  bool resident = false;
  std::vector<std::uint8_t> rows;
  std::uint32_t count = 0;
  bool dirty = true;    // resident rows or the index not yet written
  // Rows appended one after another are gathered here and written in large pieces.
  // Past pending_size the buffer holds blanks, so that a row appended in place is blank.
  Buffer pending;  // kPendingLimit bytes once first used
  std::size_t pending_size = 0;
  off_t pending_at = 0;
  // Full buffers of rows appended in sequence are written by a thread of their own,
  // started with the first; every other write waits for them and is made here.
  std::unique_ptr<BufferWriter> writer;
  std::string scratch_key;  // reused by seek, so that a lookup allocates nothing

  std::vector<std::uint8_t> buffer;
  std::uint32_t current = 0;
  bool changed = false;
  bool appending = false;

  int selected = -1;
  std::optional<std::size_t> position;  // in the traversal of the selected order
  bool at_eof = true;
};

namespace {

void report(TableData& t, const char* what) {
  if (t.failed) return;
  t.failed = true;
  std::fprintf(t.console, "dBASE error: %s \"%s\": %s\n", what, suite::ShownName(t.file_name).c_str(),
               std::strerror(errno));
}

std::uint8_t pad_of(const TagInfo& tag) { return tag.numeric ? 0x00 : 0x20; }

double field_value(const std::uint8_t* field, std::size_t width) {
  // A whole number, the usual content, is read here: strtod's value for it is exact, and
  // the index build reads the field of every row.
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  const bool negative = i < width && field[i] == '-';
  std::size_t digit = negative ? i + 1 : i;
  std::uint64_t whole = 0;
  const std::size_t first_digit = digit;
  for (; digit < width && digit - first_digit < 15 && field[digit] >= '0' && field[digit] <= '9'; ++digit)
    whole = whole * 10 + (field[digit] - '0');
  if (digit == width && (digit > first_digit || !negative)) {
    const auto value = static_cast<double>(whole);
    return negative ? -value : value;
  }
  const std::string text(reinterpret_cast<const char*>(field), width);
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? 0.0 : value;
}

/// Writes the key of `tag` for the record bytes `record` (deletion mark first) to `to`,
/// which has room for the key length.
void put_key(const TableData& t, const TagInfo& tag, const std::uint8_t* record, char* to) {
  const FieldInfo& f = t.fields[static_cast<std::size_t>(tag.field)];
  const std::uint8_t* p = record + 1 + f.offset;
  if (tag.numeric) {
    const auto k = numeric_key(field_value(p, f.width));
    std::memcpy(to, k.data(), k.size());
    return;
  }
  std::memcpy(to, p, f.width);
}

/// The key of `tag` for the record bytes `record` (deletion mark first).
std::string key_of(const TableData& t, const TagInfo& tag, const std::uint8_t* record) {
  std::string key(tag.key_length, '\0');
  put_key(t, tag, record, key.data());
  return key;
}

const std::uint8_t* row_bytes(const TableData& t, std::uint32_t row) {
  return t.rows.data() + static_cast<std::size_t>(row - 1) * t.record_length;
}

std::uint32_t key_hash(std::string_view key) {
  const std::size_t h = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

bool row_has_key(const TableData& t, const TagInfo& tag, std::uint32_t row, std::string_view key) {
  if (tag.numeric) return key_of(t, tag, row_bytes(t, row)) == key;
  const FieldInfo& f = t.fields[static_cast<std::size_t>(tag.field)];
  return key.size() == f.width && std::memcmp(row_bytes(t, row) + 1 + f.offset, key.data(), f.width) == 0;
}

void lookup_insert_slot(TagInfo& tag, LookupSlot slot) {
  const std::size_t mask = tag.lookup.size() - 1;
  std::size_t i = slot.hash & mask;
  while (tag.lookup[i].row != 0) i = (i + 1) & mask;
  tag.lookup[i] = slot;
}

void lookup_add(TagInfo& tag, std::string_view key, std::uint32_t row) {
  if ((tag.lookup_used + 1) * 2 > tag.lookup.size()) {
    std::vector<LookupSlot> old = std::move(tag.lookup);
    tag.lookup.assign(std::max<std::size_t>(64, old.size() * 2), LookupSlot{0, 0});
    for (const LookupSlot& slot : old)
      if (slot.row != 0) lookup_insert_slot(tag, slot);
  }
  lookup_insert_slot(tag, LookupSlot{row, key_hash(key)});
  ++tag.lookup_used;
}

void lookup_remove(TagInfo& tag, std::string_view key, std::uint32_t row) {
  if (tag.lookup.empty()) return;
  const std::size_t mask = tag.lookup.size() - 1;
  const std::uint32_t hash = key_hash(key);
  std::size_t i = hash & mask;
  while (tag.lookup[i].row != 0 && tag.lookup[i].row != row) i = (i + 1) & mask;
  if (tag.lookup[i].row == 0) return;
  // Close the gap: later slots of the same probe run move back into it.
  for (std::size_t j = (i + 1) & mask; tag.lookup[j].row != 0; j = (j + 1) & mask) {
    const std::size_t home = tag.lookup[j].hash & mask;
    const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    tag.lookup[i] = tag.lookup[j];
    i = j;
  }
  tag.lookup[i] = LookupSlot{0, 0};
  --tag.lookup_used;
}

/// The first row with `key` in the tag's own order, or 0.
std::uint32_t lookup_find(const TableData& t, const TagInfo& tag, std::string_view key) {
  if (tag.lookup.empty()) return 0;
  const std::size_t mask = tag.lookup.size() - 1;
  const std::uint32_t hash = key_hash(key);
  std::uint32_t found = 0;
  for (std::size_t i = hash & mask; tag.lookup[i].row != 0; i = (i + 1) & mask) {
    const LookupSlot& slot = tag.lookup[i];
    if (slot.hash != hash || !row_has_key(t, tag, slot.row, key)) continue;
    if (found == 0 || (tag.descending ? slot.row > found : slot.row < found)) found = slot.row;
  }
  return found;
}

// Field-sized copies, a word at a time. Knowing a copy to be at most 255 bytes, GCC
// expands memcpy and memset into "rep movsq" and "rep stosq", whose start-up costs more
// than the few dozen bytes of a field: this was the dearest step of a detail row.
void copy_short(std::uint8_t* to, const char* from, std::size_t n) {
  for (; n >= 8; n -= 8, to += 8, from += 8) std::memcpy(to, from, 8);
  for (; n > 0; --n) *to++ = static_cast<std::uint8_t>(*from++);
}

void blank_short(std::uint8_t* to, std::size_t n) {
  constexpr std::uint64_t blanks = 0x2020202020202020ull;
  for (; n >= 8; n -= 8, to += 8) std::memcpy(to, &blanks, 8);
  for (; n > 0; --n) *to++ = 0x20;
}

/// Reports a failed write of the writer thread, with the error it met.
bool writer_result(TableData& t, int error) {
  if (error == 0) return true;
  errno = error;
  report(t, "cannot write table");
  return false;
}

/// Writes everything gathered, the writer's queue first: afterwards the file holds
/// every row, and any write may go anywhere.
bool flush_pending(TableData& t) {
  const bool queued = !t.writer || writer_result(t, t.writer->wait_idle());
  if (t.pending_size == 0) return queued;
  const bool ok = t.files->write_at(t.dbf, static_cast<std::uint64_t>(t.pending_at), t.pending.get(), t.pending_size);
  if (!ok) report(t, "cannot write table");
  std::memset(t.pending.get(), 0x20, t.pending_size);
  t.pending_size = 0;
  return ok && queued;
}

/// Starts a new gathered write at `pos`, straight after the full buffer: that buffer
/// goes to the writer thread, and a blank one takes its place.
bool continue_pending(TableData& t, off_t pos) {
  if (!t.writer) {
    try {
      t.writer = std::make_unique<BufferWriter>(*t.files, t.dbf);
    } catch (const std::system_error&) {
      // No thread to be had: the table writes its buffers itself, as it can.
      if (!flush_pending(t)) return false;
      t.pending_at = pos;
      return true;
    }
  }
  int error = 0;
  t.pending = t.writer->exchange(std::move(t.pending), t.pending_size, t.pending_at, error);
  t.pending_size = 0;
  t.pending_at = pos;
  return writer_result(t, error);
}

/// Makes `size` more bytes at `pos` fit the gathered writes; false when a write failed.
bool make_room(TableData& t, off_t pos, std::size_t size) {
  if (!t.pending) t.pending = blank_buffer();
  const bool follows = t.pending_size != 0 && pos == t.pending_at + static_cast<off_t>(t.pending_size);
  if (follows && t.pending_size + size <= kPendingLimit) return true;
  if (follows) return continue_pending(t, pos);
  if (!flush_pending(t)) return false;
  t.pending_at = pos;
  return true;
}

bool write_at(TableData& t, off_t pos, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (size >= kPendingLimit) {
    if (!flush_pending(t)) return false;
    if (t.files->write_at(t.dbf, static_cast<std::uint64_t>(pos), bytes, size)) return true;
    report(t, "cannot write table");
    return false;
  }
  if (!make_room(t, pos, size)) return false;
  std::memcpy(t.pending.get() + t.pending_size, bytes, size);
  t.pending_size += size;
  return true;
}

off_t row_pos(const TableData& t, std::uint32_t row) {
  return static_cast<off_t>(t.header_length) + static_cast<off_t>(row - 1) * t.record_length;
}

std::vector<std::uint8_t> table_header(const TableData& t) {
  std::vector<std::uint8_t> h(t.header_length, 0);
  DbfDate d = t.fixed_date.value_or(DbfDate{1900, 1, 1});
  if (!t.fixed_date) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    d = DbfDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
  }
  h[0] = kVersionNoMemo;
  h[1] = static_cast<std::uint8_t>(std::clamp(d.year - 1900, 0, 255));
  h[2] = static_cast<std::uint8_t>(d.month);
  h[3] = static_cast<std::uint8_t>(d.day);
  suite::encode_fixed32(&h[4], t.count);
  suite::encode_fixed16(&h[8], t.header_length);
  suite::encode_fixed16(&h[10], t.record_length);
  h[28] = t.tags.empty() ? 0 : kFlagStructuralIndex;
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    std::uint8_t* d32 = &h[32 + 32 * i];
    const FieldInfo& f = t.fields[i];
    std::memcpy(d32, f.name.data(), f.name.size());
    d32[11] = static_cast<std::uint8_t>(f.type);
    d32[16] = f.width;
    d32[17] = f.decimals;
  }
  h[t.header_length - 1] = kHeaderEnd;
  return h;
}

// ---- compound index ----

struct NodeRef {
  std::uint32_t offset;
  std::string last_key;
  std::uint32_t last_row;
};

struct KeyEntry {
  std::string_view key;
  std::uint32_t row;
};

/// The keys of one tag for every row, one after another, each `length` bytes: one
/// allocation for a table's worth of keys instead of one per row.
class KeyList {
 public:
  KeyList(std::size_t count, std::size_t length) : length_(length), bytes_(count * length, '\0') {}
  char* slot(std::size_t i) { return bytes_.data() + i * length_; }
  [[nodiscard]] std::string_view operator[](std::size_t i) const { return {bytes_.data() + i * length_, length_}; }
  /// Ascending byte order, as the index stores keys.
  [[nodiscard]] bool less(std::size_t a, std::size_t b) const {
    const char* x = bytes_.data() + a * length_;
    const char* y = bytes_.data() + b * length_;
    if (length_ == kNumericKeyLength) {
      std::uint64_t u;
      std::uint64_t v;
      std::memcpy(&u, x, 8);
      std::memcpy(&v, y, 8);
      if constexpr (std::endian::native == std::endian::little) {
        u = __builtin_bswap64(u);
        v = __builtin_bswap64(v);
      }
      return u < v;
    }
    return std::memcmp(x, y, length_) < 0;
  }

 private:
  std::size_t length_;
  std::string bytes_;
};

unsigned bits_for(std::uint64_t value) { return value == 0 ? 1 : static_cast<unsigned>(std::bit_width(value)); }

std::uint8_t* node_at(std::vector<std::uint8_t>& out, std::uint32_t offset) {
  if (out.size() < offset + kPage) out.resize(offset + kPage, 0);
  return out.data() + offset;
}

/// Writes the leaves of one tree from `keys` (sorted) at `first_offset` onwards.
std::vector<NodeRef> write_leaves(std::vector<std::uint8_t>& out, std::uint32_t first_offset,
                                  std::size_t key_length, std::uint8_t pad,
                                  const std::vector<KeyEntry>& keys) {
  std::uint32_t max_row = 1;
  for (const KeyEntry& k : keys) max_row = std::max(max_row, k.row);
  const unsigned count_bits = bits_for(key_length);
  unsigned entry_bytes = 3;
  while (8 * entry_bytes - 2 * count_bits < bits_for(max_row)) ++entry_bytes;
  const unsigned row_bits = std::min(32u, 8 * entry_bytes - 2 * count_bits);

  // Both counts go a word at a time first: every key of the index is measured, and
  // names of files share long beginnings and end in long padding.
  const std::uint64_t pads = 0x0101010101010101ull * pad;
  auto trail_of = [&](std::string_view key) {
    std::size_t n = 0;
    for (; n + 8 <= key_length; n += 8) {
      std::uint64_t word;
      std::memcpy(&word, key.data() + key_length - n - 8, 8);
      if (word != pads) break;
    }
    while (n < key_length && static_cast<std::uint8_t>(key[key_length - 1 - n]) == pad) ++n;
    return n;
  };
  auto shared_of = [](std::string_view a, std::string_view b, std::size_t limit) {
    std::size_t n = 0;
    for (; n + 8 <= limit; n += 8) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a.data() + n, 8);
      std::memcpy(&y, b.data() + n, 8);
      if (x != y) break;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
  };

  // First pass: which keys go into which leaf.
  struct Packed {
    std::size_t dup, trail;
  };
  std::vector<Packed> packed(keys.size());
  std::vector<std::size_t> starts;
  std::size_t used = 0;
  std::size_t in_leaf = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i].key;
    const std::size_t trail = trail_of(key);
    std::size_t dup = 0;
    if (in_leaf > 0) {
      // Shared leading bytes never reach into the padding of either key.
      const std::string_view prev = keys[i - 1].key;
      const std::size_t limit = key_length - std::max(trail, packed[i - 1].trail);
      dup = shared_of(key, prev, limit);
    }
    if (in_leaf == 0 || used + entry_bytes + (key_length - dup - trail) > kLeafSpace) {
      starts.push_back(i);
      used = 0;
      in_leaf = 0;
      dup = 0;
    }
    packed[i] = Packed{dup, trail};
    used += entry_bytes + (key_length - dup - trail);
    ++in_leaf;
  }
  if (starts.empty()) starts.push_back(0);  // an empty tree is one empty leaf

  std::vector<NodeRef> refs;
  const std::size_t leaves = starts.size();
  for (std::size_t l = 0; l < leaves; ++l) {
    const std::uint32_t offset = first_offset + static_cast<std::uint32_t>(l * kPage);
    std::uint8_t* node = node_at(out, offset);
    const std::size_t begin = starts[l];
    const std::size_t end = l + 1 < leaves ? starts[l + 1] : keys.size();
    suite::encode_fixed16(node, kNodeLeaf | (leaves == 1 ? kNodeRoot : 0));
    suite::encode_fixed16(node + 2, static_cast<std::uint16_t>(end - begin));
    suite::encode_fixed32(node + 4, l == 0 ? kNoNode : offset - kPage);
    suite::encode_fixed32(node + 8, l + 1 == leaves ? kNoNode : offset + kPage);
    suite::encode_fixed32(node + 14, row_bits >= 32 ? 0xFFFFFFFFu : (1u << row_bits) - 1);
    node[18] = static_cast<std::uint8_t>((1u << count_bits) - 1);
    node[19] = static_cast<std::uint8_t>((1u << count_bits) - 1);
    node[20] = static_cast<std::uint8_t>(row_bits);
    node[21] = static_cast<std::uint8_t>(count_bits);
    node[22] = static_cast<std::uint8_t>(count_bits);
    node[23] = static_cast<std::uint8_t>(entry_bytes);
    std::size_t entry_at = kLeafData;
    std::size_t key_end = kPage;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t stored = key_length - packed[i].dup - packed[i].trail;
      std::uint64_t value = keys[i].row | (static_cast<std::uint64_t>(packed[i].dup) << row_bits) |
                            (static_cast<std::uint64_t>(packed[i].trail) << (row_bits + count_bits));
      for (unsigned b = 0; b < entry_bytes; ++b)
        node[entry_at + b] = static_cast<std::uint8_t>(value >> (8 * b));
      entry_at += entry_bytes;
      key_end -= stored;
      std::memcpy(node + key_end, keys[i].key.data() + packed[i].dup, stored);
    }
    suite::encode_fixed16(node + 12, static_cast<std::uint16_t>(key_end - entry_at));
    if (end > begin) refs.push_back(NodeRef{offset, std::string(keys[end - 1].key), keys[end - 1].row});
    else refs.push_back(NodeRef{offset, std::string(key_length, static_cast<char>(pad)), 0});
  }
  return refs;
}

/// Writes one tree (leaves, then interior levels up to one root); returns the root.
std::uint32_t write_tree(std::vector<std::uint8_t>& out, std::size_t key_length, std::uint8_t pad,
                         const std::vector<KeyEntry>& keys) {
  auto next_offset = [&] { return static_cast<std::uint32_t>(out.size()); };
  std::vector<NodeRef> level = write_leaves(out, next_offset(), key_length, pad, keys);
  const std::size_t fanout = (kPage - kNodeHeader) / (key_length + 8);
  while (level.size() > 1) {
    const std::size_t nodes = (level.size() + fanout - 1) / fanout;
    const std::uint32_t first = next_offset();
    std::vector<NodeRef> upper_level;
    for (std::size_t n = 0; n < nodes; ++n) {
      const std::uint32_t offset = first + static_cast<std::uint32_t>(n * kPage);
      std::uint8_t* node = node_at(out, offset);
      const std::size_t begin = n * fanout;
      const std::size_t end = std::min(level.size(), begin + fanout);
      suite::encode_fixed16(node, kNodeInterior | (nodes == 1 ? kNodeRoot : 0));
      suite::encode_fixed16(node + 2, static_cast<std::uint16_t>(end - begin));
      suite::encode_fixed32(node + 4, n == 0 ? kNoNode : offset - kPage);
      suite::encode_fixed32(node + 8, n + 1 == nodes ? kNoNode : offset + kPage);
      std::uint8_t* entry = node + kNodeHeader;
      for (std::size_t i = begin; i < end; ++i) {
        std::memcpy(entry, level[i].last_key.data(), key_length);
        put32_be(entry + key_length, level[i].last_row);
        put32_be(entry + key_length + 4, level[i].offset);
        entry += key_length + 8;
      }
      upper_level.push_back(NodeRef{offset, level[end - 1].last_key, level[end - 1].last_row});
    }
    level = std::move(upper_level);
  }
  return level.front().offset;
}

void write_index_header(std::uint8_t* h, std::uint32_t root, std::size_t key_length,
                        std::uint8_t options, bool descending, std::string_view expression) {
  suite::encode_fixed32(h, root);
  suite::encode_fixed32(h + 4, kNoNode);  // no free nodes: the index is written whole each time
  suite::encode_fixed16(h + 12, static_cast<std::uint16_t>(key_length));
  h[14] = options;
  h[15] = 1;
  suite::encode_fixed16(h + 502, descending ? 1 : 0);
  const auto expression_size = static_cast<std::uint32_t>(expression.size() + 1);
  suite::encode_fixed16(h + 504, expression_size);
  suite::encode_fixed16(h + 506, 1);  // no FOR expression: its NUL only
  suite::encode_fixed16(h + 510, expression_size);
  std::memcpy(h + 512, expression.data(), expression.size());
}

/// The tag's key of every row, by row number less one.
KeyList all_keys(const TableData& t, const TagInfo& tag) {
  KeyList keys(t.count, tag.key_length);
  for (std::uint32_t r = 1; r <= t.count; ++r) put_key(t, tag, row_bytes(t, r), keys.slot(r - 1));
  return keys;
}

/// Sorts the tag's rows again when they changed; `keys` as all_keys gives them.
void rebuild_order(const TableData& t, TagInfo& tag, const KeyList& keys) {
  if (!tag.order_stale) return;
  tag.order.resize(t.count);
  for (std::uint32_t r = 0; r < t.count; ++r) tag.order[r] = r + 1;
  std::stable_sort(tag.order.begin(), tag.order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return keys.less(a - 1, b - 1);  // equal keys stay in row order
  });
  tag.order_stale = false;
}

std::vector<std::uint8_t> build_index(TableData& t) {
  std::vector<std::uint8_t> out(kFirstTagHeader + t.tags.size() * kIndexHeader, 0);
  std::vector<std::uint32_t> tag_headers;
  for (std::size_t i = 0; i < t.tags.size(); ++i) {
    TagInfo& tag = t.tags[i];
    // The keys are made once, for the order and for the leaves.
    const KeyList keys = all_keys(t, tag);
    rebuild_order(t, tag, keys);
    std::vector<KeyEntry> entries;
    entries.reserve(t.count);
    for (std::uint32_t row : tag.order) entries.push_back(KeyEntry{keys[row - 1], row});
    const std::uint32_t root = write_tree(out, tag.key_length, pad_of(tag), entries);
    const auto header = static_cast<std::uint32_t>(kFirstTagHeader + i * kIndexHeader);
    write_index_header(out.data() + header, root, tag.key_length, kOptionsTag, tag.descending,
                       tag.expression);
    tag_headers.push_back(header);
  }
  // The tag directory: tag names in ascending order, each pointing at its header.
  std::vector<std::string> names;
  std::vector<KeyEntry> directory;
  for (const TagInfo& tag : t.tags) {
    std::string name = tag.name;
    name.resize(kTagNameLength, ' ');
    names.push_back(name);
  }
  for (std::size_t i = 0; i < names.size(); ++i) directory.push_back(KeyEntry{names[i], tag_headers[i]});
  std::sort(directory.begin(), directory.end(),
            [](const KeyEntry& a, const KeyEntry& b) { return a.key < b.key; });
  std::vector<std::uint8_t> leaf;
  leaf.reserve(kPage);
  write_leaves(leaf, 0, kTagNameLength, 0x20, directory);
  std::memcpy(out.data() + kDirectoryLeaf, leaf.data(), kPage);
  write_index_header(out.data(), static_cast<std::uint32_t>(kDirectoryLeaf), kTagNameLength,
                     kOptionsCompound, false, "");
  return out;
}

bool write_index(TableData& t) {
  std::vector<std::uint8_t> image = build_index(t);
  if (!t.files->write_at(t.cdx, 0, image.data(), image.size()) || !t.files->truncate(t.cdx, image.size())) {
    report(t, "cannot write index of");
    return false;
  }
  return true;
}

// ---- rows ----

void commit(TableData& t) {
  if (!t.changed || t.current == 0) return;
  t.changed = false;
  if (t.resident) {
    std::uint8_t* old = t.rows.data() + static_cast<std::size_t>(t.current - 1) * t.record_length;
    for (TagInfo& tag : t.tags) {
      const FieldInfo& f = t.fields[static_cast<std::size_t>(tag.field)];
      if (std::memcmp(old + 1 + f.offset, t.buffer.data() + 1 + f.offset, f.width) == 0) continue;
      tag.order_stale = true;
      if (tag.lookup_built) {
        const std::string before = key_of(t, tag, old);
        const std::string after = key_of(t, tag, t.buffer.data());
        lookup_remove(tag, before, t.current);
        lookup_add(tag, after, t.current);
      }
    }
    std::memcpy(old, t.buffer.data(), t.record_length);
    t.dirty = true;
    return;
  }
  static_cast<void>(write_at(t, row_pos(t, t.current), t.buffer.data(), t.record_length));
}

Status load(TableData& t, std::uint32_t row) {
  t.appending = false;
  t.current = row;
  if (t.resident) {
    std::memcpy(t.buffer.data(), row_bytes(t, row), t.record_length);
    return Status::ok;
  }
  if (!flush_pending(t) || !t.files->read_at(t.dbf, static_cast<std::uint64_t>(row_pos(t, row)), t.buffer.data(), t.record_length)) {
    report(t, "cannot read table");
    return Status::io_error;
  }
  return Status::ok;
}

void set_eof(TableData& t) {
  t.at_eof = true;
  t.current = 0;
  t.position.reset();
  std::fill(t.buffer.begin(), t.buffer.end(), 0x20);
}

std::uint32_t row_at(TableData& t, std::size_t position) {
  if (t.selected < 0) return static_cast<std::uint32_t>(position + 1);
  TagInfo& tag = t.tags[static_cast<std::size_t>(t.selected)];
  if (tag.order_stale) rebuild_order(t, tag, all_keys(t, tag));
  return tag.descending ? tag.order[t.count - 1 - position] : tag.order[position];
}

std::size_t position_of(TableData& t, std::uint32_t row) {
  if (t.selected < 0) return row - 1;
  TagInfo& tag = t.tags[static_cast<std::size_t>(t.selected)];
  if (tag.order_stale) rebuild_order(t, tag, all_keys(t, tag));
  auto it = std::find(tag.order.begin(), tag.order.end(), row);
  auto stored = static_cast<std::size_t>(it - tag.order.begin());
  return tag.descending ? t.count - 1 - stored : stored;
}

// In append mode the buffer belongs to no row, so nothing is to be written back.
void mark_changed(TableData& t) {
  if (!t.appending && t.current != 0) t.changed = true;
}

bool valid_definition(std::span<const FieldDef> fields, std::span<const TagDef> tags) {
  if (fields.empty() || fields.size() > 128 || tags.size() > kMaxTags) return false;
  std::size_t length = 1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& f = fields[i];
    if (f.name.empty() || f.name.size() > kFieldNameMax || f.width == 0) return false;
    if (f.type != 'C' && !(f.type == 'N' && f.width <= 20 && f.decimals < f.width)) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (same_name(fields[j].name, f.name)) return false;
    length += f.width;
  }
  if (length > 0xFFFF) return false;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const TagDef& tag = tags[i];
    if (tag.name.empty() || tag.name.size() > kTagNameLength) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (same_name(tags[j].name, tag.name)) return false;
    auto f = std::find_if(fields.begin(), fields.end(),
                          [&](const FieldDef& d) { return same_name(d.name, tag.expression); });
    if (f == fields.end() || (f->type == 'C' && f->width > kMaxCharKey)) return false;
  }
  return true;
}

std::string with_extension(std::string_view name, std::string_view extension, bool replace) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.find_last_of('.');
  const bool has_extension = dot != std::string_view::npos && dot > base;
  if (!has_extension) return std::string(name) + std::string(extension);
  if (!replace) return std::string(name);
  return std::string(name.substr(0, dot)) + std::string(extension);
}

/// True when `name` is a file that this process has open: replacing it would destroy what
/// the run is reading or writing (its input log, its report, another table).
bool open_in_this_process(const std::string& name) {
  struct stat target {};
  if (::stat(name.c_str(), &target) != 0) return false;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;  // no descriptor list to look at: nothing to refuse
  bool found = false;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    struct stat open_file {};
    if (::fstat(static_cast<int>(fd), &open_file) == 0 && S_ISREG(open_file.st_mode) &&
        open_file.st_dev == target.st_dev && open_file.st_ino == target.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

/// A table is its owner's alone, and never written through another user's link or over
/// another user's file in a shared folder. A refusal is reported with its reason.
int create_file(TableData& t, const std::string& name, bool replace, const char* what) {
  const platform::OutputOpen opened = platform::open_output(
      name, {.mode = replace ? platform::OutputMode::truncate : platform::OutputMode::create_new,
             .read_too = true});
  if (opened.ok()) return opened.fd;
  errno = opened.error;
  if (opened.refusal != platform::Refusal::none && !t.failed) {
    t.failed = true;
    std::fprintf(t.console, "dBASE error: %s \"%s\": %s\n", what, suite::ShownName(name).c_str(),
                 opened.reason().c_str());
  }
  return -1;
}

}  // namespace

std::array<std::uint8_t, 8> numeric_key(double value) {
  if (value == 0.0) value = 0.0;  // -0 sorts as +0
  auto bits = std::bit_cast<std::uint64_t>(value);
  if (value < 0) bits = ~bits;
  else bits ^= 0x8000000000000000ull;
  std::array<std::uint8_t, 8> key{};
  for (int i = 0; i < 8; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
  return key;
}

DbaseTable::DbaseTable(std::unique_ptr<TableData> data) : data_(std::move(data)) {}

DbaseTable::~DbaseTable() { static_cast<void>(close()); }

std::unique_ptr<DbaseTable> DbaseTable::create(const LibraryContext& context, std::string_view name,
                                               std::span<const FieldDef> fields,
                                               std::span<const TagDef> tags) {
  auto t = std::make_unique<TableData>();
  t->console = context.console;
  if (context.files != nullptr) t->files = context.files;
  t->fixed_date = context.fixed_date;
  t->file_name = file_name_for(name);
  if (!valid_definition(fields, tags)) {
    std::fprintf(t->console, "dBASE error: bad field or tag list for \"%s\"\n", suite::ShownName(t->file_name).c_str());
    return nullptr;
  }
  std::size_t offset = 0;
  for (const FieldDef& f : fields) {
    t->fields.push_back(FieldInfo{suite::ascii_upper(f.name), f.type, f.width, f.decimals, offset});
    offset += f.width;
  }
  for (const TagDef& d : tags) {
    int field = 0;
    while (!same_name(t->fields[static_cast<std::size_t>(field)].name, d.expression)) ++field;
    const bool numeric = t->fields[static_cast<std::size_t>(field)].type == 'N';
    TagInfo tag;
    tag.name = suite::ascii_upper(d.name);
    tag.expression = suite::ascii_upper(d.expression);
    tag.descending = d.descending;
    tag.field = field;
    tag.key_length = numeric ? kNumericKeyLength : t->fields[static_cast<std::size_t>(field)].width;
    tag.numeric = numeric;
    t->tags.push_back(std::move(tag));
  }
  t->record_length = static_cast<std::uint16_t>(1 + offset);
  t->header_length = static_cast<std::uint16_t>(32 + 32 * fields.size() + 1);
  t->resident = !tags.empty();
  t->buffer.assign(t->record_length, 0x20);

  if (context.replace_existing) {
    const std::string index_name = tags.empty() ? std::string() : with_extension(t->file_name, ".CDX", true);
    for (const std::string* file : {static_cast<const std::string*>(&t->file_name), &index_name}) {
      if (file->empty() || !open_in_this_process(*file)) continue;
      std::fprintf(t->console, "dBASE error: cannot create table \"%s\": \"%s\" is in use by this run\n",
                   suite::ShownName(t->file_name).c_str(), suite::ShownName(*file).c_str());
      return nullptr;
    }
  }
  t->dbf = create_file(*t, t->file_name, context.replace_existing, "cannot create table");
  if (t->dbf < 0) {
    report(*t, "cannot create table");
    return nullptr;
  }
  if (!tags.empty()) {
    t->index_name = with_extension(t->file_name, ".CDX", true);
    t->cdx = create_file(*t, t->index_name, context.replace_existing, "cannot create index");
    if (t->cdx < 0) {
      const int error = errno;
      static_cast<void>(t->files->close(t->dbf));
      std::remove(t->file_name.c_str());
      errno = error;
      std::string index_name = t->index_name;
      std::swap(t->file_name, index_name);
      report(*t, "cannot create index");
      return nullptr;
    }
  }
  t->open = true;
  std::unique_ptr<DbaseTable> table(new DbaseTable(std::move(t)));
  // The files are complete from the start, so an empty table is a valid table.
  if (table->flush() != Status::ok) return nullptr;
  return table;
}

std::string DbaseTable::file_name_for(std::string_view name) { return with_extension(name, ".DBF", false); }
std::string DbaseTable::index_file_name_for(std::string_view name) {
  return with_extension(file_name_for(name), ".CDX", true);
}

const std::string& DbaseTable::file_name() const { return data_->file_name; }
const std::string& DbaseTable::index_file_name() const { return data_->index_name; }
bool DbaseTable::is_open() const { return data_->open; }
std::uint32_t DbaseTable::row_count() const {
  const std::size_t in_room = room_start_ == nullptr ? 0 : static_cast<std::size_t>(room_next_ - room_start_) / room_step_;
  return data_->count + static_cast<std::uint32_t>(in_room);
}
std::uint32_t DbaseTable::current_row() const { return data_->current; }
bool DbaseTable::eof() const { return data_->at_eof; }

std::optional<FieldHandle> DbaseTable::field(std::string_view name) const {
  for (std::size_t i = 0; i < data_->fields.size(); ++i)
    if (same_name(data_->fields[i].name, name)) return FieldHandle{static_cast<int>(i)};
  return std::nullopt;
}

std::optional<TagHandle> DbaseTable::tag(std::string_view name) const {
  for (std::size_t i = 0; i < data_->tags.size(); ++i)
    if (same_name(data_->tags[i].name, name)) return TagHandle{static_cast<int>(i)};
  return std::nullopt;
}

Status DbaseTable::seek(TagHandle handle, std::string_view key) {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.tags.size()) return Status::no_such_tag;
  commit(t);
  TagInfo& tag = t.tags[static_cast<std::size_t>(handle.index)];
  if (!tag.lookup_built) {
    for (std::uint32_t r = 1; r <= t.count; ++r) lookup_add(tag, key_of(t, tag, row_bytes(t, r)), r);
    tag.lookup_built = true;
  }
  const FieldInfo& f = t.fields[static_cast<std::size_t>(tag.field)];
  std::string& wanted = t.scratch_key;
  if (tag.numeric) {
    const std::string text(key);
    auto k = numeric_key(field_value(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    wanted.assign(reinterpret_cast<const char*>(k.data()), k.size());
  } else {
    wanted.assign(key.substr(0, f.width));
    wanted.resize(f.width, ' ');
  }
  const std::uint32_t row = lookup_find(t, tag, wanted);
  if (row == 0) return Status::not_found;
  t.at_eof = false;
  t.position.reset();
  return load(t, row);
}

Status DbaseTable::append_blank() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  commit(t);
  t.current = 0;
  t.changed = false;
  std::fill(t.buffer.begin(), t.buffer.end(), 0x20);
  t.appending = true;
  const Status s = append();
  t.appending = false;
  return s;
}

void DbaseTable::append_start() {
  settle_room();
  commit(*data_);
  data_->appending = true;
  data_->current = 0;
  data_->changed = false;
}

void DbaseTable::blank_record() {
  settle_room();
  std::fill(data_->buffer.begin(), data_->buffer.end(), 0x20);
  mark_changed(*data_);
}

namespace {

/// Adds the row image `record` (deletion mark already blank) after the last row.
bool add_row(TableData& t, const std::uint8_t* record) {
  const std::uint32_t row = t.count + 1;
  if (t.resident) {
    t.rows.insert(t.rows.end(), record, record + t.record_length);
    ++t.count;
    for (TagInfo& tag : t.tags) {
      tag.order_stale = true;
      if (tag.lookup_built) lookup_add(tag, key_of(t, tag, record), row);
    }
    t.dirty = true;
    return true;
  }
  if (!write_at(t, row_pos(t, row), record, t.record_length)) return false;
  ++t.count;
  return true;
}

}  // namespace

std::size_t DbaseTable::record_length() const { return data_->record_length; }

std::uint8_t* DbaseTable::append_in_place_first() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return nullptr;
  commit(t);
  t.appending = true;
  t.current = 0;
  t.changed = false;
  t.position.reset();
  if (t.resident) {
    // The row joins those in memory; its keys are read when an order or a seek next
    // needs them, since they are not filled in yet.
    t.rows.resize(t.rows.size() + t.record_length, 0x20);
    ++t.count;
    for (TagInfo& tag : t.tags) {
      tag.order_stale = true;
      tag.lookup_built = false;
      tag.lookup.clear();
      tag.lookup_used = 0;
    }
    t.dirty = true;
    return t.rows.data() + t.rows.size() - t.record_length;
  }
  // The row goes straight into the gathered writes, where append() would copy it there;
  // what lies past the gathered bytes is blank already.
  if (!make_room(t, row_pos(t, t.count + 1), t.record_length)) return nullptr;
  std::uint8_t* row = t.pending.get() + t.pending_size;
  t.pending_size += t.record_length;
  ++t.count;
  // The whole rows that still fit this gathered write are the next rows' room.
  room_start_ = t.pending.get() + t.pending_size;
  room_next_ = room_start_;
  room_end_ = room_start_ + (kPendingLimit - t.pending_size) / t.record_length * t.record_length;
  room_step_ = t.record_length;
  return row;
}

namespace {

/// One row of the old layout as the layout with `f` grown by `grow` bytes holds it.
void widen_row(std::uint8_t* to, const std::uint8_t* from, std::size_t record_length, const FieldInfo& f,
               std::size_t grow) {
  const std::size_t start = 1 + f.offset;
  const std::size_t after = start + f.width;
  std::memcpy(to, from, start);
  std::uint8_t* field = to + start;
  const bool overflow =
      f.type == 'N' && std::all_of(from + start, from + after, [](std::uint8_t c) { return c == '*'; });
  if (overflow) {
    std::memset(field, '*', f.width + grow);
  } else if (f.type == 'N') {
    std::memset(field, 0x20, grow);
    std::memcpy(field + grow, from + start, f.width);
  } else {
    std::memcpy(field, from + start, f.width);
    std::memset(field + f.width, 0x20, grow);
  }
  std::memcpy(field + f.width + grow, from + after, record_length - after);
}

}  // namespace

Status DbaseTable::widen_field(FieldHandle handle, std::uint8_t width) {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.fields.size()) return Status::no_such_field;
  FieldInfo& f = t.fields[static_cast<std::size_t>(handle.index)];
  if (t.resident || width <= f.width || (f.type == 'N' && width > 20) ||
      t.record_length + static_cast<std::size_t>(width - f.width) > 0xFFFF)
    return Status::bad_definition;
  commit(t);
  // Every row goes to the file first; the rows are then rewritten from the last one
  // back, since a row's new place never comes before its old one: the file is its own
  // source and needs no copy.
  if (!flush_pending(t)) return Status::io_error;
  const std::size_t grow = width - f.width;
  const std::size_t old_length = t.record_length;
  const std::size_t new_length = old_length + grow;
  const std::size_t per_piece = std::max<std::size_t>(1, kPendingLimit / new_length);
  std::vector<std::uint8_t> old_rows(per_piece * old_length);
  std::vector<std::uint8_t> new_rows(per_piece * new_length);
  for (std::uint32_t end = t.count; end > 0;) {
    const std::uint32_t begin = end > per_piece ? end - static_cast<std::uint32_t>(per_piece) : 0;
    const std::size_t rows = end - begin;
    const off_t from = static_cast<off_t>(t.header_length) + static_cast<off_t>(begin) * static_cast<off_t>(old_length);
    const off_t to = static_cast<off_t>(t.header_length) + static_cast<off_t>(begin) * static_cast<off_t>(new_length);
    if (!t.files->read_at(t.dbf, static_cast<std::uint64_t>(from), old_rows.data(), rows * old_length)) {
      report(t, "cannot read table");
      return Status::io_error;
    }
    for (std::size_t i = 0; i < rows; ++i)
      widen_row(new_rows.data() + i * new_length, old_rows.data() + i * old_length, old_length, f, grow);
    if (!t.files->write_at(t.dbf, static_cast<std::uint64_t>(to), new_rows.data(), rows * new_length)) {
      report(t, "cannot write table");
      return Status::io_error;
    }
    end = begin;
  }
  f.width = width;
  for (std::size_t i = static_cast<std::size_t>(handle.index) + 1; i < t.fields.size(); ++i) t.fields[i].offset += grow;
  t.record_length = static_cast<std::uint16_t>(new_length);
  t.buffer.assign(t.record_length, 0x20);
  t.current = 0;
  t.changed = false;
  t.position.reset();
  // The new header and end mark.
  return flush();
}

void DbaseTable::settle_room() {
  if (room_start_ == nullptr) return;
  const auto rows = static_cast<std::size_t>(room_next_ - room_start_) / room_step_;
  data_->pending_size += rows * room_step_;
  data_->count += static_cast<std::uint32_t>(rows);
  room_start_ = room_next_ = room_end_ = nullptr;
}

Status DbaseTable::append() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  if (!t.appending) commit(t);
  const std::uint32_t row = t.count + 1;
  t.buffer[0] = 0x20;  // a new row is never deleted
  if (!add_row(t, t.buffer.data())) return Status::io_error;
  t.current = row;
  t.changed = false;
  t.at_eof = false;
  t.position.reset();
  return Status::ok;
}

Status DbaseTable::assign_text(FieldHandle handle, std::string_view text) {
  settle_room();
  TableData& t = *data_;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.fields.size()) return Status::no_such_field;
  const FieldInfo& f = t.fields[static_cast<std::size_t>(handle.index)];
  std::uint8_t* p = t.buffer.data() + 1 + f.offset;
  const std::size_t n = std::min<std::size_t>(text.size(), f.width);
  copy_short(p, text.data(), n);
  blank_short(p + n, f.width - n);
  mark_changed(t);
  return Status::ok;
}

Status DbaseTable::assign_number(FieldHandle handle, std::int64_t value) {
  settle_room();
  TableData& t = *data_;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.fields.size()) return Status::no_such_field;
  const FieldInfo& f = t.fields[static_cast<std::size_t>(handle.index)];
  mark_changed(t);
  if (f.decimals == 0 && value >= 0) {
    // The common case, written straight into the field from its right end.
    std::uint8_t* field = t.buffer.data() + 1 + f.offset;
    auto v = static_cast<std::uint64_t>(value);
    std::size_t i = f.width;
    do {
      if (i == 0) {
        std::memset(field, '*', f.width);
        return Status::ok;
      }
      field[--i] = static_cast<std::uint8_t>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (i > 0) field[--i] = ' ';
    return Status::ok;
  }
  // Built from the right; this runs for every row of a table, so no printf.
  char text[48];
  char* end = text + sizeof text;
  char* p_text = end;
  for (int i = 0; i < f.decimals; ++i) *--p_text = '0';
  if (f.decimals > 0) *--p_text = '.';
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    *--p_text = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p_text = '-';
  const auto n = static_cast<std::size_t>(end - p_text);
  std::uint8_t* p = t.buffer.data() + 1 + f.offset;
  if (n > f.width) {
    std::memset(p, '*', f.width);
  } else {
    std::memset(p, 0x20, f.width - n);
    std::memcpy(p + f.width - n, p_text, n);
  }
  return Status::ok;
}

std::string DbaseTable::read_text(FieldHandle handle) const {
  const TableData& t = *data_;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.fields.size()) return {};
  const FieldInfo& f = t.fields[static_cast<std::size_t>(handle.index)];
  return std::string(reinterpret_cast<const char*>(t.buffer.data()) + 1 + f.offset, f.width);
}

std::int64_t DbaseTable::read_number(FieldHandle handle) const {
  const TableData& t = *data_;
  if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= t.fields.size()) return 0;
  const FieldInfo& f = t.fields[static_cast<std::size_t>(handle.index)];
  const std::string_view text(reinterpret_cast<const char*>(t.buffer.data()) + 1 + f.offset, f.width);
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return 0;
  bool negative = false;
  if (text[i] == '-') {
    negative = true;
    ++i;
  }
  std::int64_t value = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    digits = true;
  }
  if (!digits) return 0;
  return negative ? -value : value;
}

Status DbaseTable::select_tag(std::optional<TagHandle> handle) {
  settle_room();
  TableData& t = *data_;
  if (handle && (handle->index < 0 || static_cast<std::size_t>(handle->index) >= t.tags.size()))
    return Status::no_such_tag;
  commit(t);
  t.selected = handle ? handle->index : -1;
  t.position.reset();
  return Status::ok;
}

Status DbaseTable::go_top() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  commit(t);
  if (t.count == 0) {
    set_eof(t);
    return Status::end_of_table;
  }
  t.at_eof = false;
  const std::uint32_t row = row_at(t, 0);
  t.position = 0;
  return load(t, row);
}

Status DbaseTable::skip() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  if (t.at_eof || t.current == 0) return Status::end_of_table;
  commit(t);
  // After a seek or a changed key the position in the order is found again.
  const bool stale = t.selected >= 0 && t.tags[static_cast<std::size_t>(t.selected)].order_stale;
  const std::size_t position = (t.position && !stale) ? *t.position : position_of(t, t.current);
  if (position + 1 >= t.count) {
    set_eof(t);
    return Status::end_of_table;
  }
  const std::uint32_t row = row_at(t, position + 1);
  t.position = position + 1;
  return load(t, row);
}

Status DbaseTable::go_to(std::uint32_t row) {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  commit(t);
  if (row == 0 || row > t.count) {
    set_eof(t);
    return Status::end_of_table;
  }
  t.at_eof = false;
  t.position.reset();
  return load(t, row);
}

Status DbaseTable::flush() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::io_error;
  commit(t);
  const std::vector<std::uint8_t> header = table_header(t);
  bool ok = true;
  if (t.resident) {
    if (t.dirty) {
      ok = write_at(t, 0, header.data(), header.size()) &&
           (t.rows.empty() || write_at(t, t.header_length, t.rows.data(), t.rows.size())) &&
           write_at(t, row_pos(t, t.count + 1), &kFileEnd, 1);
      ok = ok && write_index(t);
      if (ok) t.dirty = false;
    }
  } else {
    ok = write_at(t, row_pos(t, t.count + 1), &kFileEnd, 1) && write_at(t, 0, header.data(), header.size());
  }
  ok = flush_pending(t) && ok;
  return ok ? Status::ok : Status::io_error;
}

Status DbaseTable::close() {
  settle_room();
  TableData& t = *data_;
  if (!t.open) return Status::ok;
  Status s = flush();
  t.writer.reset();  // flush left it nothing to write
  if (t.cdx >= 0 && !t.files->close(t.cdx)) {
    report(t, "cannot close index of");
    s = Status::io_error;
  }
  if (!t.files->close(t.dbf)) {
    report(t, "cannot close table");
    s = Status::io_error;
  }
  t.cdx = -1;
  t.dbf = -1;
  t.open = false;
  // A write that failed earlier left the table without rows it should hold.
  return t.failed ? Status::io_error : s;
}

}  // namespace xbase
