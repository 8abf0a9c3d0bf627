// Test support: decodes a compound index file byte by byte and checks its structure
// (node links, free-space counts, interior keys, key order), for tests and the fuzzer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cdx_check {

// Equality takes in the row as well as the key bytes. In the tag directory `row` holds the offset
// of a tag's header instead of a row number.
struct Key {
  std::string key;
  std::uint32_t row;
  bool operator==(const Key&) const = default;
};

// After an error in the tag's tree, `keys` and `levels` still hold what was decoded up to that
// point.
struct TagWalk {
  std::string error;  // empty when the tag is sound
  std::vector<Key> keys;  // in stored order
  bool descending = false;
  std::string expression;
  std::size_t key_length = 0;
  int levels = 0;
};

// A file that cannot be opened gives an empty vector, which walk_tag rejects by its size.
inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace detail {

// Little-endian: the bytes 34 12 give 0x1234. There is no range check, so the caller must know
// that the bytes lie inside the file.
inline std::uint32_t le(const std::vector<std::uint8_t>& f, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | f[at + static_cast<std::size_t>(i)];
  return v;
}

// Big-endian, the order in which interior nodes store rows and child offsets.
inline std::uint32_t be32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return (std::uint32_t{f[at]} << 24) | (std::uint32_t{f[at + 1]} << 16) | (std::uint32_t{f[at + 2]} << 8) |
         f[at + 3];
}

struct Node {
  std::uint32_t offset;
  std::uint32_t left, right;
};

// Walks one tree depth first and from left to right, so keys arrive in stored order and each level
// lists its nodes as neighbours. check_links depends on that and has to follow a complete walk.
// Keys, levels and the leaf depth add up over a walk, so each tree needs a Walker of its own.
class Walker {
 public:
  Walker(const std::vector<std::uint8_t>& file, std::size_t key_length, std::uint8_t pad)
      : f_(file), key_length_(key_length), pad_(pad) {}

  std::string error;
  std::vector<Key> keys;
  std::vector<std::vector<Node>> levels;  // by depth from the root

