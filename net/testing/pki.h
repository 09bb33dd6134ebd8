// A test PKI made with OpenSSL for each test process: one CA, and server
// certificates it issues for the names a test asks for. Nothing here is
// trusted by the system, so a client only accepts these servers when it is
// given the CA's file.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace qm::nettest {

// A server's certificate and key, in PEM and in files.
struct ServerIdentity {
  std::string certPem;
  std::string keyPem;
  std::string certFile;
  std::string keyFile;
};

class TestPki {
 public:
  // The process's PKI, made on first use; its files go when the process
  // ends.
  static TestPki& instance();

  // The PEM file of the CA's certificate, for a client's trusted CA file.
  const std::string& caFile() const { return caFile_; }

  // A server certificate issued by the CA for `subjectAltNames`, written the
  // way OpenSSL's configuration does ("DNS:localhost", "IP:127.0.0.1",
  // "DNS:localhost,IP:127.0.0.1"). Made once for each distinct value.
  const ServerIdentity& server(const std::string& subjectAltNames);

  ~TestPki();

 private:
  TestPki();

  std::string dir_;
  std::string caFile_;
  std::string caCertPem_;
  std::string caKeyPem_;
  std::mutex mu_;
  std::map<std::string, ServerIdentity> servers_;  // guarded by mu_
};

}  // namespace qm::nettest
