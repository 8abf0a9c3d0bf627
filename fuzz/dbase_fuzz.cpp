// Feeds arbitrary names and access counts to the HOTFILES and detail tables and checks
// that the files written agree with a plain model: rows, counts, both index tags, sizes.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "xbase/cdx_check.h"
#include "analyser/dbase_output.h"
#include "analyser/hotfiles.h"
#include "xbase/xbase.h"

namespace {

constexpr std::size_t kNameWidth = 80;

// Aborting, rather than returning an error, is what makes the fuzzer keep the input as a failure.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dbase_fuzz: %s\n", what);
    std::abort();
  }
}

// Gives the key a row is expected under: upper case unless the name starts with '/', then cut or
// padded with spaces to 80 characters. "ab" and "AB" share a row, "/ab" and "/AB" do not, and
// names that differ only after character 80 merge.
std::string key_of(std::string name) {
  if (name.empty() || name.front() != '/')
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  name.resize(kNameWidth, ' ');
  return name;
}

// Right-aligns the value in ten characters, so 42 gets eight leading spaces. The value must have
// at most ten digits, or the subtraction wraps round.
std::string number_field(std::uint64_t value) {
  std::string text = std::to_string(value);
  return std::string(10 - text.size(), ' ') + text;
}

// keys and counts run in parallel, and row_of maps a key to its zero-based index in both. A new
// key takes the index keys.size() had before the push.
struct Model {
  std::vector<std::string> keys;  // in first-counted order
  std::map<std::string, std::size_t> row_of;
  std::vector<std::array<std::uint64_t, 3>> counts;  // open, read, write
  void count(const std::string& name, int access_type) {
    const std::string key = key_of(name);
    auto [it, fresh] = row_of.emplace(key, keys.size());
    if (fresh) {
      keys.push_back(key);
      counts.push_back({0, 0, 0});
    }
    counts[it->second][access_type == 1 ? 0 : access_type == 3 ? 1 : 2] += 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // mkdtemp replaces the X's in place. The tables are later opened by bare name, so the working
  // directory must change before the first input runs.
  std::string dir = (std::filesystem::temp_directory_path() / "dbase-fuzz-XXXXXX").string();
  check(mkdtemp(dir.data()) != nullptr, "no scratch directory");
  std::filesystem::current_path(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Model model;
  std::size_t detail_rows = 0;
  {
    tallyro::DbaseState state;
    tallyro::init_dbase_library(state);
    tallyro::create_hot_files(state);
    tallyro::create_detail_table(state, "FUZZ");
    check(state.hot_files && state.detail, "tables not created");
    // The model expects this entry as the first row with one open, so even an input without
    // operations must give one row.
    model.count("&DUMMYFILE ENTRY", 1);

    std::vector<std::string> seen;
    std::size_t at = 0;
    while (at < size) {
      const std::uint8_t op = data[at++];
      const int access_type = 1 + op % 3;
      std::string name;
      if ((op & 0x80) != 0 && !seen.empty()) {
        // The same file again, maybe in another spelling of its case.
        name = seen[(op >> 2) % seen.size()];
        // For a name starting with '/', the lower-case spelling is a different key and may add a
        // row.
        if ((op & 0x40) != 0)
          for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      } else {
        // Lengths run from 0 to 99, so empty names and names beyond the 80-character key both
        // occur. The min keeps the name inside the input.
        const std::size_t length = at < size ? data[at++] % 100 : 0;
        const std::size_t take = std::min(length, size - at);
        name.assign(reinterpret_cast<const char*>(data + at), take);
        at += take;
        seen.push_back(name);
      }
      // For op 0x45 (69), the access type is 1 + 69 % 3 = 1 and the repeat is 1 + 2 % 3 = 3.
      const int repeat = 1 + (op >> 5) % 3;
      for (int i = 0; i < repeat; ++i) {
        model.count(name, access_type);
        // count_hot_access gets a writable buffer, so each round starts from a new copy and name
        // keeps its spelling.
        std::string counted = name;
        std::uint32_t row = 0;
        tallyro::count_hot_access(state, counted.data(), counted.size(), row, access_type);
        tallyro::append_detail_record(state, "00:00:00.0", static_cast<std::uint8_t>(op), op, counted, op * 1000u);
        ++detail_rows;
      }
    }
    std::FILE* out = std::tmpfile();
    tallyro::print_hot_files(state, out, nullptr, false, [] {});
    std::fclose(out);
    tallyro::close_all_tables(state);
  }

  const auto dbf = cdx_check::read_bytes("HOTFILES.DBF");
  const std::size_t rows = model.keys.size();
  // A row is a flag byte, the 80-character name and four ten-character numbers: 121 bytes. With
  // three rows the file has 193 + 363 + 1 = 557 bytes.
  check(dbf.size() == 193 + rows * 121 + 1, "HOTFILES.DBF size");
  check(dbf.back() == 0x1A && dbf[28] == 1, "HOTFILES.DBF end mark or index flag");
  check((dbf[4] | dbf[5] << 8 | dbf[6] << 16 | static_cast<std::size_t>(dbf[7]) << 24) == rows, "row count");
  for (std::size_t r = 0; r < rows; ++r) {
    const std::string record(reinterpret_cast<const char*>(&dbf[193 + r * 121]), 121);
    const auto& c = model.counts[r];
    check(record == " " + model.keys[r] + number_field(c[0]) + number_field(c[1]) + number_field(c[2]) +
                        number_field(c[0] + c[1] + c[2]),
          "HOTFILES row differs from the model");
  }

  const auto cdx = cdx_check::read_bytes("HOTFILES.CDX");
  const auto file = cdx_check::walk_tag(cdx, "FILE", ' ');
  check(file.error.empty(), "FILE tag structure");
  std::vector<cdx_check::Key> expected;
  // Index entries number rows from 1, the model from 0. Keys are unique, so the sorted order is
  // unambiguous.
  for (std::size_t r = 0; r < rows; ++r) expected.push_back({model.keys[r], static_cast<std::uint32_t>(r + 1)});
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  check(file.keys == expected, "FILE tag keys");
  const auto total = cdx_check::walk_tag(cdx, "TOTAL", 0);
  check(total.error.empty() && total.descending, "TOTAL tag structure");
  check(total.keys.size() == rows, "TOTAL tag size");
  // Rows with equal totals may come in either order, so each key is checked against the row it
  // names, not against a sorted list.
  for (const auto& k : total.keys) {
    const auto& c = model.counts[k.row - 1];
    const auto want = xbase::numeric_key(static_cast<double>(c[0] + c[1] + c[2]));
    check(k.key == std::string(want.begin(), want.end()), "TOTAL key differs from the row's total");
  }

  const auto detail = cdx_check::read_bytes("FUZZ.DBF");
  // The detail table gets one row per access and merges nothing: three accesses to one file make
  // 193 + 321 + 1 = 515 bytes.
  check(detail.size() == 193 + detail_rows * 107 + 1 && detail.back() == 0x1A, "detail table size");
  return 0;
}
