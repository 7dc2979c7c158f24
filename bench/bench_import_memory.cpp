// The memory an import takes, beside what it reads or writes, each step in a
// fresh temporary workspace, measured as the growth of the process's peak
// resident memory (VmHWM, reset before each step):
//  - confirmations of one ticker's history of one-share buys, each a lot of
//    its own, so that the record grows with the square of its events: the
//    peak against the record the confirmation writes (target: at most
//    RECORD_MEMORY_FACTOR times it), and the history too long for one
//    record refused with the peak it took to find that out;
//  - previews of a 230,000-row CSV text, current-state and history, the
//    peak against the text (target: at most 10 times the text plus 150 MB),
//    each through the library and then through the program's own service
//    on a loopback port, as the window sends it.
// The confirmations' memory (QUILLMARROW_IMPORT_MEMORY) is 1024 MiB unless
// set, so that a record may take 64 MiB; their stages are previewed where a
// record may take up to the reading limit. The previews run with the
// machine's limits.
//
//   build/release/bin/bench_import_memory [--rows=100,200,400,800|0] [--preview-rows=230000]
//                                         [--previews=current-state,history]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/local_service.h"
#include "bench/loopback_client.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/confirm.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/record_size.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/service/request_schemas.h"

namespace {

namespace fs = std::filesystem;

// VmHWM or VmRSS of this process, in bytes.
std::uint64_t status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(line.find(':') + 1));
    std::uint64_t kib = 0;
    fields >> kib;
    return kib << 10;
  }
  return 0;
}

