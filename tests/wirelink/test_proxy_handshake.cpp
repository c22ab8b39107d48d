// The exchange that opens a proxy tunnel, fed the proxy's answers in chunks
// of random sizes, as a socket may hand them over.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>

#include "ProxyTunnel.h"

namespace {

using Wirelink::ProxyConfig;
using Wirelink::ProxyHandshake;
using State = ProxyHandshake::State;

std::string Bytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int value : values)
        bytes += static_cast<char>(value);
    return bytes;
}

ProxyConfig Proxy(ProxyConfig::Kind kind, const std::string& user = std::string(),
                  const std::string& password = std::string())
{
    ProxyConfig proxy;
    proxy.kind = kind;
    proxy.host = "proxy.example.test";
    proxy.port = "3128";
    proxy.user = user;
    proxy.password = password;
    return proxy;
}

// Feeds answer in random pieces until the handshake stops reading; each
// piece is fed alone, so a state reached early is seen.
State FeedInChunks(ProxyHandshake& handshake, const std::string& answer, std::mt19937& random)
{
    State state = State::Reading;
    size_t at = 0;
    while (at < answer.size() && state == State::Reading) {
        const size_t size = std::uniform_int_distribution<size_t>(1, std::min<size_t>(answer.size() - at, 7))(random);
        state = handshake.Feed(answer.data() + at, size);
        at += size;
    }
    return state;
}

TEST(ProxyHandshake, HttpConnectAsksForTheTunnelAndTakesOnly2xx)
{
    std::mt19937 random(12345);
    ProxyHandshake plain(Proxy(ProxyConfig::Kind::Http), "::1", 8443, "");
    EXPECT_EQ(plain.TakeOutput(), "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: wirelink\r\n\r\n");
    EXPECT_EQ(plain.TakeOutput(), "");

    ProxyHandshake withUser(Proxy(ProxyConfig::Kind::Http, "alice", "Sesame-0pen"), "api.example.test", 443, "");
    EXPECT_EQ(withUser.TakeOutput(), "CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n"
                                     "Proxy-Authorization: Basic YWxpY2U6U2VzYW1lLTBwZW4=\r\n"
                                     "User-Agent: wirelink\r\n\r\n");

    const struct {
        std::string answer;
        State state;
        std::string failure;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\n\r\n", State::Open, ""},
        {"HTTP/1.0 204 No Content\r\n\r\n", State::Open, ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\nbody", State::Failed,
         "the proxy answered 407"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", State::Failed, "the proxy answered 403"},
        {"HTTP/1.1 2x0 Odd\r\n\r\n", State::Failed, "the proxy's answer to CONNECT is not HTTP"},
        {"SSH-2.0-OpenSSH\r\n\r\n", State::Failed, "the proxy's answer to CONNECT is not HTTP"},
        {"HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01", State::Failed, "the proxy sent data before the tunnel was used"},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(ProxyHandshake::kMaxAnswerBytes, 'x'), State::Failed,
         "the proxy's answer to CONNECT is over 16384 bytes"},
        {"HTTP/1.1 200 OK\r\n", State::Reading, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 30));
        ProxyHandshake handshake(Proxy(ProxyConfig::Kind::Http), "127.0.0.1", 80, "");
        handshake.TakeOutput();
        EXPECT_EQ(FeedInChunks(handshake, c.answer, random), c.state);
        EXPECT_EQ(handshake.Failure(), c.failure);
    }
}

