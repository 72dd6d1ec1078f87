#include <gtest/gtest.h>

#include <memory>

#include "ZulCore/Trust/Base64Url.h"
#include "ZulCore/Trust/IdentityKeyStore.h"
#include "ZulCore/Trust/MemorySecretBackend.h"
#include "ZulTransport/SignalingError.h"
#include "ZulTransport/SignalingUrl.h"
#include "unit/ZulCore/Outcome.h"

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

}  // namespace
}  // namespace zul
