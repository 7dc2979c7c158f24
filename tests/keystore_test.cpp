/*
 * Exercises how provider secrets reach an operating system's keystore and how failures there come
 * back. The macOS layer is tested first with queued exit codes, then end to end: CredentialStore
 * calls MacKeychain, which starts a shell script named `security` found through PATH, and the
 * script's logs show what was passed as arguments and what on standard input. The remaining tests
 * cover the choice of a layer by platform name and the Windows layers on other systems.
 */
#include "marrowkit/platform/keystore.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/platform/keystore_windows.h"
#include "tests/support/recording_process_runner.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::platform {
namespace {

using marrowkit::testing::read_file;
using marrowkit::testing::ScopedEnv;
using marrowkit::testing::TempDir;
using marrowkit::testing::write_file;

// Each backslash and quote gains a backslash, and blanks stay as they are. `C:\path\` becomes
// `"C:\\path\\"`; were the last backslash not doubled, it would escape the closing quote and the
// argument would run on.
TEST(MacKeychain, QuotingKeepsBlanksQuotesAndBackslashes) {
  EXPECT_EQ(MacKeychain::quote("plain"), "\"plain\"");
  EXPECT_EQ(MacKeychain::quote("a b"), "\"a b\"");
  EXPECT_EQ(MacKeychain::quote("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(MacKeychain::quote("C:\\path\\"), "\"C:\\\\path\\\\\"");
  EXPECT_EQ(MacKeychain::quote(""), "\"\"");
  // The command ends in a newline because it is fed to the tool as a line of input, not as
  // arguments.
  EXPECT_EQ(MacKeychain::add_command("svc", "acct", "p\"w"),
            "add-generic-password -U -a \"acct\" -s \"svc\" -w \"p\\\"w\"\n");
}

TEST(MacKeychain, RemovalSucceedsOnlyOnSuccessOrNotFound) {
  RecordingProcessRunner runner;
  MacKeychain keychain(runner);
  // The queued exits answer the three removals in order: success, not found, then 36, which is
  // neither and must throw.
  runner.queue_exit(0);
  runner.queue_exit(SECURITY_ITEM_NOT_FOUND);
  runner.queue_exit(36);
  keychain.remove("svc", "acct");
  keychain.remove("svc", "acct");
  EXPECT_THROW(keychain.remove("svc", "acct"), KeystoreError);
}

// A stand-in `security` first on PATH: it logs its arguments and standard
// input, answers find-generic-password from a file, and reports "not found"
// (44) for deletions, as the real tool does for a missing entry.
class StandInSecurity : public ::testing::Test {
 protected:
  StandInSecurity() {
    write_file(dir_ / "security",
               "#!/bin/sh\n"
               "here=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$*\" >> \"$here/argv.log\"\n"
               "case \"$1\" in\n"
               "  -i) cat >> \"$here/stdin.log\"; exit 0 ;;\n"
               "  find-generic-password)\n"
               "    if [ -f \"$here/stored\" ]; then cat \"$here/stored\"; printf '\\n'; exit 0; fi\n"
               "    echo 'security: SecKeychainSearchCopyNext: The specified item could not be found.' >&2\n"
               "    exit 44 ;;\n"
               "  delete-generic-password) exit 44 ;;\n"
               "esac\n"
               "exit 2\n");
    // Without the execute permission the PATH search would pass over the script.
    std::filesystem::permissions(dir_ / "security", std::filesystem::perms::owner_all);
  }

  TempDir dir_;
  // Uses dir_, so it must be declared after it. The former PATH stays behind the folder because
  // the script itself needs `dirname` and `cat`.
  ScopedEnv path_{"PATH", dir_.path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
  // Unset so that a key in the developer's own environment takes no part in the answers.
  ScopedEnv key_{"QUILLMARROW_OPENAI_API_KEY", std::nullopt};
};

TEST_F(StandInSecurity, TheKeychainLayerRunsTheRealToolWithTheSecretOnStandardInput) {
  MacKeychain keychain(system_process_runner());
  CredentialStore store(platform::Env{.keystore = &keychain});
  EXPECT_FALSE(store.status("openai").configured);
  EXPECT_EQ(store.set("openai", "sk-live \"quoted\" \\ value").source, "keychain");
  // The script's `-i` branch only logs its input and stores nothing, so the entry that the next
  // lookup finds is put there by hand.
  write_file(dir_ / "stored", "sk-live-stored-key");
  EXPECT_EQ(store.get("openai"), "sk-live-stored-key");
  EXPECT_FALSE(store.remove("openai").configured);

  EXPECT_EQ(read_file(dir_ / "stdin.log"),
            "add-generic-password -U -a \"openai\" -s \"com.quillmarrow.provider-credentials\" -w "
            "\"sk-live \\\"quoted\\\" \\\\ value\"\n");
  std::string argv = read_file(dir_ / "argv.log");
  // One line per store call: status, set, get, remove. The set appears as a bare `-i`, since its
  // command with the secret went through standard input, and neither set nor remove is followed by
  // another lookup.
  EXPECT_EQ(argv,
            "find-generic-password -a openai -s com.quillmarrow.provider-credentials -w\n"
            "-i\n"
            "find-generic-password -a openai -s com.quillmarrow.provider-credentials -w\n"
            "delete-generic-password -a openai -s com.quillmarrow.provider-credentials\n");
  EXPECT_EQ(argv.find("sk-live"), std::string::npos);
}

TEST(Keystores, TheLayerIsChosenByPlatformName) {
  RecordingProcessRunner runner;
  EXPECT_EQ(make_keystore("darwin", runner)->kind(), KeystoreKind::keychain);
  EXPECT_EQ(make_keystore("win32", runner)->kind(), KeystoreKind::credential_manager);
  EXPECT_EQ(make_keystore("linux", runner)->kind(), KeystoreKind::secret_service);
  EXPECT_EQ(make_keystore("freebsd", runner)->kind(), KeystoreKind::none);

  NoKeystore none;
  EXPECT_EQ(none.read("svc", "acct"), std::nullopt);
  EXPECT_THROW(none.write("svc", "acct", "secret"), KeystoreError);
  // Neither choosing a layer nor using the empty one may start a process.
  EXPECT_TRUE(runner.requests().empty());
}

#ifndef _WIN32
TEST(Keystores, TheWindowsBindingAnswersOnlyOnWindows) {
  WindowsCredentialManager manager("com.quillmarrow.provider-credentials");
  for (auto call : {std::function<void()>([&] { manager.read("openai"); }),
                    std::function<void()>([&] { manager.write("openai", "sk-12345678"); }),
                    std::function<void()>([&] { manager.remove("openai"); })}) {
    try {
      call();
      // Records the failure without leaving the test, so the remaining calls are still tried.
      ADD_FAILURE() << "answered off Windows";
    } catch (const WindowsCredentialError& e) {
      EXPECT_STREQ(e.what(), "The Windows Credential Manager is only available on Windows.");
    }
  }
  // Through the store such a failure reads as nothing stored.
  WindowsKeystore windows;
  CredentialStore store(platform::Env{.keystore = &windows});
  EXPECT_EQ(store.get("openai"), std::nullopt);
}
#endif

}  // namespace
}  // namespace marrowkit::platform
