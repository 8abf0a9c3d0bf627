// The compound index (.CDX) of a table with tags: each tag's keys sorted, written as a
// compact B-tree of 512-byte nodes behind the tag directory.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "xbase/table_data.h"

namespace xbase {

namespace {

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
constexpr std::size_t kDirectoryLeaf = kIndexHeader;  // the tag directory is one leaf here
constexpr std::size_t kFirstTagHeader = kDirectoryLeaf + kPage;

void put32_be(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}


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

}  // namespace

void sort_tag_order(const TableData& t, TagInfo& tag) { rebuild_order(t, tag, all_keys(t, tag)); }

bool write_index(TableData& t) {
  std::vector<std::uint8_t> image = build_index(t);
  if (!t.files->write_at(t.cdx, 0, image.data(), image.size()) || !t.files->truncate(t.cdx, image.size())) {
    report(t, "cannot write index of");
    return false;
  }
  return true;
}

}  // namespace xbase
