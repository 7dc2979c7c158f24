#pragma once
// The synced-folder transport: sealed phone snapshots written as files into
// one subfolder of a folder the user's own cloud-drive client keeps in sync
// with the phone. The system opens no connection for it; it writes and
// deletes only files named "<device id>-<sequence>.kvelt" in that subfolder.
//
// Files: <product>/mobile_folder.json {version: 1, folder, sequence,
// last_written_at} (state_file.h: another version is isolated, never read
// and rewritten); <folder>/quillmarrow-phone-link/<device id>-<sequence>.kvelt,
// each written with the atomic writer (its temporary holds sealed content
// only), three kept per phone.
//
// Locks: the file lock of mobile_folder.json over each whole write, clear
// and folder change, taken before the locks the control-room snapshot
// takes; the remembered digests have a mutex of their own, held only for a
// look-up or an update. forget_device takes no lock.
//
// The writer thread "quillmarrow-phone-folder" ticks at once, then every
// 120 s or when woken (a new pairing wakes it with a forced write, so a new
// phone gets its first file at once: whoever completes pairings is handed
// pairing_listener()); stop waits at most 5 s.
//
// Every function reads its clock and the state file through the Env it is
// handed; the writer keeps the Env
// it was built with for its thread.
//
// Usage
//   std::string chosen = set_folder("~/Dropbox");          // then write_snapshots(store, true)
//   FolderWriter writer([] { return make_store(); });
//   PairingListener on_paired = writer.pairing_listener();  // to whoever calls complete_pairing
//   writer.start(); ... writer.stop();

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::phone {

inline constexpr std::string_view SUBFOLDER = "quillmarrow-phone-link";
inline constexpr std::size_t KEEP = 3;
inline constexpr std::int64_t CHECK_SECONDS = 120;
inline constexpr std::int64_t FOLDER_STATE_VERSION = 1;
inline constexpr std::size_t MAX_PATH = 1024;
// The operating system keeps its first 15 bytes.
inline constexpr std::string_view WRITER_THREAD_NAME = "quillmarrow-phone-folder";

std::filesystem::path folder_state_path(const platform::Env& env);

// {folder, last_written_at, suggestions}.
Json status(const platform::Env& env);
// Each cloud-drive folder under `home` that exists, once: [{label, path}].
JsonArray suggestions(const std::filesystem::path& home, platform::FileSystem& files);
// The resolved folder path; FinancialValidationError on field `path`.
std::string set_folder(std::string_view raw, const platform::Env& env);
void clear_folder(const platform::Env& env);
void forget_device(std::string_view device_id, const platform::Env& env);
// Files written (0 when the switch is off, no folder is chosen, no phone is
// paired, or unforced and the desk is unchanged).
int write_snapshots(app::CredentialStore& credentials, bool force, const platform::Env& env);
void forget_written();

class FolderWriter {
 public:
  using StoreProvider = std::function<std::unique_ptr<app::CredentialStore>()>;
  explicit FolderWriter(StoreProvider credentials, platform::Env env);
  ~FolderWriter();
  FolderWriter(const FolderWriter&) = delete;
  FolderWriter& operator=(const FolderWriter&) = delete;

  void start();
  void stop();
  // One write with a fresh credential store; a failure is logged and counts 0.
  int tick(bool force = false);
  bool running() const;
  // Asks the thread for a forced write now.
  void wake();
  // What a completed pairing calls: while the writer runs (between start
  // and stop), the remembered digests are forgotten and the thread is woken
  // for a forced write; otherwise nothing. Safe from any thread, and after
  // the writer is gone (then it does nothing).
  PairingListener pairing_listener() const;
  // Ticks the thread has finished; waits (at most `limit`) until at least `count`.
  std::size_t ticks() const;
  bool wait_for_ticks(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Shared;
  struct Running;
  StoreProvider credentials_;
  platform::Env env_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Running> running_;  // the thread's Shared while it runs, for pairing_listener
};

}  // namespace marrowkit::phone
