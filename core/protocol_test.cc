/*
 * Pins down the JSON forms, invite links and lookups of the protocol records. Expected texts are
 * written out by hand and compared byte for byte, then every sample record goes through toJSON and
 * fromJSON and back. Further tests feed hand-written JSON to the readers to fix what they accept
 * as empty and what they refuse, and which field the error names. The rest cover invite links,
 * card comparison, the approvers file and approver lookup. The sample builders share fixed values
 * with the expected texts, so a change to one needs a change to the other.
 */
#include "core/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "core/signing.h"

// Records here are built with designated initializers that leave the other
// fields at their empty values on purpose; GCC 12 warns about that in C++
// (later releases do not).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qm {
namespace {

using ::testing::HasSubstr;

// 2026-01-02T03:04:05.5+01:00
Time sampleTime() { return Time::fromUnix(1767319445, 500'000'000, 3600); }

// The values reappear literally in the hello response and control request texts below, so both
// places must change together.
Approval sampleApproval() {
  return {.id = "AAECAwQFBgcICQoL",
          .title = "sudo apt upgrade",
          .detail = "alice on tty2",
          .nonce = "n0nce",
          .expiresIn = 300};
}

// Sets the fields whose keys can be left out, apart from two: lockError stays empty and
// approvalWait stays 0, so neither key appears in the "status with a phone" text. pairing is false
// too, yet it is written, because it has no omission rule.
statusInfo sampleStatus() {
  statusInfo s;
  s.machineName = "desk";
  s.machineId = "M1";
  s.relay = "https://relay.example";
  s.relayStatus = "connected";
  s.screen = "logind";
  s.locked = false;
  s.lockError = "";
  s.passwordNeeded = true;
  s.passwordSaved = true;
  s.passwordInKeyring = true;
  s.pairing = false;
  // Both sealed flags are true because false would drop their keys from the text. The second time
  // has no offset, so it is written in UTC: 1767400000 is 2026-01-03T00:26:40Z.
  s.devices = {{.id = "D1",
                .name = "Phone",
                .key = "ABCD-EF01-2345",
                .pairedAt = sampleTime(),
                .lastUsedAt = Time::fromUnix(1767400000),
                .passwordSealed = true,
                .openedSealed = true}};
  return s;
}

// Holds one approver of each kind. The first has only a hash, a key and a pairing time; the second
// has only a plain id, with an empty key and no time. The text therefore shows idHash and id each
// left out once, pairedAt left out when absent, and publicKey written as "" when empty.
Approvers sampleApprovers() {
  return {.machineId = "M1",
          .machineName = "desk",
          .devices = {{.id = "",
                       .idHash = std::string(64, 'a'),
                       .name = "Phone",
                       .publicKey = {4, 1, 2, 3},
                       .pairedAt = Time::fromUnix(1767225600)},
                      {.id = "D2", .idHash = "", .name = "Pad", .publicKey = {}, .pairedAt = {}}}};
}

// Exact texts: key order, left-out empty keys, and the keys that are always
// written even when empty.
TEST(ProtocolTest, WritesExactJSON) {
  // The record is built and written inside the loop rather than in the table, so a failure there
  // is reported under the case's name.
  struct Case {
    const char* name;
    std::function<std::string()> write;
    std::string want;
  };
  const Case cases[] = {
      {"pair request without password key",
       [] {
         // Positional values follow the declaration order of the struct. All five fields are
         // strings, so swapping two of them in the struct would still compile and would put values
         // under the wrong keys; the exact text catches that.
         return PairRequest{"D1", "Phone", "cGs=", "cHI=", ""}.toJSON();
       },
       R"({"deviceId":"D1","deviceName":"Phone","publicKey":"cGs=","proof":"cHI="})"},
      {"pair request with password key",
       [] {
         return PairRequest{"D1", "Phone", "cGs=", "cHI=", "a2V5"}.toJSON();
       },
       R"({"deviceId":"D1","deviceName":"Phone","publicKey":"cGs=","proof":"cHI=","passwordKey":"a2V5"})"},
      {"hello keeps the push token when it is absent",
       [] {
         return HelloRequest{"D1", std::nullopt, std::nullopt}.toJSON();
       },
       R"({"deviceId":"D1"})"},
      {"hello clears the push token with an empty one",
       [] {
         // An empty push token is still a present one, so the key is written with "". With
         // std::nullopt, as in the case before, the key disappears and the receiver would keep the
         // token it has.
         return HelloRequest{"D1", "", std::string(64, 'f')}.toJSON();
       },
       R"({"deviceId":"D1","pushToken":"","cardId":")" + std::string(64, 'f') + R"("})"},
      {"hello response with unknown lock state",
       [] {
         return HelloResponse{.machineId = "M1", .machineName = "desk", .nonce = "N"}.toJSON();
       },
       R"({"machineId":"M1","machineName":"desk","nonce":"N"})"},
      {"hello response with everything",
       [] {
         // locked is false and still written, because the optional holds a value. wantsPasswordKey
         // has no such third state: its false is simply left out, so it must be true here to show
         // up.
         return HelloResponse{.machineId = "M1",
                              .machineName = "desk",
                              .nonce = "N",
                              .locked = false,
                              .approvals = {sampleApproval()},
                              .wantsPasswordKey = true,
                              .sealedPassword = SealedPasswordChallenge{"c2s=", "c2Vz"},
                              .approvalWait = 60}
             .toJSON();
       },
       R"({"machineId":"M1","machineName":"desk","nonce":"N","locked":false,)"
       R"("approvals":[{"id":"AAECAwQFBgcICQoL","title":"sudo apt upgrade","detail":"alice on tty2",)"
       R"("nonce":"n0nce","expiresIn":300}],"wantsPasswordKey":true,)"
       R"("sealedPassword":{"sealKey":"c2s=","sessionKey":"c2Vz"},"approvalWait":60})"},
      {"command request, unsigned deny",
       [] {
         // The empty nonce and signature stay in the text as "", while the empty passwordKey, the
         // absent wrappedKey and the zero wait vanish.
         return CommandRequest{.deviceId = "D1", .action = "deny", .approvalId = "A1"}.toJSON();
       },
       R"({"deviceId":"D1","action":"deny","nonce":"","signature":"","approvalId":"A1"})"},
      {"command request with keys and wait",
       [] {
         return CommandRequest{.deviceId = "D1",
                               .action = "unlock",
                               .nonce = "N",
                               .signature = "c2ln",
                               .passwordKey = "cGs=",
                               .wrappedKey = WrappedKey{"aw==", "Ym94"},
                               .wait = 900}
             .toJSON();
       },
       R"({"deviceId":"D1","action":"unlock","nonce":"N","signature":"c2ln","passwordKey":"cGs=",)"
       R"("wrappedKey":{"key":"aw==","box":"Ym94"},"wait":900})"},
      {"command response writes false booleans", [] { return CommandResponse{}.toJSON(); },
       R"({"ok":false,"locked":false,"message":""})"},
      {"error response", [] { return ErrorResponse{"Bad request."}.toJSON(); },
       R"({"error":"Bad request."})"},
      {"relay response",
       [] {
         // The body travels as text, not as nested JSON, so its quotes come out escaped.
         return RelayResponse{"r1", 403, R"({"error":"x"})"}.toJSON();
       },
       R"({"id":"r1","status":403,"body":"{\"error\":\"x\"}"})"},
      {"relay notification without expiry",
       [] {
         return RelayNotification{{"desk", {"t1", "t2"}, 0}}.toJSON();
       },
       R"({"notify":{"machineName":"desk","pushTokens":["t1","t2"]}})"},
      {"relay notification with expiry",
       [] {
         return RelayNotification{{"desk", {"t1"}, 30}}.toJSON();
       },
       R"({"notify":{"machineName":"desk","pushTokens":["t1"],"expiresIn":30}})"},
      {"empty card still lists its approvals", [] { return Card{}.toJSON(); },
       R"({"approvals":[],"cards":[]})"},
      {"card keys in alphabetical order",
       [] {
         // The braces open, from the outside in, the relay card, the card, its approvals list and
         // one waiting entry. That entry starts with detail and the seconds left, unlike Approval,
         // which starts with id and title.
         return RelayCard{{{{"alice on tty2", 42, "A1", "sudo ls"}}, {"c1", "c2"}, true}}.toJSON();
       },
       R"({"card":{"approvals":[{"detail":"alice on tty2","expiresIn":42,"id":"A1","title":"sudo ls"}],)"
       R"("cards":["c1","c2"],"locked":true}})"},
      {"invite",
       [] {
         // v is not set here; the 2 in the text comes from the member's initializer.
         return PairingInvite{.machineId = "M1",
                              .machineName = "desk",
                              .platform = "linux",
                              .relay = "https://r",
                              .token = "tok",
                              .wantsPasswordKey = true}
             .toJSON();
       },
       R"({"v":2,"machineId":"M1","machineName":"desk","platform":"linux","relay":"https://r",)"
       R"("token":"tok","wantsPasswordKey":true})"},
      {"control request", [] { return ControlRequest{.command = "status"}.toJSON(); },
       R"({"command":"status"})"},
      {"control request with approval",
       [] {
         return ControlRequest{.command = "approval", .argument = "x", .approval = sampleApproval()}
             .toJSON();
       },
       R"({"command":"approval","argument":"x","approval":{"id":"AAECAwQFBgcICQoL",)"
       R"("title":"sudo apt upgrade","detail":"alice on tty2","nonce":"n0nce","expiresIn":300}})"},
      {"control response carries the zero expiry", [] { return ControlResponse{}.toJSON(); },
       R"({"expires":"0001-01-01T00:00:00Z"})"},
      {"status with no phones writes null devices",
       [] {
         // An empty device list is written as null, whereas an empty card writes its approvals as
         // []. The two empty forms differ on purpose in the expected texts, so a shared list
         // writer has to keep both.
         ControlResponse r;
         r.status = statusInfo{.machineName = "desk",
                               .machineId = "M1",
                               .relay = "https://r",
                               .relayStatus = "connecting",
                               .screen = "logind"};
         return r.toJSON();
       },
       R"({"expires":"0001-01-01T00:00:00Z","status":{"machineName":"desk","machineId":"M1",)"
       R"("relay":"https://r","relayStatus":"connecting","screen":"logind","passwordNeeded":false,)"
       R"("passwordSaved":false,"pairing":false,"devices":null}})"},
      {"status with a phone",
       [] {
         // sampleTime is 02:04:05.5 in UTC. Its offset of 3600 seconds moves the clock text to
         // 03:04:05 with +01:00, and the 500,000,000 nanoseconds are written as .5 without
         // trailing zeros.
         ControlResponse r{.message = "ok",
                           .invite = "quillmoor://pair?d=e30",
                           .expires = sampleTime(),
                           .status = sampleStatus()};
         return r.toJSON();
       },
       R"({"message":"ok","invite":"quillmoor://pair?d=e30","expires":"2026-01-02T03:04:05.5+01:00",)"
       R"("status":{"machineName":"desk","machineId":"M1","relay":"https://relay.example",)"
       R"("relayStatus":"connected","screen":"logind","locked":false,"passwordNeeded":true,)"
       R"("passwordSaved":true,"passwordInKeyring":true,"pairing":false,"devices":[{"id":"D1",)"
       R"("name":"Phone","key":"ABCD-EF01-2345","pairedAt":"2026-01-02T03:04:05.5+01:00",)"
       R"("lastUsedAt":"2026-01-03T00:26:40Z","passwordSealed":true,"openedSealed":true}]}})"},
      {"approvers",
       [] { return ControlResponse{.error = "e", .approvers = sampleApprovers()}.toJSON(); },
       R"({"error":"e","expires":"0001-01-01T00:00:00Z","approvers":{"machineId":"M1",)"
       R"("machineName":"desk","devices":[{"idHash":")" +
           std::string(64, 'a') +
           R"(","name":"Phone","publicKey":"BAECAw==","pairedAt":"2026-01-01T00:00:00Z"},)"
           R"({"id":"D2","name":"Pad","publicKey":""}]}})"},
      {"empty checker message", [] { return CheckerMessage{}.toJSON(); }, "{}"},
      {"checker verdict false is written",
       [] { return CheckerMessage{.accepted = false}.toJSON(); }, R"({"accepted":false})"},
      {"checker message with everything",
       [] { return CheckerMessage{true, "approve", "D1", "c2ln", true, "late", 60}.toJSON(); },
       R"({"waiting":true,"decision":"approve","deviceId":"D1","signature":"c2ln","accepted":true,)"
       R"("error":"late","expiresIn":60})"},
  };
  // EXPECT_EQ does not end the test, so one wrong text does not hide the results of the later
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.want);
  }
}