TEST(ProxyHandshake, Socks5WithCredentialsGivesTheNameOrTheAddress)
{
    std::mt19937 random(777);
    ProxyHandshake byName(Proxy(ProxyConfig::Kind::Socks5h, "alice", "pw"), "oss-local.localhost", 0x1234, "");
    EXPECT_EQ(byName.TakeOutput(), Bytes({5, 2, 0, 2}));
    EXPECT_EQ(FeedInChunks(byName, Bytes({5, 2}), random), State::Reading);
    EXPECT_EQ(byName.TakeOutput(), Bytes({1, 5}) + "alice" + Bytes({2}) + "pw");
    EXPECT_EQ(FeedInChunks(byName, Bytes({1, 0}), random), State::Reading);
    EXPECT_EQ(byName.TakeOutput(), Bytes({5, 1, 0, 3, 19}) + "oss-local.localhost" + Bytes({0x12, 0x34}));
    EXPECT_EQ(FeedInChunks(byName, Bytes({5, 0, 0, 3, 4}) + "bind" + Bytes({0, 80}), random), State::Open);

    // Resolved here; a proxy that wants no credentials is not given any.
    ProxyHandshake byAddress(Proxy(ProxyConfig::Kind::Socks5, "alice", "pw"), "localhost", 443,
                             Bytes({127, 0, 0, 1}));
    byAddress.TakeOutput();
    EXPECT_EQ(FeedInChunks(byAddress, Bytes({5, 0}), random), State::Reading);
    EXPECT_EQ(byAddress.TakeOutput(), Bytes({5, 1, 0, 1, 127, 0, 0, 1, 1, 187}));
    EXPECT_EQ(FeedInChunks(byAddress, Bytes({5, 0, 0, 4}) + std::string(16, '\0') + Bytes({1, 2}), random),
              State::Open);

    ProxyHandshake noUser(Proxy(ProxyConfig::Kind::Socks5), "::1", 80, std::string(15, '\0') + "\x01");
    EXPECT_EQ(noUser.TakeOutput(), Bytes({5, 1, 0}));
    EXPECT_EQ(FeedInChunks(noUser, Bytes({5, 0}), random), State::Reading);
    EXPECT_EQ(noUser.TakeOutput(), Bytes({5, 1, 0, 4}) + std::string(15, '\0') + Bytes({1, 0, 80}));
}

TEST(ProxyHandshake, Socks5RefusalsSayWhy)
{
    std::mt19937 random(99);
    const std::string success = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});
    const struct {
        std::string answer;
        std::string failure;
    } cases[] = {
        {Bytes({5, 0xFF}), "the SOCKS5 proxy accepts none of the offered authentication methods"},
        {Bytes({5, 2, 1, 1}), "the SOCKS5 proxy refused the user name or password"},
        {Bytes({5, 2, 1, 0, 5, 5}), "SOCKS5 reply 5 (connection refused)"},
        {Bytes({5, 2, 1, 0, 5, 2}), "SOCKS5 reply 2 (connection not allowed by ruleset)"},
        {Bytes({5, 2, 1, 0, 5, 99}), "SOCKS5 reply 99 (unknown reply)"},
        {Bytes({5, 2, 1, 0, 5, 0, 0, 9, 0}), "not a SOCKS5 answer"},
        {Bytes({4, 90}), "not a SOCKS5 answer"},
        {Bytes({5, 2, 1, 0}) + success + "x", "the proxy sent data before the tunnel was used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        ProxyHandshake handshake(Proxy(ProxyConfig::Kind::Socks5h, "alice", "pw"), "localhost", 80, "");
        EXPECT_EQ(FeedInChunks(handshake, c.answer, random), State::Failed);
        EXPECT_EQ(handshake.Failure(), c.failure);
    }
    // Fields RFC 1929 and RFC 1928 cannot carry.
    ProxyHandshake longUser(Proxy(ProxyConfig::Kind::Socks5h, std::string(256, 'u'), "pw"), "localhost", 80, "");
    EXPECT_EQ(FeedInChunks(longUser, Bytes({5, 2}), random), State::Failed);
    EXPECT_EQ(longUser.Failure(), "SOCKS5 user name or password longer than 255 bytes");
    ProxyHandshake longName(Proxy(ProxyConfig::Kind::Socks5h), std::string(256, 'h'), 80, "");
    EXPECT_EQ(FeedInChunks(longName, Bytes({5, 0}), random), State::Failed);
    EXPECT_EQ(longName.Failure(), "host name longer than 255 bytes");
}

}  // namespace
