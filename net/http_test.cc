#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>

#include "net/testing/http_server.h"
#include "net/testing/pki.h"

namespace qm {
namespace {

using nettest::TestHttpServer;
using nettest::TestPki;
using ::testing::HasSubstr;

HttpRequest post(const std::string& url, std::string body = "{}") {
  HttpRequest r;
  r.url = url;
  r.body = std::move(body);
  r.timeout = 10s;
  return r;
}

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  TestHttpServer server;
  server.answer(201, R"({"ok":true})");
  HttpClient client({"", "qm-test"});
  HttpRequest r = post(server.url() + "/v1/m/M/hello?x=1", R"({"deviceId":"d"})");
  r.headers = {{"X-Extra", "1"}};
  Result<HttpAnswer> a = client.send(r);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, R"({"ok":true})");
  EXPECT_EQ(a->header("content-length"), "11");
  std::vector<TestHttpServer::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/m/M/hello?x=1");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].body, R"({"deviceId":"d"})");
}

TEST(HttpClient, TlsPolicy) {
  TestHttpServer byName(/*tls=*/true, "DNS:localhost");
  TestHttpServer byAddress(/*tls=*/true, "IP:127.0.0.1");
  std::string ca = TestPki::instance().caFile();
  struct Case {
    std::string name;
    std::string url;
    std::string caFile;
    std::string wantError;  // empty: answered
  } cases[] = {
      {"trusted CA, name in the certificate", byName.url("localhost"), ca, ""},
      {"trusted CA, address in the certificate", byAddress.url("127.0.0.1"), ca, ""},
      {"address not in the certificate", byName.url("127.0.0.1"), ca, "certificate verify failed"},
      {"name not in the certificate", byAddress.url("localhost"), ca, "certificate verify failed"},
      {"system trust only", byName.url("localhost"), "", "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client({c.caFile, ""});
    Result<HttpAnswer> a = client.send(post(c.url + "/"));
    if (c.wantError.empty()) {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->status, 200);
    } else {
      ASSERT_FALSE(a);
      EXPECT_THAT(a.error().message(), HasSubstr(c.wantError));
    }
  }
  HttpClient missing({"/nonexistent/ca.pem", ""});
  EXPECT_FALSE(missing.loadTrust());
}

TEST(HttpClient, AnswerSizeLimit) {
  TestHttpServer server;
  HttpClient client;
  HttpRequest r = post(server.url() + "/");
  r.maxAnswer = 10;
  server.answer(200, std::string(10, 'x'));
  Result<HttpAnswer> a = client.send(r);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body.size(), 10u);
  server.answer(200, std::string(11, 'x'));
  a = client.send(r);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().message(), HasSubstr("larger than 10 bytes"));
}

TEST(HttpClient, TimeOutAndCancellation) {
  TestHttpServer server;
  server.silent(true);
  HttpClient client;
  HttpRequest r = post(server.url() + "/");
  r.timeout = 100ms;
  Result<HttpAnswer> a = client.send(r);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(errTimedOut)) << a.error().message();

  r.timeout = 10s;
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  a = client.send(r, stop.get_token());
  canceller.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(errCancelled)) << a.error().message();
}

TEST(HttpClient, SendsOnACallersExecutor) {
  TestHttpServer server;
  server.answer(204, "");
  HttpClient client;
  boost::asio::io_context io;
  std::optional<Result<HttpAnswer>> got;
  client.sendAsync(io.get_executor(), post(server.url() + "/hook"),
                   [&](Result<HttpAnswer> a) { got = std::move(a); });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!got && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ((*got)->status, 204);
}

}  // namespace
}  // namespace qm