// Works for any record with toJSON, a static fromJSON and operator==. It has to return void
// because ASSERT_TRUE leaves the function with a plain return; that return ends only this helper,
// so the caller goes on with its next record.
template <typename T>
void expectRoundTrip(const T& record) {
  std::string text = record.toJSON();
  SCOPED_TRACE(text);
  auto back = T::fromJSON(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, record);
  // Writing the parsed record again compares whatever shows in the text, such as a time's offset,
  // independently of how operator== treats it.
  EXPECT_EQ(back->toJSON(), text);
}

TEST(ProtocolTest, RoundTripsEveryRecord) {
  expectRoundTrip(PairRequest{"D1", "Phone", "cGs=", "cHI=", "a2V5"});
  expectRoundTrip(PairResponse{"M1", "desk"});
  // This record and the next each have one optional key present and the other absent, so a reader
  // that mixed the two up or turned absent into empty would fail.
  expectRoundTrip(HelloRequest{"D1", "", std::nullopt});
  expectRoundTrip(HelloRequest{"D1", std::nullopt, "c"});
  expectRoundTrip(sampleApproval());
  // Fills all fields by position and lists the same approval twice, since a list must keep
  // duplicates and their number.
  expectRoundTrip(HelloResponse{"M1",
                                "desk",
                                "N",
                                true,
                                {sampleApproval(), sampleApproval()},
                                true,
                                SealedPasswordChallenge{"a", "b"},
                                86400});
  // A known "not locked" must come back as a present false and not as the unknown state.
  expectRoundTrip(HelloResponse{.locked = false});
  expectRoundTrip(
      CommandRequest{"D1", "setWait", "N", "c2ln", "A", "pk", WrappedKey{"k", "b"}, 30});
  expectRoundTrip(CommandResponse{true, true, "Unlocked."});
  expectRoundTrip(ErrorResponse{"Bad request."});
  expectRoundTrip(RelayRequest{"r1", "/v1/hello", R"({"deviceId":"D1"})"});
  expectRoundTrip(RelayResponse{"r1", 200, "{}"});
  expectRoundTrip(RelayNotification{{"desk", {"t1", "t2"}, 30}});
  expectRoundTrip(RelayCard{{{{"d", 1, "i", "t"}, {"d2", 2, "i2", "t2"}}, {"c1"}, false}});
  expectRoundTrip(RelayCard{});
  expectRoundTrip(PairingInvite{.machineId = "M1", .token = "t", .wantsPasswordKey = true});
  expectRoundTrip(ControlRequest{"approval", "arg", sampleApproval()});
  // Nests the status and the approvers in one record, so optional records, lists of records, times
  // and bytes are all read at depth.
  expectRoundTrip(ControlResponse{"e", "m", "i", sampleTime(), sampleStatus(), sampleApprovers()});
  // The default status writes its devices as null, which has to read back as an empty list for the
  // records to be equal.
  expectRoundTrip(ControlResponse{.status = statusInfo{}});
  expectRoundTrip(CheckerMessage{true, "deny", "D1", "s", false, "e", 5});
  expectRoundTrip(CheckerMessage{});
}

