/*
 * Runs RelayClient over real HTTP against a server on the local machine and checks both
 * directions: what goes out on the wire, and what comes back as a value or a ClientError. A test
 * sets the server's answer before it calls the client, since the server replies with whatever was
 * set last. The two large tests walk tables whose rows hold the call as a function, so the call
 * runs only after its answer is in place. The remaining tests cover decoding, a port without a
 * listener, and the conversion between ClientError and Error.
 */
#include "AppCore/relay_client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "core/signing.h"
#include "net/testing/http_server.h"

namespace qm::phone {
namespace {

// A relay stand-in on 127.0.0.1: answers every request with the status and
// body set for it and remembers what it was sent.
using FakeRelay = nettest::TestHttpServer;

constexpr std::string_view kMachine = "M1";
const char* const kCommandOK = R"({"ok":true,"locked":false,"message":"Unlocked."})";
// The machineId here and in kPairOK has to equal kMachine, or hello and pair would end in
// wrongMachine instead of success.
const char* const kHelloOK = R"({"machineId":"M1","machineName":"Desk","nonce":"n1"})";
const char* const kPairOK = R"({"machineId":"M1","machineName":"Desk"})";

Bytes b(std::string_view s) { return toBytes(s); }

// Approve and deny are expected to send the approval's own nonce, an1, and its id, a1. The
// different n1 used for the other commands would show up a mix-up of the two.
Approval theApproval() { return Approval{"a1", "sudo", "apt upgrade", "an1", 50}; }

// ADD_FAILURE marks the test as failed but lets it run on, so a value still has to be returned.
// Status 0 is wanted by no row or test here, so the comparison that follows fails as well.
ClientError errorOf(const Error& e) {
  std::optional<ClientError> c = ClientError::from(e);
  if (!c) ADD_FAILURE() << "not a client error: " << e.message();
  return c.value_or(ClientError::server(0, ""));
}

TEST(RelayClientTest, PostsEachOperationsBodyToItsEndpointWithItsTimeout) {
  FakeRelay relay;
  std::vector<double> timeouts;
  // The time-out is not part of the HTTP request, so the server can't report it. This transport
  // notes it on the way through and then does the real post.
  RelayClient client(relay.url() + "/base/", std::string(kMachine), [&](const Outgoing& o) {
    timeouts.push_back(o.timeout);
    return postHTTP(o);
  });
  // The invite's relay lacks the /base/ path that the client was given. The pair rows still expect
  // /base in the target, so pairing has to go to the client's own relay.
  PairingInvite invite{2, "M1", "Desk", "linux", relay.url(), "tok", false};

  struct Case {
    const char* name;
    const char* answer;
    // Deferred so that the loop can set the answer and clear the recorded time-outs first.
    std::function<Status()> call;
    std::string endpoint;
    std::string body;
    double timeout;
  };
  std::string pk = base64Encode(b("pub"));
  // The proof covers the base64 text of the public key, not its raw bytes. The rows without a
  // password key and with an empty one share this proof; their bodies differ, because only the
  // second has a passwordKey member.
  std::string proofV1 = base64Encode(pairingProof("tok", "M1", "d1", "Phone", pk, ""));
  std::string proofV2 =
      base64Encode(pairingProof("tok", "M1", "d1", "Phone", pk, base64Encode(b("pw"))));
  // The operations return Results of different types; reducing them to a Status lets one table
  // hold them all.
  auto status = [](const auto& r) { return r ? ok() : Status(r.error()); };
  Case cases[] = {
      {"pair", kPairOK,
       [&] { return status(client.pair(invite, "d1", "Phone", b("pub"), std::nullopt)); }, "pair",
       R"({"deviceId":"d1","deviceName":"Phone","publicKey":")" + pk + R"(","proof":")" + proofV1 +
           R"("})",
       10},
      {"pair with key", kPairOK,
       [&] { return status(client.pair(invite, "d1", "Phone", b("pub"), b("pw"))); }, "pair",
       R"({"deviceId":"d1","deviceName":"Phone","publicKey":")" + pk + R"(","proof":")" + proofV2 +
           R"(","passwordKey":")" + base64Encode(b("pw")) + R"("})",
       10},
      {"pair with empty key", kPairOK,
       [&] { return status(client.pair(invite, "d1", "Phone", b("pub"), Bytes{})); }, "pair",
       R"({"deviceId":"d1","deviceName":"Phone","publicKey":")" + pk + R"(","proof":")" + proofV1 +
           R"(","passwordKey":""})",
       10},
      {"hello", kHelloOK, [&] { return status(client.hello("d1", "ab", std::nullopt)); }, "hello",
       R"({"deviceId":"d1","pushToken":"ab"})", 10},
      {"command", kCommandOK,
       [&] {
         return status(client.command("unlock", "n1", b("sig"), "d1", std::nullopt, std::nullopt));
       },
       "command",
       R"({"deviceId":"d1","action":"unlock","nonce":"n1","signature":")" + base64Encode(b("sig")) +
           R"("})",
       30},
      {"command v2", kCommandOK,
       [&] {
         // The password key is passed here as finished text and expected unchanged, whereas pair
         // takes raw bytes and is expected to encode them.
         return status(client.command("unlock", "n1", b("sig"), "d1", "PK", WrappedKey{"k", "b"}));
       },
       "command",
       R"({"deviceId":"d1","action":"unlock","nonce":"n1","signature":")" + base64Encode(b("sig")) +
           R"(","passwordKey":"PK","wrappedKey":{"key":"k","box":"b"}})",
       30},
      {"setWait", kCommandOK, [&] { return status(client.setWait(300, "n1", b("sig"), "d1")); },
       "command",
       R"({"deviceId":"d1","action":"setWait","nonce":"n1","signature":")" +
           base64Encode(b("sig")) + R"(","wait":300})",
       10},
      {"approve", kCommandOK, [&] { return status(client.approve(theApproval(), b("sig"), "d1")); },
       "command",
       R"({"deviceId":"d1","action":"approve","nonce":"an1","signature":")" +
           base64Encode(b("sig")) + R"(","approvalId":"a1"})",
       30},
      {"deny", kCommandOK, [&] { return status(client.deny(theApproval(), "d1")); }, "command",
       R"({"deviceId":"d1","action":"deny","nonce":"an1","signature":"","approvalId":"a1"})", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.answer(200, c.answer);
    timeouts.clear();
    // The server's list grows from row to row. In the third row before is 2, and exactly 3
    // requests must be there afterwards, so a repeated or missing post fails.
    size_t before = relay.seen().size();
    Status s = c.call();
    ASSERT_TRUE(s) << s.error().message();
    std::vector<FakeRelay::Seen> seen = relay.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");
    // The client was built with a trailing slash after /base, and the target must still have a
    // single slash before v1.
    EXPECT_EQ(seen.back().target, "/base/v1/m/M1/" + c.endpoint);
    EXPECT_EQ(seen.back().contentType, "application/json");
    // Comparing parsed values ignores the order of members and white space, but not their
    // presence: a cardId sent as null in the hello row would fail, because the expected body has
    // no such member.
    EXPECT_EQ(boost::json::parse(seen.back().body), boost::json::parse(c.body));
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0], c.timeout);
  }
}

