/*
 * Makes short-lived certificates for HTTPS test servers by running openssl through the shell. An
 * authority is a pair of files in one folder, named by a prefix, and signing finds the pair by
 * that prefix, so it must exist first: the constructor makes "ca", and the stranger's is made on
 * first use. The files themselves are the record of what has been issued.
 */
#include "tests/support/test_tls.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace marrowkit::testing {

namespace {

void run(const std::string& command) {
  // openssl's output is discarded, so the exception carries the command for running it again by
  // hand.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("openssl failed: " + command);
}

// Single quotes keep spaces and dollar signs literal in the shell; the path itself must not
// contain a single quote.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// CA:TRUE and keyCertSign are what allow this certificate to sign others, and -nodes leaves the
// key unencrypted so that no command stops for a passphrase.
void make_authority(const std::filesystem::path& folder, const std::string& prefix) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + prefix +
      " test authority' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout " + quoted(folder / (prefix + ".key")) + " -out " + quoted(folder / (prefix + ".pem")));
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  make_authority(folder_, "ca");
}

TestCertificateAuthority& TestCertificateAuthority::shared() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmarrow-test-ca-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder for the test authority");
    return std::filesystem::path(pattern);
  }();
  static TestCertificateAuthority authority(folder);
  // Statics are destroyed in reverse order, so cleanup, built last, runs first, while the folder
  // path it reads still exists.
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup;
  return authority;
}

std::string TestCertificateAuthority::ca_file() const { return (folder_ / "ca.pem").string(); }

TlsFiles TestCertificateAuthority::sign(const std::string& label, const std::vector<std::string>& names,
                                        const std::string& ca_prefix) {
  const auto key = folder_ / (label + ".key");
  const auto certificate = folder_ / (label + ".pem");
  // The certificate is written last, so finding it means the key is there too. Names and authority
  // count only on a label's first use; later calls get the same files whatever they pass. A label
  // therefore stands for one set of names under one authority, and cannot be "ca" or "stranger",
  // whose files share the folder.
  if (!std::filesystem::exists(certificate)) {
    const auto request = folder_ / (label + ".csr");
    const auto extensions = folder_ / (label + ".ext");
    std::string alt = "subjectAltName=IP:127.0.0.1";
    for (const auto& name : names) alt += ",DNS:" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(extensions) << alt << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + label + "' -keyout " +
        quoted(key) + " -out " + quoted(request));
    run("openssl x509 -req -days 2 -in " + quoted(request) + " -CA " + quoted(folder_ / (ca_prefix + ".pem")) +
        " -CAkey " + quoted(folder_ / (ca_prefix + ".key")) + " -CAcreateserial -extfile " + quoted(extensions) +
        " -out " + quoted(certificate));
  }
  return TlsFiles{certificate.string(), key.string()};
}

TlsFiles TestCertificateAuthority::issue(const std::string& label, const std::vector<std::string>& names) {
  return sign(label, names, "ca");
}

TlsFiles TestCertificateAuthority::stranger(const std::string& label, const std::vector<std::string>& names) {
  // ca_file() names only "ca.pem", so a client trusting that file alone rejects what this second
  // authority signs.
  if (!std::filesystem::exists(folder_ / "stranger.pem")) make_authority(folder_, "stranger");
  return sign(label, names, "stranger");
}

}  // namespace marrowkit::testing