// Times come back as the same instant in the same offset, fraction included.
TEST(ProtocolTest, RoundTripKeepsTimeOffsets) {
  // A reader that turned times into UTC would give 02:04:05.5Z, the same instant under another
  // offset. The check below uses identical() so that this counts as a failure.
  auto back = ControlResponse::fromJSON(ControlResponse{.expires = sampleTime()}.toJSON());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->expires.identical(sampleTime()));
}

TEST(ProtocolTest, ReadsMissingNullAndUnknownKeysAsEmpty) {
  // machineId comes last although it is declared first, and the unknown key holds a nested object
  // and list that must be skipped whole. The three null keys must leave the same values as if they
  // were missing.
  auto hello = HelloResponse::fromJSON(
      R"({"extra":{"x":[1,2]},"nonce":"N","locked":null,"approvals":null,"sealedPassword":null,)"
      R"("machineId":"M1"})");
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(*hello, (HelloResponse{.machineId = "M1", .nonce = "N"}));

  auto status = statusInfo::fromJSON(R"({"devices":null})");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->devices.empty());

  // A missing nested record that is always present reads as the empty one.
  auto note = RelayNotification::fromJSON("{}");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, RelayNotification{});

  // An invite without a version is not taken for the current version.
  auto invite = PairingInvite::fromJSON(R"({"machineId":"M1"})");
  ASSERT_TRUE(invite);
  // A newly built invite starts with v at 2, but a missing key reads as 0. The reader must
  // therefore overwrite the member's initial value instead of leaving it in place.
  EXPECT_EQ(invite->v, 0);
}