TEST(RelayClientTest, DecodesAnswers) {
  FakeRelay relay;
  RelayClient client(relay.url(), std::string(kMachine));
  // The members are out of their usual order, one is unknown and an optional one is null. All of
  // this must be accepted, with the null read as absent.
  relay.answer(200,
               R"({"nonce":"n1","machineName":"Desk","machineId":"M1","extra":1,"locked":true,)"
               R"("approvals":[{"id":"a1","title":"t","detail":"d","nonce":"an","expiresIn":9}],)"
               R"("sealedPassword":null})");
  Result<HelloResponse> h = client.hello("d1", std::nullopt, std::nullopt);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->nonce, "n1");
  EXPECT_EQ(h->locked, std::optional<bool>(true));
  // Stops the test on a wrong count, since the next line indexes the list.
  ASSERT_EQ(h->approvals.size(), 1u);
  EXPECT_EQ(h->approvals[0].expiresIn, 9);
  EXPECT_FALSE(h->sealedPassword.has_value());

  // A refusal by the computer is an answer, not an error.
  relay.answer(200, R"({"ok":false,"locked":true,"message":"No."})");
  Result<CommandResponse> c = client.deny(theApproval(), "d1");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ok);
  EXPECT_EQ(c->message, "No.");
}

TEST(RelayClientTest, ErrorCases) {
  FakeRelay relay;
  RelayClient client(relay.url(), std::string(kMachine));
  PairingInvite invite{2, "M1", "Desk", "linux", relay.url(), "tok", false};
  auto hello = [&] { return client.hello("d1", std::nullopt, std::nullopt); };
  auto command = [&] { return client.setWait(5, "n", b("s"), "d1"); };
  auto pair = [&] { return client.pair(invite, "d1", "P", b("k"), std::nullopt); };
  // An unexpected success is recorded as a failure and replaced by status 0, because r.error() may
  // be read only when the result holds an error.
  auto errorOfResult = [](const auto& r) {
    EXPECT_FALSE(r);
    return r ? ClientError::server(0, "") : errorOf(r.error());
  };
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::function<ClientError()> call;
    ClientError want;
  };
  // Rows with a status other than 200 want a server error: its message is the JSON error member if
  // there is one, otherwise a sentence built from the status, such as 502. Rows with status 200
  // want wrongMachine or invalidResponse. A null machineName is refused although a null
  // sealedPassword is accepted above, as the name is required.
  Case cases[] = {
      {"403 error response", 403, R"({"error":"The computer rejected this iPhone's signature."})",
       [&] { return errorOfResult(command()); },
       ClientError::server(403, "The computer rejected this iPhone's signature.")},
      {"502 html", 502, "<html>Bad Gateway</html>", [&] { return errorOfResult(hello()); },
       ClientError::server(502, "The relay answered with HTTP 502.")},
      {"404 empty", 404, "", [&] { return errorOfResult(pair()); },
       ClientError::server(404, "The relay answered with HTTP 404.")},
      {"hello from another computer", 200, R"({"machineId":"M2","machineName":"X","nonce":"n"})",
       [&] { return errorOfResult(hello()); }, ClientError::wrongMachine()},
      {"pair from another computer", 200, R"({"machineId":"M2","machineName":"X"})",
       [&] { return errorOfResult(pair()); }, ClientError::wrongMachine()},
      {"hello without nonce", 200, R"({"machineId":"M1","machineName":"X"})",
       [&] { return errorOfResult(hello()); }, ClientError::invalidResponse()},
      {"hello with null name", 200, R"({"machineId":"M1","machineName":null,"nonce":"n"})",
       [&] { return errorOfResult(hello()); }, ClientError::invalidResponse()},
      {"approval without expiresIn", 200,
       R"({"machineId":"M1","machineName":"X","nonce":"n","approvals":[{"id":"a","title":"t","detail":"d","nonce":"x"}]})",
       [&] { return errorOfResult(hello()); }, ClientError::invalidResponse()},
      {"sealed password half missing", 200,
       R"({"machineId":"M1","machineName":"X","nonce":"n","sealedPassword":{"sealKey":"a"}})",
       [&] { return errorOfResult(hello()); }, ClientError::invalidResponse()},
      {"command without locked", 200, R"({"ok":true,"message":"m"})",
       [&] { return errorOfResult(command()); }, ClientError::invalidResponse()},
      {"command with text ok", 200, R"({"ok":"yes","locked":false,"message":"m"})",
       [&] { return errorOfResult(command()); }, ClientError::invalidResponse()},
      {"not json", 200, "ok", [&] { return errorOfResult(command()); },
       ClientError::invalidResponse()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.answer(c.status, c.body);
    ClientError got = c.call();
    EXPECT_EQ(got, c.want) << got.message;
    // Equality looks at the message only for kServer, so the texts of wrongMachine and
    // invalidResponse need this second check.
    EXPECT_EQ(got.message, c.want.message);
  }
}

