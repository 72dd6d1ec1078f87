#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "ZulCore/Trust/Base64Url.h"
#include "ZulCore/Trust/IdentityKeyStore.h"
#include "ZulCore/Trust/MemorySecretBackend.h"
#include "ZulTransport/AgentSignalingClient.h"
#include "ZulTransport/SignalingError.h"
#include "ZulTransport/SignalingMessageHandler.h"
#include "ZulTransport/SignalingUrl.h"
#include "support/FakeSignalingPeer.h"
#include "support/Outcome.h"

namespace zul {
namespace {

const IdentityKeyStore identity(SecretStore("identity", std::make_shared<MemorySecretBackend>()));

TEST(SignalingUrlTest, SchemesMapAndPathAndQueryAreReplaced) {
  struct Case {
    const char* base;
    const char* http;
    const char* rendezvous;
  };
  const Case cases[] = {
      {"https://rv.example.com/some/path?x=1#frag", "https://rv.example.com/v1/pairing",
       "wss://rv.example.com/v1/rendezvous/agent_A"},
      {"http://127.0.0.1:8443", "http://127.0.0.1:8443/v1/pairing",
       "ws://127.0.0.1:8443/v1/rendezvous/agent_A"},
      {"wss://rv.example.com:9443/", "https://rv.example.com:9443/v1/pairing",
       "wss://rv.example.com:9443/v1/rendezvous/agent_A"},
      {"http://[::1]:8443/x", "http://[::1]:8443/v1/pairing",
       "ws://[::1]:8443/v1/rendezvous/agent_A"},
      // A password never reaches the pairing link.
      {"https://zul:s3cret@rv.example.com:9443/p", "https://rv.example.com:9443/v1/pairing",
       "wss://rv.example.com:9443/v1/rendezvous/agent_A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(signalingHttpUrl(c.base, "/v1/pairing"), c.http);
    EXPECT_EQ(rendezvousUrl(c.base, "agent_A"), c.rendezvous);
  }
}

// Unusable addresses fail, and the error shows no password.
TEST(SignalingUrlTest, UnusableBaseUrlsFailAndPrintedUrlsHideUserInfoAndQuery) {
  for (const char* base : {"", "rv.example.com", "https://:443", "http://h:99999", "http://[::1",
                           "https://rv example.com", "https://zul:s3cret@rv example.com"}) {
    const auto text = test::outcome<SignalingError>([&] { rendezvousUrl(base, "agent_A"); });
    EXPECT_TRUE(text.starts_with("invalidSignalingURL")) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  const std::pair<const char*, const char*> cases[] = {
      {"https://zul:s3cret@rv.example.com:9443/p?token=s3cret#s3cret",
       "https://***@rv.example.com:9443/p?***"},
      {"wss://a@b:s3cret@rv example.com/x", "wss://***@rv example.com/x"},  // does not parse
      {"zul:s3cret@host", "***@host"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(redactedUrl(text), shown);
}

TEST(SignalingUrlTest, ParsedPartsGiveTheConnectionTarget) {
  auto url = SignalingUrl::parse("wss://user@[2001:db8::1]/v1/rendezvous/a?x=1&y=2");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "2001:db8::1");
  EXPECT_EQ(url->effectivePort(), "443");
  EXPECT_EQ(url->target(), "/v1/rendezvous/a?x=1&y=2");
  EXPECT_EQ(SignalingUrl::parse("ws://h")->target(), "/");
}

// Every byte of the transcript is checked by the server: a change locks the agent out.
TEST(SignalingUrlTest, AgentProofSignsItsTranscriptWithAFreshNonce) {
  Bytes nonceBytes(24);
  for (std::size_t i = 0; i < nonceBytes.size(); ++i)
    nonceBytes[i] = static_cast<std::uint8_t>(i * 11);
  auto proof = makeAgentIdentityProof(identity, 1'763'000'000, nonceBytes);
  EXPECT_EQ(proof.timestamp, 1'763'000'000);
  EXPECT_EQ(proof.nonce.size(), 32u);
  EXPECT_EQ(Base64Url::decode(proof.nonce), nonceBytes);
  auto transcript = identityProofTranscript("agent", identity.agentId(), identity.agentId(),
                                            proof.timestamp, proof.nonce);
  EXPECT_EQ(transcript, "ZUL-SIGNALING-IDENTITY-1\nagent\n" + identity.agentId() + "\n" +
                            identity.agentId() + "\n1763000000\n" + proof.nonce);
  auto signature = Base64Url::decode(proof.signature);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(IdentityKeyStore::verify(identity.publicKey(), toBytes(transcript), *signature));
  // The same transcript with the id once (or another role) must not verify.
  auto wrong = identityProofTranscript("phone", identity.agentId(), identity.agentId(),
                                       proof.timestamp, proof.nonce);
  EXPECT_FALSE(IdentityKeyStore::verify(identity.publicKey(), toBytes(wrong), *signature));
}

TEST(SignalingUrlTest, AuthenticatedUrlCarriesOnlyTheSixItemsInOrder) {
  IdentityProof proof{1'763'000'000, "bm9uY2Vub25jZW5vbmNlbm9uY2Vub25j", "c2lnbmF0dXJl-_"};
  auto url =
      authenticatedRendezvousUrl("https://rv.example.com/base/path?token=secret", identity, proof);
  EXPECT_EQ(url, "wss://rv.example.com/v1/rendezvous/" + identity.agentId() +
                     "?role=agent&agentId=" + identity.agentId() +
                     "&publicKey=" + Base64Url::encode(identity.publicKey()) +
                     "&timestamp=1763000000&nonce=bm9uY2Vub25jZW5vbmNlbm9uY2Vub25j"
                     "&signature=c2lnbmF0dXJl-_");
  // Values are percent-encoded: characters with a query meaning never pass raw.
  IdentityProof odd{1, "a+b=c&d e", "s/ig"};
  auto encoded = authenticatedRendezvousUrl("http://h", identity, odd);
  EXPECT_NE(encoded.find("&nonce=a%2Bb%3Dc%26d%20e&"), std::string::npos) << encoded;
}

using Json = nlohmann::json;
using namespace std::chrono_literals;

const auto fixedNow = std::chrono::system_clock::time_point(1'763'000'000s);

std::shared_ptr<IdentityKeyStore> makeIdentity() {
  return std::make_shared<IdentityKeyStore>(
      SecretStore("identity", std::make_shared<MemorySecretBackend>()));
}

TrustedDevice storedDevice(const std::string& id, bool revoked) {
  return {id, "Device " + id, "key", {DevicePermission::view}, UtcSeconds(100s), revoked};
}

class SignalingMessageHandlerTest : public testing::Test {
 protected:
  SignalingMessageHandlerTest() {
    events.onStatusChanged = [this](const std::string& s) { statuses.push_back(s); };
    events.onPeerReady = [this](const std::string& p) { ready.push_back(p); };
    events.onPeerLeft = [this](const std::string& p) { left.push_back(p); };
    events.onSessionLimitReached = [this](const std::optional<std::string>& p) {
      limits.push_back(p);
    };
    events.onTrustedDevicesChanged = [this](const std::vector<TrustedDevice>& d) {
      changedLists.push_back(d);
    };
  }

  void handle(std::string_view message) { handler.handle(message, send); }
  void handle(const char* message) { handle(std::string_view(message)); }
  void handle(const std::string& message) { handle(std::string_view(message)); }
  void handle(const Json& message) { handle(std::string_view(message.dump())); }

  Json pairingRequest(const IdentityKeyStore& phone, Json permissions = Json::array()) const {
    return {{"type", "pairing.request"},
            {"deviceId", IdentityKeyStore::deriveId("device_", phone.publicKey())},
            {"devicePublicKey", Base64Url::encode(phone.publicKey())},
            {"permissions", permissions}};
  }

  std::shared_ptr<IdentityKeyStore> agent = makeIdentity();
  std::shared_ptr<PairingService> pairing =
      std::make_shared<PairingService>(agent, [] { return fixedNow; });
  std::shared_ptr<test::FakeSignalingPeer> peer = std::make_shared<test::FakeSignalingPeer>();
  std::shared_ptr<MemorySecretBackend> secrets = std::make_shared<MemorySecretBackend>();
  TrustedDeviceStore store{SecretStore(TrustedDeviceStore::account, secrets)};
  SignalingEvents events;
  SignalingMessageHandler handler{pairing, peer, store, events, [] { return fixedNow; }};

  std::vector<Json> sent;
  SignalingMessageHandler::Send send = [this](const std::string& text) {
    sent.push_back(Json::parse(text));
  };
  std::vector<std::string> statuses, ready, left;
  std::vector<std::optional<std::string>> limits;
  std::vector<std::vector<TrustedDevice>> changedLists;
};

// A phone paired again is unrevoked, listed once and moved last.
TEST_F(SignalingMessageHandlerTest, PairingRequestIsGrantedStoredAndAnswered) {
  auto phone = makeIdentity();
  auto deviceId = IdentityKeyStore::deriveId("device_", phone->publicKey());
  store.save({storedDevice("device_c", true), storedDevice(deviceId, true),
              storedDevice("device_a", false), storedDevice("device_b", true),
              storedDevice(deviceId, true)});
  handler.addPairingOffer(unixSeconds(fixedNow) + 120);
  handle(pairingRequest(*phone, {"CONTROL", "shell", "bogus", "files", 7}));

  auto devices = store.load();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[2].deviceId, "device_b");
  EXPECT_EQ(
      devices.back(),
      (TrustedDevice{deviceId,
                     "Device " + deviceId.substr(deviceId.size() - 6),
                     Base64Url::encode(phone->publicKey()),
                     {DevicePermission::view, DevicePermission::control, DevicePermission::files},
                     UtcSeconds(1'763'000'000s),
                     false}));
  EXPECT_EQ(changedLists, std::vector<std::vector<TrustedDevice>>{devices});

  // The revoked list goes out first, in list order, then the grant.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Json{{"type", "devices.revoked"}, {"deviceIds", {"device_c", "device_b"}}}));
  EXPECT_EQ(sent[1]["type"], "pairing.grant");
  auto payload = Base64Url::decode(sent[1]["grant"].get<std::string>());
  auto signature = Base64Url::decode(sent[1]["grantSignature"].get<std::string>());
  ASSERT_TRUE(payload && signature);
  EXPECT_TRUE(IdentityKeyStore::verify(agent->publicKey(), *payload, *signature));
  auto grant = Json::parse(toString(*payload));
  EXPECT_EQ(grant["deviceId"], deviceId);
  EXPECT_EQ(grant["permissions"], (Json{"view", "control", "files"}));
  handler.syncRevokedDevices(send);
  EXPECT_EQ(sent.back(), sent[0]);
  EXPECT_THROW(handler.syncRevokedDevices(nullptr), SignalingError);
}

TEST_F(SignalingMessageHandlerTest, BadPairingRequestsEndTheRunAndStoreNothing) {
  auto phone = makeIdentity();
  auto with = [&](const char* key, Json value) {
    auto request = pairingRequest(*phone);
    value.is_null() ? (void)request.erase(key) : (void)(request[key] = value);
    return request;
  };
  const std::pair<Json, const char*> cases[] = {
      {with("deviceId", IdentityKeyStore::deriveId("device_", makeIdentity()->publicKey())),
       "pairingDeviceIdMismatch"},
      {with("deviceId", IdentityKeyStore::deriveId("agent_", phone->publicKey())),
       "pairingDeviceIdMismatch"},
      {with("devicePublicKey", nullptr), "malformedPairingRequest"},
  };
  for (const auto& [message, expected] : cases)
    EXPECT_TRUE(test::outcome<SignalingError>([&] { handle(message); }).starts_with(expected))
        << message.dump();
  EXPECT_TRUE(store.load().empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(changedLists.empty());
}

// Each offer of this agent pairs one phone while it is live; any other
// request is refused with a line, stores nothing and the run goes on.
TEST_F(SignalingMessageHandlerTest, PairingNeedsALiveUnusedOffer) {
  std::vector<std::string> notes;
  events.onDiagnostic = [&](const std::string& line) { notes.push_back(line); };
  const std::int64_t now = unixSeconds(fixedNow);
  struct Case {
    const char* name;
    std::vector<std::int64_t> offers;
    std::size_t requests, granted;
  };
  const Case cases[] = {
      {"expired offer", {now - 1}, 1, 0},
      {"offer ending this second", {now}, 1, 1},
      {"one offer, two phones", {now + 120}, 2, 1},
      {"two offers, three phones", {now + 120, now + 5}, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingMessageHandler fresh{pairing, peer, store, events, [] { return fixedNow; }};
    store.save({});
    sent.clear();
    notes.clear();
    for (auto expiry : c.offers) fresh.addPairingOffer(expiry);
    for (std::size_t i = 0; i < c.requests; ++i) {
      EXPECT_NO_THROW(fresh.handle(pairingRequest(*makeIdentity()).dump(), send));
    }
    EXPECT_EQ(store.load().size(), c.granted);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const Json& m) { return m["type"] == "pairing.grant"; }),
              std::ptrdiff_t(c.granted));
    EXPECT_EQ(notes.size(), c.requests - c.granted);
  }
}

TEST_F(SignalingMessageHandlerTest, ReadyPeersGetOffersAndLaterOnesAnIceRestart) {
  // A phone that comes to pair gets no offer.
  handle(R"({"type":"peer.ready","peerId":"device_p","pairing":true})");
  EXPECT_EQ(peer->state().offers, 0);

  handle(R"({"type":"peer.ready","peerId":"device_1","pairing":false})");
  EXPECT_EQ(peer->state().createDataChannelsCalls, 1);
  EXPECT_EQ(peer->state().iceRestarts, 0);
  handle(R"({"type":"peer.ready","peerId":"device_2"})");
  EXPECT_EQ(peer->state().createDataChannelsCalls, 1);
  EXPECT_EQ(peer->state().iceRestarts, 1);

  EXPECT_EQ(ready, (std::vector<std::string>{"device_1", "device_2"}));
  EXPECT_EQ(handler.activePeerId(), "device_2");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1],
            (Json{{"type", "signal.offer"}, {"sdp", "v=0 fake-offer 2"}, {"peerId", "device_2"}}));

  // Answers go to the phone the server names, else to the one announced last.
  handle(R"({"type":"signal.answer","sdp":"a1","peerId":"device_1"})");
  handle(R"({"type":"signal.answer","sdp":"a2"})");
  EXPECT_EQ(peer->state().answerPeers, (std::vector<std::string>{"device_1", "device_2"}));
}

TEST_F(SignalingMessageHandlerTest, PeerLeftAndSessionLimitTrackTheActivePeer) {
  handle(R"({"type":"peer.ready","peerId":"device_1"})");
  statuses.clear();
  handle(R"({"type":"peer.left","peerId":"device_other"})");
  EXPECT_EQ(handler.activePeerId(), "device_1");
  handle(R"({"type":"peer.left"})");
  EXPECT_EQ(handler.activePeerId(), std::nullopt);
  handle(R"({"type":"peer.left"})");  // nobody to name
  EXPECT_EQ(left, (std::vector<std::string>{"device_other", "device_1"}));

  handle(R"({"type":"peer.ready","peerId":"device_2"})");
  handle(R"({"type":"session.limit_reached"})");
  handle(R"({"type":"session.limit_reached"})");
  EXPECT_EQ(limits, (std::vector<std::optional<std::string>>{"device_2", std::nullopt}));
  EXPECT_EQ(handler.activePeerId(), std::nullopt);
  EXPECT_EQ(statuses, (std::vector<std::string>{"waiting", "waiting", "waiting", "peer-ready",
                                                "session-limit-reached", "session-limit-reached"}));
}

TEST_F(SignalingMessageHandlerTest, RelayedSignalsReachThePeerSession) {
  handle(
      R"({"type":"turn.credentials","urls":["turn:t:3478",5,"stun:s"],"username":"1:a","credential":"c"})");
  handle(R"({"type":"signal.answer","sdp":"v=0 answer"})");
  handle(R"({"type":"signal.answer"})");
  handle(
      R"({"type":"signal.ice","candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":1})");
  handle(R"({"type":"signal.error","code":"rate-limited"})");

  ASSERT_EQ(peer->state().iceServers.size(), 1u);
  EXPECT_EQ(peer->state().iceServers[0].urls, (std::vector<std::string>{"turn:t:3478", "stun:s"}));
  EXPECT_EQ(peer->state().answers, std::vector<std::string>{"v=0 answer"});
  ASSERT_EQ(peer->state().candidates.size(), 1u);
  EXPECT_EQ(peer->state().candidates[0].sdpMLineIndex, 1);
  EXPECT_EQ(statuses, (std::vector<std::string>{"error:rate-limited"}));
}

TEST_F(SignalingMessageHandlerTest, SizeLimitAndUnparsableMessages) {
  auto padded = [](std::size_t total) {
    std::string head = R"({"type":"signal.answer","sdp":")";
    std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  auto exact = padded(SignalingMessageHandler::maxMessageBytes);
  ASSERT_EQ(exact.size(), 262'144u);
  handle(exact);
  EXPECT_EQ(peer->state().answers.size(), 1u);
  EXPECT_TRUE(test::outcome<SignalingError>([&] {
                handle(padded(262'145));
              }).starts_with("messageTooLarge"));

  for (const char* ignored : {"[1,2]", "null", R"({"type":5})", R"({"type":"unknown.thing"})"}) {
    EXPECT_NO_THROW(handle(std::string(ignored))) << ignored;
  }
  for (const char* invalid : {"", "{\"type\":\"peer.ready\"", "\xff\xfe"})
    EXPECT_THROW(handle(std::string(invalid)), SignalingTransportError) << invalid;
  EXPECT_EQ(peer->state().answers.size(), 1u);
  EXPECT_TRUE(statuses.empty());
}

TEST_F(SignalingMessageHandlerTest, ClientRefusesUnusableAddressesAndRunsNoMoreOnceClosed) {
  auto client = [&](const char* base) {
    return std::make_unique<AgentSignalingClient>(base, agent, pairing, peer, store);
  };
  for (const char* base : {"ftp://rv.example.com", "not a url"}) {
    EXPECT_TRUE(test::outcome<SignalingError>([&] {
                  client(base)->run();
                }).starts_with("invalidSignalingURL"))
        << base;
    EXPECT_TRUE(test::outcome<SignalingError>([&] {
                  client(base)->createPairing();
                }).starts_with("invalidSignalingURL"))
        << base;
  }
  auto closed = client("ws://127.0.0.1:9");
  closed->onStatusChanged = [&](const std::string& s) { statuses.push_back(s); };
  closed->close();
  closed->run();  // returns at once, without a status
  EXPECT_TRUE(statuses.empty());
}

}  // namespace
}  // namespace zul