// Absent and present-but-empty are different values for optional keys.
TEST(ProtocolTest, ReadsOptionalKeysAsAbsentOrPresent) {
  struct Case {
    const char* text;
    std::optional<std::string> pushToken;
  };
  // A missing key and null both give std::nullopt, while "" gives a present empty string. For a
  // hello that is the difference between keeping a push token and clearing it.
  const Case cases[] = {
      {R"({"deviceId":"D1"})", std::nullopt},
      {R"({"deviceId":"D1","pushToken":null})", std::nullopt},
      {R"({"deviceId":"D1","pushToken":""})", ""},
      {R"({"deviceId":"D1","pushToken":"ab"})", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = HelloRequest::fromJSON(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->pushToken, c.pushToken);
  }

  auto msg = CheckerMessage::fromJSON(R"({"accepted":false})");
  ASSERT_TRUE(msg);
  // Comparing with an optional that holds false checks presence and value together. Using the
  // optional as a condition would only tell whether it holds something.
  EXPECT_EQ(msg->accepted, std::optional<bool>(false));
}

// A value of the wrong JSON type is an error naming the field, for every
// kind of field and at any depth.
TEST(ProtocolTest, RefusesWrongTypes) {
  // Each fromJSON returns its own Result type, so the table stores them behind one signature that
  // returns a plain Status.
  struct Case {
    const char* name;
    std::function<Status(std::string_view)> parse;
    const char* text;
    const char* wantInError;
  };
  // Takes a fromJSON function and returns a lambda that keeps a copy of the function pointer,
  // throws away a parsed value and passes on only the error.
  auto parse = [](auto fromJSON) {
    return [fromJSON](std::string_view text) -> Status {
      auto r = fromJSON(text);
      if (!r) return r.error();
      return ok();
    };
  };
  const auto pair = parse(PairRequest::fromJSON);
  const auto hello = parse(HelloRequest::fromJSON);
  const auto helloResp = parse(HelloResponse::fromJSON);
  const auto approval = parse(Approval::fromJSON);
  const auto command = parse(CommandRequest::fromJSON);
  const auto notify = parse(RelayNotification::fromJSON);
  const auto card = parse(Card::fromJSON);
  const auto control = parse(ControlResponse::fromJSON);
  const auto approvers = parse(Approvers::fromJSON);
  const auto checker = parse(CheckerMessage::fromJSON);
  // The error names the innermost record whose field is wrong: a number as an approval's id gives
  // "Approval.id", while a text in place of a whole approval gives "HelloResponse.approvals".
  // Integers must be written as integers, so 2.0 is refused like 1.5, and 18446744073709551615
  // exceeds the int64_t maximum of 9223372036854775807. null is fine as a field's value but not as
  // the whole document. The texts can hold just the bad key because missing keys are no error.
  const Case cases[] = {
      {"text given a number", pair, R"({"deviceId":5})", "PairRequest.deviceId"},
      {"text given an object", pair, R"({"proof":{}})", "PairRequest.proof"},
      {"optional text given a boolean", hello, R"({"pushToken":false})", "HelloRequest.pushToken"},
      {"integer given a string", approval, R"({"expiresIn":"300"})", "Approval.expiresIn"},
      {"integer given a fraction", approval, R"({"expiresIn":1.5})", "Approval.expiresIn"},
      {"integer given a float", approval, R"({"expiresIn":2.0})", "Approval.expiresIn"},
      {"integer too large", approval, R"({"expiresIn":18446744073709551615})",
       "Approval.expiresIn"},
      {"integer given a boolean", command, R"({"wait":true})", "CommandRequest.wait"},
      {"boolean given a number", helloResp, R"({"wantsPasswordKey":1})",
       "HelloResponse.wantsPasswordKey"},
      {"optional boolean given a string", helloResp, R"({"locked":"false"})",
       "HelloResponse.locked"},
      {"optional boolean given zero", checker, R"({"accepted":0})", "CheckerMessage.accepted"},
      {"list given an object", helloResp, R"({"approvals":{}})", "HelloResponse.approvals"},
      {"list item of the wrong type", helloResp, R"({"approvals":["x"]})",
       "HelloResponse.approvals"},
      {"field inside a list item", helloResp, R"({"approvals":[{"id":1}]})", "Approval.id"},
      {"text list item not a text", notify, R"({"notify":{"pushTokens":["a",2]}})",
       "Notify.pushTokens"},
      {"text list given a text", card, R"({"cards":"c1"})", "Card.cards"},
      {"record given a list", command, R"({"wrappedKey":[]})", "CommandRequest.wrappedKey"},
      {"field inside a record", command, R"({"wrappedKey":{"box":7}})", "WrappedKey.box"},
      {"always-present record given a text", notify, R"({"notify":"x"})",
       "RelayNotification.notify"},
      {"time given a number", control, R"({"expires":0})", "ControlResponse.expires"},
      {"time not RFC 3339", control, R"({"expires":"2026-01-02 03:04:05Z"})",
       "ControlResponse.expires"},
      {"optional time not RFC 3339", approvers, R"({"devices":[{"pairedAt":"yesterday"}]})",
       "Approver.pairedAt"},
      {"bytes not base64", approvers, R"({"devices":[{"publicKey":"BAEC*w=="}]})",
       "Approver.publicKey"},
      {"bytes given a list", approvers, R"({"devices":[{"publicKey":[4,1]}]})",
       "Approver.publicKey"},
      {"nested status field", control, R"({"status":{"devices":[{"pairedAt":true}]}})",
       "deviceInfo.pairedAt"},
      {"top level is a list", pair, R"([{"deviceId":"D1"}])", "PairRequest"},
      {"top level is a text", checker, R"("x")", "CheckerMessage"},
      {"top level is null", checker, "null", "CheckerMessage"},
      {"not JSON", pair, R"({"deviceId":)", "invalid JSON"},
      {"text after the value", pair, R"({} {})", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.parse(c.text);
    // error() is read next, so a text that was wrongly accepted ends the whole test here and the
    // later cases do not run.
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(c.wantInError));
  }
}

TEST(ProtocolTest, InviteLinkDecodesToVersionTwo) {
  PairingInvite invite{.machineId = "M1",
                       .machineName = "Alice's desk",
                       .platform = "linux",
                       .relay = "https://relay.quillmoor.app",
                       .token = "AAECAwQFBgcICQoLDA0ODw"};
  std::string url = invite.url();
  // The prefix is spelled out instead of taken from kInvitePrefix, so changing the constant fails
  // this test. The assertion also protects the next line: substr throws when its start lies beyond
  // the end of the string.
  ASSERT_TRUE(url.starts_with("quillmoor://pair?d="));
  std::string encoded = url.substr(std::string_view("quillmoor://pair?d=").size());
  // These three characters belong to standard base64 and its padding; none may appear in the
  // base64url form.
  EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);

  auto decoded = base64URLDecode(encoded);
  ASSERT_TRUE(decoded);
  // Compares the decoded payload with toJSON, so the link carries exactly the compact text and not
  // merely an equivalent one.
  EXPECT_EQ(toString(*decoded), invite.toJSON());
  EXPECT_THAT(toString(*decoded), ::testing::StartsWith(R"({"v":2,)"));

  auto back = PairingInvite::fromURL(url);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, invite);
  // The equality above would also hold if the default version changed on both sides; this line
  // fixes the number itself.
  EXPECT_EQ(back->v, 2);
}

