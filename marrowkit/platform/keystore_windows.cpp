// The Windows keystore: the portable adapter from services to credential
// managers, and the binding to advapi32's credential functions (Windows only).

#include "marrowkit/platform/keystore_windows.h"

#ifdef _WIN32
#include <windows.h>
#include <wincred.h>

#include <mutex>
#include <vector>
#endif

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

// Turns calls for a service and account into operations on a CredentialManager, made afresh for
// each call. The factory may supply it; otherwise it is a WindowsCredentialManager, which on
// Windows goes through the table from functions() and converts between UTF-8 and UTF-16. There,
// read answers failures with nothing, while write and remove throw.
WindowsKeystore::WindowsKeystore(CredentialManagerFactory factory) : factory_(std::move(factory)) {}

// A factory may cover just some services: when it returns null, or none was given, the Windows
// manager is used.
std::shared_ptr<CredentialManager> WindowsKeystore::manager(std::string_view service) const {
  if (factory_) {
    if (auto made = factory_(service)) return made;
  }
  return std::make_shared<WindowsCredentialManager>(std::string(service));
}

std::optional<std::string> WindowsKeystore::read(std::string_view service, std::string_view account) {
  return manager(service)->read(account);
}

void WindowsKeystore::write(std::string_view service, std::string_view account, std::string_view secret) {
  manager(service)->write(account, secret);
}

void WindowsKeystore::remove(std::string_view service, std::string_view account) {
  manager(service)->remove(account);
}

WindowsCredentialManager::WindowsCredentialManager(std::string service) : service_(std::move(service)) {}

#ifdef _WIN32

namespace {

using CredReadFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, PCREDENTIALW*);
using CredWriteFn = BOOL(WINAPI*)(PCREDENTIALW, DWORD);
using CredDeleteFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD);
using CredFreeFn = VOID(WINAPI*)(PVOID);

struct CredentialFunctions {
  CredReadFn read = nullptr;
  CredWriteFn write = nullptr;
  CredDeleteFn remove = nullptr;
  CredFreeFn free = nullptr;
  // All four are required together, because a record obtained through read has to be released
  // through free.
  bool loaded() const { return read && write && remove && free; }
};

// Concurrent first callers wait in call_once until the table is filled; afterwards it is only
// read, so no lock is needed. A failed load is not retried: the pointers stay null and loaded()
// stays false for the life of the process.
const CredentialFunctions& functions() {
  static CredentialFunctions table;
  static std::once_flag once;
  std::call_once(once, [] {
    // The module is never freed, since the table keeps pointers into it.
    HMODULE advapi = LoadLibraryW(L"advapi32.dll");
    if (!advapi) return;
    table.read = reinterpret_cast<CredReadFn>(GetProcAddress(advapi, "CredReadW"));
    table.write = reinterpret_cast<CredWriteFn>(GetProcAddress(advapi, "CredWriteW"));
    table.remove = reinterpret_cast<CredDeleteFn>(GetProcAddress(advapi, "CredDeleteW"));
    table.free = reinterpret_cast<CredFreeFn>(GetProcAddress(advapi, "CredFree"));
  });
  return table;
}

// The first conversion only measures, the second fills the buffer. Invalid UTF-8 gives nullopt,
// while empty text gives an empty string; it returns early because the system call rejects a
// length of 0.
std::optional<std::wstring> widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The reverse of widen, measured and filled the same way. An unpaired surrogate gives nullopt
// instead of a replacement character.
std::optional<std::string> narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0, nullptr,
                                 nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(), size, nullptr,
                      nullptr);
  return out;
}

// read, write and remove all build the name here, so changing its form would leave credentials
// already stored out of reach.
std::optional<std::wstring> target_name(const std::string& service, std::string_view account) {
  return widen(service + ":" + std::string(account));
}

}  // namespace