// Resets the peak to the memory held now; answers that.
std::uint64_t reset_peak() {
  marrowkit::platform::give_back_free_memory();
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS");
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// A fresh workspace for one step.
struct Workspace {
  fs::path root;
  explicit Workspace(const std::string& name) {
    root = fs::temp_directory_path() / ("bench-import-memory-" + std::to_string(::getpid()) + "-" + name);
    for (const char* folder : {"data", "product", "support"}) fs::create_directories(root / folder);
    marrowkit::bench::pin_folders(root / "data", root / "product");
    ::setenv("QUILLMARROW_SUPPORT_DIR", (root / "support").c_str(), 1);
  }
  ~Workspace() { fs::remove_all(root); }
};

constexpr std::string_view kHistoryHeader =
    "event_id,account_id,broker,ticker,event_type,event_date,quantity,price,fees,option_type,strike,"
    "expiry,multiplier,option_ref,leg_group_id\n";

std::string day(int i) {
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = 2010, month = 0, d = i;
  while (d >= lengths[month]) {
    d -= lengths[month];
    if (++month == 12) month = 0, ++year;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month + 1, d + 1);
  return text;
}

// Tickers of letters only, distinct: A, B, …, AA, AB, …
std::string ticker(int i) {
  std::string out;
  for (int n = i + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

std::vector<int> numbers(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  return out;
}

void confirmation(int rows) {
  Workspace workspace("confirm-" + std::to_string(rows));
  std::string text(kHistoryHeader);
  for (int i = 0; i < rows; ++i)
    text += "f" + std::to_string(i) + ",acct-1,IBKR,AAPL,buy_shares," + day(i) + ",1,50,1,,,,1,,\n";
  // Previewed where a record may reach the reading limit, so that the
  // confirmation meets the history too long for its own limit itself.
  const std::string name(marrowkit::imports::IMPORT_MEMORY_ENV);
  const char* set = std::getenv(name.c_str());
  const std::string import_memory = set ? set : "1024";
  ::setenv(name.c_str(), "65536", 1);
  const marrowkit::Json stage = marrowkit::imports::preview_csv_import(text, "history.csv", nullptr, nullptr, {}, marrowkit::bench::bench_env());
  ::setenv(name.c_str(), import_memory.c_str(), 1);
  const std::string stage_id(stage.at("stage_id").as_string());
  const std::uint64_t before = reset_peak();
  std::string outcome = "written";
  try {
    marrowkit::imports::confirm_csv_import(stage_id, "bench-" + std::to_string(rows), marrowkit::bench::bench_env());
  } catch (const marrowkit::FinancialValidationError&) {
    outcome = "refused";
  }
  const std::uint64_t peak = status_bytes("VmHWM") - before;
  if (set) ::setenv(name.c_str(), set, 1); else ::unsetenv(name.c_str());
  const fs::path record = workspace.root / "data" / "wheel_AAPL.json";
  const std::uint64_t bytes = fs::exists(record) ? fs::file_size(record) : 0;
  if (bytes > 0) {
    const double ratio = static_cast<double>(peak) / static_cast<double>(bytes);
    std::printf("confirm %5d rows of one ticker: record %8.1f MB, peak %8.1f MB, %5.2f x the record (target at most "
                "%llu: %s)\n",
                rows, mb(bytes), mb(peak), ratio,
                static_cast<unsigned long long>(marrowkit::imports::RECORD_MEMORY_FACTOR),
                ratio <= static_cast<double>(marrowkit::imports::RECORD_MEMORY_FACTOR) ? "met" : "MISSED");
  } else {
    ::setenv(name.c_str(), import_memory.c_str(), 1);
    const auto limits = marrowkit::imports::import_limits(marrowkit::platform::process_environment());
    if (set) ::setenv(name.c_str(), set, 1); else ::unsetenv(name.c_str());
    std::printf("confirm %5d rows of one ticker: %s before anything was written, peak %8.1f MB (the import may use "
                "%.0f MB, a record %.0f MB)\n",
                rows, outcome.c_str(), mb(peak), mb(limits.confirmation_bytes * marrowkit::imports::RECORD_MEMORY_FACTOR),
                mb(limits.record_bytes));
  }
}

std::string preview_text(std::string_view kind, int rows) {
  std::string text;
  if (std::string_view(kind) == "current-state") {
    text = "ticker,shares,raw_basis,share_fees,option_type,strike,premium,contracts,expiry,option_fees\n";
    for (int i = 0; i < rows; ++i) text += ticker(i) + ",100,185.5,0,,,,,,0\n";
  } else {
    text = std::string(kHistoryHeader);
    for (int i = 0; i < rows; ++i)
      text += std::to_string(i) + ",a,IB," + ticker(i % 50000) + ",buy_shares," + day(i / 50000) + ",1,5,0,,,,1,,\n";
  }
  return text;
}

void report_preview(const char* kind, const char* through, int rows, std::size_t text_bytes, std::uint64_t peak) {
  const double target = 10 * mb(text_bytes) + 150;
  std::printf("preview %-13s %-8s %7d rows: text %6.1f MB, peak %7.1f MB (target at most 10 x text + 150 MB = %.0f MB: "
              "%s)\n",
              kind, through, rows, mb(text_bytes), mb(peak), target, mb(peak) <= target ? "met" : "MISSED");
}

void preview(const char* kind, int rows) {
  Workspace workspace(std::string("preview-") + kind);
  const std::string text = preview_text(kind, rows);
  const std::uint64_t before = reset_peak();
  // The stage as the service answers it, held while the peak is read.
  const marrowkit::imports::StagedPreview staged = marrowkit::imports::preview_import_staged(
      {.content = marrowkit::imports::FileText{text, nullptr}, .source_name = "preview.csv"},
      marrowkit::bench::bench_env());
  const std::uint64_t peak = status_bytes("VmHWM") - before;
  report_preview(kind, "library", rows, text.size(), peak);
}

// The same preview sent to the program's own service on a loopback port, as
// the window sends it: the request's body and the client's room for the
// answer are made before the peak is reset, so that the growth is the
// service's own (reading the body, the preview, writing the answer).
void service_preview(const char* kind, int rows) {
  Workspace workspace(std::string("service-preview-") + kind);
  // The service takes a text of at most so many characters: fewer rows
  // where the rows asked for would pass that.
  std::string text = preview_text(kind, rows);
  while (text.size() > marrowkit::service::schemas::CSV_TEXT_MAX_CHARACTERS && rows > 10000)
    text = preview_text(kind, rows -= 10000);
  const std::string body =
      marrowkit::core::write_json(marrowkit::Json{{"csv_text", text}, {"source_name", "preview.csv"}}, {});
  marrowkit::bench::LocalService service;
  marrowkit::bench::LoopbackClient client(service.port);
  client.make_room(8 * text.size() + (16 << 20));
  std::vector<std::string> headers = marrowkit::bench::LocalService::auth();
  headers.emplace_back("Content-Type: application/json");
  const std::uint64_t before = reset_peak();
  const auto [status, answer_bytes] = client.request("POST", "/api/import/preview", headers, body);
  const std::uint64_t peak = status_bytes("VmHWM") - before;
  if (status != 200) {
    std::printf("preview %-13s through the service: status %d\n", kind, status);
    return;
  }
  report_preview(kind, "service", rows, text.size(), peak);
  std::printf("  (answer %.1f MB)\n", mb(answer_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  std::string rows = "100,200,400,800,4900";
  int preview_rows = 230000;
  std::string previews = "current-state,history";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rows=", 0) == 0) rows = arg.substr(7);
    if (arg.rfind("--preview-rows=", 0) == 0) preview_rows = std::stoi(arg.substr(15));
    if (arg.rfind("--previews=", 0) == 0) previews = arg.substr(11);
  }
  if (rows != "0")
    for (int count : numbers(rows)) confirmation(count);
  for (const char* kind : {"current-state", "history"})
    if (previews.find(kind) != std::string::npos) preview(kind, preview_rows);
  for (const char* kind : {"current-state", "history"})
    if (previews.find(kind) != std::string::npos) service_preview(kind, preview_rows);
  return 0;
}
