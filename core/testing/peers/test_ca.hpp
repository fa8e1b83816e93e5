// The test run's certificate authority: a root made once per test process
// and one leaf certificate for 127.0.0.1, ::1 and localhost signed by it,
// written as 0600 PEM files in a private folder removed at exit. TLS peers
// serve the leaf; clients in tests trust the root file and nothing else.
#pragma once

#include <filesystem>
#include <string>

namespace kavio::testing::peers {

class TestCa {
 public:
  // The run's CA, made on first use; safe to call from several threads.
  static const TestCa& shared();
  // A fresh CA and leaf in `dir` (which must exist).
  explicit TestCa(const std::filesystem::path& dir);
  // As above, the leaf naming `alt_names` ("DNS:a.example.org,IP:127.0.0.1").
  TestCa(const std::filesystem::path& dir, const std::string& alt_names);

  const std::filesystem::path& ca_file() const { return ca_file_; }      // the root, PEM
  const std::filesystem::path& cert_file() const { return cert_file_; }  // the leaf, PEM
  const std::filesystem::path& key_file() const { return key_file_; }    // the leaf's key, PEM
  // The leaf followed by the root, for servers that want a chain file.
  const std::filesystem::path& chain_file() const { return chain_file_; }

 private:
  std::filesystem::path ca_file_, cert_file_, key_file_, chain_file_;
};

}  // namespace kavio::testing::peers