TEST(ProtocolTest, InviteLinkRefusesBadLinks) {
  struct Case {
    const char* name;
    std::string url;
    const char* wantInError;
  };
  // The cases follow the order in which a link can fail: prefix, encoding, JSON syntax, then
  // record type. Each is valid up to its own stage; the https link, for example, carries a
  // well-formed empty object. The padded case works because {"v":2} is 7 bytes, one more than a
  // multiple of 3, so standard base64 ends it with "==".
  const Case cases[] = {
      {"empty", "", "does not start with"},
      {"other scheme", "https://pair?d=" + base64URLEncode(std::string_view("{}")),
       "does not start with"},
      {"padded", "quillmoor://pair?d=" + base64Encode(std::string_view("{\"v\":2}")), "base64url"},
      {"standard alphabet", "quillmoor://pair?d=e30/", "base64url"},
      {"not JSON", "quillmoor://pair?d=" + base64URLEncode(std::string_view("v=2")),
       "invalid JSON"},
      {"not an object", "quillmoor://pair?d=" + base64URLEncode(std::string_view("[2]")),
       "PairingInvite"},
      {"wrong type", "quillmoor://pair?d=" + base64URLEncode(std::string_view(R"({"v":"2"})")),
       "PairingInvite.v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PairingInvite::fromURL(c.url);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.wantInError));
  }
}

TEST(ProtocolTest, CardSameAs) {
  const CardWaiting w1{"d", 30, "A1", "t"};
  const Card base{{w1}, {"c1", "c2"}, true};
  // Copies base, applies the change to the copy and returns it, so base stays as it is and each
  // case differs from it in one respect.
  auto with = [&](auto change) {
    Card c = base;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    Card other;
    bool same;
  };
  // Order and count matter in both lists, and one second less on an approval, 29 instead of 30,
  // already makes the cards different.
  const Case cases[] = {
      {"identical", base, true},
      {"detail differs", with([](Card& c) { c.approvals[0].detail = "x"; }), false},
      {"seconds left differ", with([](Card& c) { c.approvals[0].expiresIn = 29; }), false},
      {"id differs", with([](Card& c) { c.approvals[0].id = "A2"; }), false},
      {"title differs", with([](Card& c) { c.approvals[0].title = "u"; }), false},
      {"extra approval", with([](Card& c) { c.approvals.push_back(c.approvals[0]); }), false},
      {"no approvals", with([](Card& c) { c.approvals.clear(); }), false},
      {"cards reordered", with([](Card& c) { std::swap(c.cards[0], c.cards[1]); }), false},
      {"card missing", with([](Card& c) { c.cards.pop_back(); }), false},
      {"locked differs", with([](Card& c) { c.locked = false; }), false},
      {"locked absent", with([](Card& c) { c.locked.reset(); }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base.sameAs(c.other), c.same);
    // Asked the other way round as well, since the answer must not depend on which card is the
    // receiver.
    EXPECT_EQ(c.other.sameAs(base), c.same);
  }
  EXPECT_TRUE(Card{}.sameAs(Card{}));
  // An unknown lock state is not the same as a known "not locked", even when both lists are empty.
  EXPECT_FALSE(Card{}.sameAs(Card{.locked = false}));
}

TEST(ProtocolTest, ApproversFileText) {
  Approvers a = sampleApprovers();
  // Replaces the whole second approver, so the plain id "D2" is gone and both entries have the
  // hashed form. The key byte 0xff encodes as "/w==", which shows that the file uses the standard
  // base64 alphabet and not the one of the invite links. Without a pairing time, pairedAt is left
  // out.
  a.devices[1] = {.idHash = std::string(64, 'b'), .name = "Pad", .publicKey = {0xff}};
  // The line breaks and leading spaces inside the raw strings are part of the expected text, two
  // spaces per level. Reindenting these lines with the surrounding code would break the
  // comparison.
  const std::string want = R"({
  "machineId": "M1",
  "machineName": "desk",
  "devices": [
    {
      "idHash": ")" + std::string(64, 'a') +
                           R"(",
      "name": "Phone",
      "publicKey": "BAECAw==",
      "pairedAt": "2026-01-01T00:00:00Z"
    },
    {
      "idHash": ")" + std::string(64, 'b') +
                           R"(",
      "name": "Pad",
      "publicKey": "/w=="
    }
  ]
})";
  EXPECT_EQ(a.toIndentedJSON(), want);

  // The ordinary reader takes the indented text too, so the file needs no reader of its own.
  auto back = Approvers::fromJSON(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, a);

  // An empty list stays on one line as [], the empty machine name is still written, and no newline
  // follows the last brace.
  EXPECT_EQ((Approvers{.machineId = "M1"}.toIndentedJSON()),
            "{\n  \"machineId\": \"M1\",\n  \"machineName\": \"\",\n  \"devices\": []\n}");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Lookups go by the id's hash, whether the file holds the hash or (from an
// older writer) the plain id; the first match in list order wins.
TEST(ProtocolTest, ApproversFindAndHashed) {
  // The first and third approvers stand for the same phone, one by plain id and one by hash, so
  // looking up PHONE-1 matches both and shows that list order decides. PHONE-2 can only be found
  // by hashing the id that is asked for.
  Approvers a{.machineId = "M1",
              .devices = {{.id = "PHONE-1", .name = "plain"},
                          {.idHash = deviceIDHash("PHONE-2"), .name = "hashed"},
                          {.idHash = deviceIDHash("PHONE-1"), .name = "later twin"}}};
  ASSERT_NE(a.find("PHONE-1"), nullptr);
  EXPECT_EQ(a.find("PHONE-1")->name, "plain");
  ASSERT_NE(a.find("PHONE-2"), nullptr);
  EXPECT_EQ(a.find("PHONE-2")->name, "hashed");
  EXPECT_EQ(a.find("PHONE-3"), nullptr);
  EXPECT_EQ(a.find(""), nullptr);
  // Compares addresses: the result points into the list itself and is not a copy, so it stays
  // valid only as long as the list's elements stay in place.
  EXPECT_EQ(a.findKey(deviceIDHash("PHONE-2")), &a.devices[1]);
  EXPECT_EQ(a.findKey("PHONE-2"), nullptr);  // the plain id is not a key

  Approvers h = a.hashed();
  ASSERT_EQ(h.devices.size(), 3u);
  EXPECT_EQ(h.devices[0].id, "");
  EXPECT_EQ(h.devices[0].idHash, deviceIDHash("PHONE-1"));
  EXPECT_EQ(h.devices[1].idHash, deviceIDHash("PHONE-2"));
  // The closing quote in the searched text matters: without it, the search would also match the
  // idHash keys that have to be there.
  EXPECT_EQ(h.toIndentedJSON().find("\"id\""), std::string::npos);
  // The hashed copy keeps the order of the list, so the same approver still wins although its
  // plain id is gone.
  EXPECT_EQ(h.find("PHONE-1")->name, "plain");
  EXPECT_EQ(a.devices[0].id, "PHONE-1");  // the original is untouched
}

}  // namespace
}  // namespace qm
