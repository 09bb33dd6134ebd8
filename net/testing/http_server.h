// An HTTP server on loopback for tests, plain or over TLS with a
// certificate of the test PKI: it answers every request with the status and
// body set for it and records what it was sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qm::nettest {

class TestHttpServer {
 public:
  // What the server saw of one request.
  struct Seen {
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
  };

  // `tls`: serve https with a certificate for `subjectAltNames`.
  explicit TestHttpServer(bool tls = false, const std::string& subjectAltNames = "IP:127.0.0.1");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>", or https:// and `host` when given.
  std::string url(const std::string& host = "127.0.0.1") const;

  // The answer to every later request (200 with an empty body until set).
  void answer(int status, std::string body);
  // When true, requests are read and recorded but never answered.
  void silent(bool on);

  std::vector<Seen> seen() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::nettest