std::optional<std::string> WindowsCredentialManager::read(std::string_view account) {
  const auto& f = functions();
  auto target = target_name(service_, account);
  if (!f.loaded() || !target) return std::nullopt;
  PCREDENTIALW record = nullptr;
  if (!f.read(target->c_str(), CRED_TYPE_GENERIC, 0, &record) || !record) return std::nullopt;
  // The bytes are copied out because the record belongs to the system and is freed before they are
  // decoded.
  std::vector<unsigned char> blob;
  if (record->CredentialBlobSize > 0 && record->CredentialBlob) {
    blob.assign(record->CredentialBlob, record->CredentialBlob + record->CredentialBlobSize);
  }
  f.free(record);
  // Each UTF-16 unit takes two bytes, so an odd size cannot be text in this form.
  if (blob.empty() || blob.size() % 2 != 0) return std::nullopt;
  std::wstring wide(blob.size() / 2, L'\0');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    // The low byte comes first: 0xAC, 0x20 becomes 0x20AC, the euro sign.
    wide[i] = static_cast<wchar_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  }
  auto text = narrow(wide.data(), wide.size());
  if (!text || text->empty()) return std::nullopt;
  return text;
}

void WindowsCredentialManager::write(std::string_view account, std::string_view secret) {
  const auto& f = functions();
  auto target = target_name(service_, account);
  auto user = widen(account);
  auto value = widen(secret);
  // Everything is checked before the system is called, so text that is not valid UTF-8 stores
  // nothing.
  if (!f.loaded() || !target || !user || !value) throw WindowsCredentialError(std::string(WINDOWS_STORE_FAILED_MESSAGE));
  std::vector<unsigned char> blob;
  blob.reserve(value->size() * 2);
  for (wchar_t unit : *value) {
    // Splits each unit in the order read joins it: 0x20AC is stored as 0xAC, 0x20.
    blob.push_back(static_cast<unsigned char>(unit & 0xff));
    blob.push_back(static_cast<unsigned char>((unit >> 8) & 0xff));
  }
  // The record only points into target, user and blob, so all three must stay alive and unmoved
  // until the write returns.
  CREDENTIALW record{};
  record.Type = CRED_TYPE_GENERIC;
  record.TargetName = target->data();
  // Counted in bytes, not characters: "abc" gives 6.
  record.CredentialBlobSize = static_cast<DWORD>(blob.size());
  record.CredentialBlob = blob.data();
  record.Persist = CRED_PERSIST_LOCAL_MACHINE;
  record.UserName = user->data();
  BOOL ok = f.write(&record, 0);
  // Wiped before the result is checked, so the throw below cannot skip it.
  SecureZeroMemory(blob.data(), blob.size());
  if (!ok) throw WindowsCredentialError(std::string(WINDOWS_STORE_FAILED_MESSAGE));
}

void WindowsCredentialManager::remove(std::string_view account) {
  const auto& f = functions();
  auto target = target_name(service_, account);
  if (!f.loaded() || !target) throw WindowsCredentialError(std::string(WINDOWS_REMOVE_FAILED_MESSAGE));
  if (f.remove(target->c_str(), CRED_TYPE_GENERIC, 0)) return;
  // Read straight after the failed call, before another system call can overwrite it.
  DWORD error = GetLastError();
  // Removing what is not there counts as done, so remove can be repeated.
  if (error == ERROR_NOT_FOUND) return;
  throw WindowsCredentialError(std::string(WINDOWS_REMOVE_FAILED_MESSAGE));
}

#else

// Unlike the Windows read, this throws instead of answering with nothing.
std::optional<std::string> WindowsCredentialManager::read(std::string_view) {
  throw WindowsCredentialError(std::string(WINDOWS_ONLY_MESSAGE));
}

void WindowsCredentialManager::write(std::string_view, std::string_view) {
  throw WindowsCredentialError(std::string(WINDOWS_ONLY_MESSAGE));
}

void WindowsCredentialManager::remove(std::string_view) {
  throw WindowsCredentialError(std::string(WINDOWS_ONLY_MESSAGE));
}

#endif

}  // namespace marrowkit::platform
