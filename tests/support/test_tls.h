#pragma once
// A certificate authority made for one test run with the `openssl` command
// line, and the server certificates it issues (and a stranger's, which it
// did not), for the HTTPS stand-ins of outside services.
//
//   TestCertificateAuthority& ca = TestCertificateAuthority::shared();
//   HttpStub broker(ca.issue("brokers", {"api.alpaca.markets"}));
//   CurlHttpTransport client({.ca_file = ca.ca_file()});

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/http_stub.h"

namespace marrowkit::testing {

class TestCertificateAuthority {
 public:
  // Makes the authority's key and certificate in `folder`.
  explicit TestCertificateAuthority(std::filesystem::path folder);
  // One authority per test process, in a temporary folder removed at exit.
  static TestCertificateAuthority& shared();

  // The authority's certificate (PEM), to trust as a CA file.
  std::string ca_file() const;
  // A server certificate for the names (DNS names; 127.0.0.1 is added as an
  // address) signed by this authority. Made once per `label`.
  TlsFiles issue(const std::string& label, const std::vector<std::string>& names);
  // The same names certified by an authority of its own, which no client of
  // the test trusts.
  TlsFiles stranger(const std::string& label, const std::vector<std::string>& names);

 private:
  TlsFiles sign(const std::string& label, const std::vector<std::string>& names, const std::string& ca_prefix);
  std::filesystem::path folder_;
};

}  // namespace marrowkit::testing