TEST(RelayClientTest, NothingListeningIsUnreachable) {
  int port;
  {
    // The server lives only for this block. Its port is read while it runs and used after its
    // destructor, so the connection should find no listener.
    FakeRelay gone;
    port = gone.port();
  }
  RelayClient client("http://127.0.0.1:" + std::to_string(port), std::string(kMachine));
  Result<HelloResponse> r = client.hello("d1", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  ClientError e = errorOf(r.error());
  EXPECT_EQ(e, ClientError::unreachable());
  EXPECT_EQ(r.error().message(),
            "Can't reach the Quillmoor relay. Check your internet connection.");
}

TEST(RelayClientTest, ErrorsRoundTripAndCompare) {
  // from() returns an optional, and an empty one is unequal to any ClientError, so a failed
  // conversion fails the check without being dereferenced.
  EXPECT_EQ(ClientError::from(ClientError::server(403, "x").toError()),
            ClientError::server(403, "x"));
  EXPECT_NE(ClientError::server(403, "x"), ClientError::server(404, "x"));
  EXPECT_NE(ClientError::server(403, "x"), ClientError::server(403, "y"));
  EXPECT_EQ(ClientError::from(ClientError::wrongMachine().toError()), ClientError::wrongMachine());
  EXPECT_EQ(ClientError::wrongMachine().message,
            "A different computer answered. Pair this iPhone again.");
  EXPECT_EQ(ClientError::invalidResponse().message, "Your computer sent an unexpected response.");
  // An Error of another type must give nullopt instead of being forced into one of the four cases.
  EXPECT_FALSE(ClientError::from(Error::make("other")).has_value());
}

}  // namespace
}  // namespace qm::phone