  // Decodes the subtree at `offset`; returns its last key, or nullopt on error.
  std::optional<Key> walk(std::uint32_t offset, std::size_t depth, bool is_root) {
    if (!error.empty()) return std::nullopt;
    if (offset % 512 != 0 || offset + 512 > f_.size()) return fail("node offset outside the file", offset);
    // Ends the recursion when a child offset leads back to a node above it.
    if (depth > 16) return fail("tree too deep", offset);
    const std::uint16_t attributes = static_cast<std::uint16_t>(le(f_, offset, 2));
    const std::uint16_t count = static_cast<std::uint16_t>(le(f_, offset + 2, 2));
    // Bit 0 marks the root and bit 1 a leaf, so a tree of one node has both set.
    if (((attributes & 1) != 0) != is_root) return fail("root flag wrong", offset);
    if (levels.size() <= depth) levels.resize(depth + 1);
    levels[depth].push_back(Node{offset, le(f_, offset + 4, 4), le(f_, offset + 8, 4)});
    if ((attributes & 2) != 0) {
      // The first leaf reached fixes the depth that the others must share.
      if (leaf_depth_ && *leaf_depth_ != depth) return fail("leaves at different depths", offset);
      leaf_depth_ = depth;
      return leaf(offset, count);
    }
    if (count == 0) return fail("empty interior node", offset);
    // After 12 header bytes each entry takes its key, a 4-byte row and a 4-byte child offset. Keys
    // of 10 bytes make entries of 18, so 27 fit (498 bytes) and 28 do not (516).
    if (12 + count * (key_length_ + 8) > 512) return fail("interior node overfull", offset);
    std::optional<Key> last;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = offset + 12 + i * (key_length_ + 8);
      Key entry{std::string(reinterpret_cast<const char*>(&f_[at]), key_length_),
                be32(f_, at + key_length_)};
      std::optional<Key> child_last = walk(be32(f_, at + key_length_ + 4), depth + 1, false);
      if (!child_last) return std::nullopt;
      // An entry repeats the last key and row of the subtree below it; a search that goes down by
      // the entries would miss keys if they differed.
      if (!(*child_last == entry)) return fail("interior key is not the last key of its child", offset);
      last = entry;
    }
    return last;
  }

  bool check_links() {
    for (std::size_t d = 0; d < levels.size(); ++d) {
      const std::vector<Node>& level = levels[d];
      for (std::size_t i = 0; i < level.size(); ++i) {
        // 0xFFFFFFFF stands for no sibling. Neighbours are taken by level, so the links must also
        // join nodes under different parents.
        const std::uint32_t want_left = i == 0 ? 0xFFFFFFFF : level[i - 1].offset;
        const std::uint32_t want_right = i + 1 == level.size() ? 0xFFFFFFFF : level[i + 1].offset;
        if (level[i].left != want_left || level[i].right != want_right) {
          fail("sibling links wrong", level[i].offset);
          return false;
        }
      }
    }
    return true;
  }

 private:
  std::optional<Key> fail(const char* what, std::uint32_t offset) {
    // Keeps the first message, since later ones may only follow from it.
    if (error.empty()) error = std::string(what) + " at " + std::to_string(offset);
    return std::nullopt;
  }

  // Entries grow upward from byte 24 while key bytes are stored from the node's end downward. A
  // key is the first `dup` bytes of the previous key, its own stored bytes and `trail` pad bytes.
  // With length 5, "ABD" after "ABC" has dup 2 and trail 2, so only "D" is stored.
  std::optional<Key> leaf(std::uint32_t offset, std::uint16_t count) {
    const unsigned row_bits = f_[offset + 20], dup_bits = f_[offset + 21], trail_bits = f_[offset + 22];
    const unsigned entry_bytes = f_[offset + 23];
    // The three fields share one entry: widths of 16, 4 and 4 bits just fill 3 bytes.
    if (entry_bytes < 1 || entry_bytes > 8 || row_bits + dup_bits + trail_bits > 8 * entry_bytes)
      return fail("leaf bit widths wrong", offset);
    // Shifting a 32-bit value by 32 is undefined, so the full width is a case of its own.
    const std::uint32_t row_mask = row_bits >= 32 ? 0xFFFFFFFF : (1u << row_bits) - 1;
    if (le(f_, offset + 14, 4) != row_mask || f_[offset + 18] != (1u << dup_bits) - 1 ||
        f_[offset + 19] != (1u << trail_bits) - 1)
      return fail("leaf masks wrong", offset);
    if (24 + count * entry_bytes > 512) return fail("leaf overfull", offset);
    std::size_t key_end = offset + 512;
    std::string previous;
    std::size_t previous_trail = 0;
    std::optional<Key> last;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t value = 0;
      // The entry is little-endian, with the row lowest, then `dup`, then `trail`. With widths 16,
      // 4 and 4 the bytes 05 00 32 give row 5, dup 2 and trail 3.
      for (int b = static_cast<int>(entry_bytes) - 1; b >= 0; --b)
        value = (value << 8) | f_[offset + 24 + i * entry_bytes + static_cast<std::size_t>(b)];
      const auto row = static_cast<std::uint32_t>(value & row_mask);
      const std::size_t dup = (value >> row_bits) & ((1u << dup_bits) - 1);
      const std::size_t trail = (value >> (row_bits + dup_bits)) & ((1u << trail_bits) - 1);
      // `previous` starts empty in each leaf, so there is nothing yet to share.
      if (i == 0 && dup != 0) return fail("first key of a leaf shares bytes", offset);
      if (dup + trail > key_length_) return fail("duplicate and trailing counts too large", offset);
      // Shared bytes stop short of either key's padding, as FoxPro-style writers keep them.
      if (i > 0 && dup + std::max(trail, previous_trail) > key_length_)
        return fail("shared bytes reach into the padding", offset);
      const std::size_t stored = key_length_ - dup - trail;
      if (key_end - stored < offset + 24 + count * entry_bytes) return fail("key bytes overlap entries", offset);
      key_end -= stored;
      std::string key = previous.substr(0, dup) +
                        std::string(reinterpret_cast<const char*>(&f_[key_end]), stored) +
                        std::string(trail, static_cast<char>(pad_));
      Key k{key, row};
      // Compares with the last key of the whole walk, so the order also holds from leaf to leaf.
      // Equal keys need rising rows, which rules out a repeated pair.
      if (!keys.empty() && (k.key < keys.back().key || (k.key == keys.back().key && k.row <= keys.back().row)))
        return fail("keys out of order", offset);
      keys.push_back(k);
      previous = key;
      previous_trail = trail;
      last = k;
    }
    // The gap between the last entry and the lowest key byte; in an empty leaf it is 512 - 24 =
    // 488.
    const std::size_t free_bytes = key_end - (offset + 24 + count * entry_bytes);
    if (le(f_, offset + 12, 2) != free_bytes) return fail("leaf free-space count wrong", offset);
    // An empty leaf is no error, so it answers with a padding key and row 0, which is not added to
    // `keys`.
    if (!last) return Key{std::string(key_length_, static_cast<char>(pad_)), 0};
    return last;
  }

  const std::vector<std::uint8_t>& f_;
  std::optional<std::size_t> leaf_depth_;
  std::size_t key_length_;
  std::uint8_t pad_;
};

}  // namespace detail

