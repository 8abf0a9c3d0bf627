// Times the detail table and the hot-file counts on their own: RECORDS detail rows and
// as many counted accesses over FILES distinct names, then the report and the close.
// usage: dbase_bench RECORDS FILES [both|detail|hot|none]  (none: the loop alone)
// (run in a scratch directory: writes HOTFILES.* and BENCH.DBF)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "analyser/dbase_output.h"
#include "analyser/hotfiles.h"

int main(int argc, char** argv) {
  const unsigned long records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const unsigned long files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const std::string mode = argc > 3 ? argv[3] : "both";
  const bool hot = mode == "both" || mode == "hot", detail = mode == "both" || mode == "detail";
  std::vector<std::string> names;
  for (unsigned long i = 0; i < files; ++i)
    names.push_back("/home/user/project/src/module" + std::to_string(i) + "/file.c");
  std::mt19937 rng(12345);
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  tallyro::DbaseState state;
  tallyro::init_dbase_library(state);
  if (hot) tallyro::create_hot_files(state);
  if (detail) tallyro::create_detail_table(state, "BENCH");
  for (unsigned long i = 0; i < records; ++i) {
    std::string name = names[rng() % files];
    const int access = 1 + static_cast<int>(rng() % 3);
    std::uint32_t row = 0;  // every access looked up, as the first access to an open file is
    tallyro::count_hot_access(state, name.data(), name.size(), row, access);
    tallyro::append_detail_record(state, "12:34:56.7", 0x3F, 5, name, 4096);
  }
  const auto counted = clock::now();
  std::FILE* out = std::fopen("/dev/null", "w");
  tallyro::print_hot_files(state, out, nullptr, false, [] {});
  std::fclose(out);
  tallyro::close_all_tables(state);
  const auto done = clock::now();
  const double count_s = std::chrono::duration<double>(counted - start).count();
  const double total_s = std::chrono::duration<double>(done - start).count();
  std::printf("\ndbase module (%s): %lu records over %lu files: %.3f s (%.2f us per record), "
              "with report and close %.3f s\n",
              mode.c_str(), records, files, count_s, 1e6 * count_s / static_cast<double>(records), total_s);
  return 0;
}
