// Lays a workspace of generated wheel records (the benchmarks' own, see
// wheel_records.h) and measures nothing: the front end's benchmark starts
// the real service on it. FOLDER is emptied first and gets data/ and
// product/, as the service's records and product directories.
//
//   build/release/bin/lay_wheel_workspace FOLDER [--tickers=20] [--events=200]
//
// Prints the tickers written and the records' size.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/wheel_records.h"

namespace marrowkit { using namespace core; }

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace marrowkit::bench::wheel_records;
  fs::path folder;
  int tickers = 20;
  int events = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--tickers=", 0) == 0)
      tickers = std::max(1, std::atoi(arg.c_str() + 10));
    else if (arg.rfind("--events=", 0) == 0)
      events = std::max(1, std::atoi(arg.c_str() + 9));
    else if (folder.empty() && arg.rfind("--", 0) != 0)
      folder = arg;
    else {
      std::fprintf(stderr, "usage: lay_wheel_workspace FOLDER [--tickers=N] [--events=N]\n");
      return 2;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: lay_wheel_workspace FOLDER [--tickers=N] [--events=N]\n");
    return 2;
  }
  fresh_bench_folder(fs::absolute(folder));
  std::uintmax_t bytes = 0;
  for (const fs::path& file : write_wheel_records(tickers, events)) bytes += fs::file_size(file);
  std::printf("wrote %d tickers (%s to %s) of %d events, %.1f MB\n", tickers, ticker_name(0).c_str(),
              ticker_name(tickers - 1).c_str(), events, static_cast<double>(bytes) / 1e6);
  return 0;
}