/// Walks tag `name` of the compound index `file`; `pad` is 0x20 for character keys
/// and 0 for numeric ones.
inline TagWalk walk_tag(const std::vector<std::uint8_t>& file, std::string_view name, std::uint8_t pad) {
  TagWalk result;
  if (file.size() < 1536 || file.size() % 512 != 0) {
    result.error = "file size not a multiple of 512";
    return result;
  }
  if (file[14] != 0xE0 || detail::le(file, 12, 2) != 10) {
    result.error = "compound header wrong";
    return result;
  }
  // The directory of tags is a tree of the same kind, with blank-padded names of 10 bytes as keys.
  // Its root offset is in the first four bytes of the file.
  detail::Walker directory(file, 10, 0x20);
  directory.walk(detail::le(file, 0, 4), 0, true);
  if (!directory.error.empty() || !directory.check_links()) {
    result.error = "tag directory: " + directory.error;
    return result;
  }
  std::optional<std::uint32_t> header;
  for (const Key& k : directory.keys) {
    std::string tag = k.key;
    // For a name of blanks only, npos + 1 wraps to 0 and the whole text goes.
    tag.erase(tag.find_last_not_of(' ') + 1);
    if (tag == name) header = k.row;
  }
  if (!header || *header % 512 != 0 || *header + 1024 > file.size()) {
    result.error = "tag not found";
    return result;
  }
  const std::uint32_t h = *header;
  result.key_length = detail::le(file, h + 12, 2);
  result.descending = detail::le(file, h + 502, 2) == 1;
  result.expression = std::string(reinterpret_cast<const char*>(&file[h + 512]));
  // The stored length of the expression counts its closing zero, hence the + 1.
  if (file[h + 14] != 0x60 || result.key_length == 0 || result.key_length > 240 ||
      detail::le(file, h + 510, 2) != result.expression.size() + 1) {
    result.error = "tag header wrong";
    return result;
  }
  detail::Walker walker(file, result.key_length, pad);
  walker.walk(detail::le(file, h, 4), 0, true);
  // After a walk that broke off, the levels are incomplete and sound links would look wrong.
  if (walker.error.empty()) walker.check_links();
  result.error = walker.error;
  result.keys = std::move(walker.keys);
  result.levels = static_cast<int>(walker.levels.size());
  return result;
}

}  // namespace cdx_check
