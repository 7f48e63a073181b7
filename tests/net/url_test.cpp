/*
 * Pins down how URLs are split and how query strings are escaped and parsed, using tables and
 * literal strings without any network. Parsing results are compared field by field, including the
 * derived host and request target. The query tests cover each direction alone and then encode and
 * parse together.
 */
#include <gtest/gtest.h>

#include "net/url.h"

namespace kavo::net {
namespace {

TEST(ParseUrl, Parts) {
  struct Case {
    std::string text, scheme, host;
    uint16_t port;
    std::string path, query, hostPort, target;
  };
  // The rows show the normalising: the host is lowercased, fragment and user are dropped, and a
  // missing port becomes 443 or 80. HostPort leaves out such a default port, and Target puts "/"
  // in place of an empty path.
  const Case cases[] = {
      {"wss://Relay.Example:8443/ws/host?a=1#f", "wss", "relay.example", 8443, "/ws/host", "a=1", "relay.example:8443",
       "/ws/host?a=1"},
      {"ws://10.0.0.5:41234/ws/direct", "ws", "10.0.0.5", 41234, "/ws/direct", "", "10.0.0.5:41234", "/ws/direct"},
      {"https://h", "https", "h", 443, "", "", "h", "/"},
      {"http://user@h?x", "http", "h", 80, "", "x", "h", "/?x"},
      {"ws://[::1]:9/p", "ws", "[::1]", 9, "/p", "", "[::1]:9", "/p"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->raw_query, c.query) << c.text;
    EXPECT_EQ(u->HostPort(), c.hostPort) << c.text;
    EXPECT_EQ(u->Target(), c.target) << c.text;
  }
}

TEST(ParseUrl, Rejects) {
  // Port 0 and 65536 lie just outside the valid range on either side.
  for (const char* bad : {"", "relay.example/ws", "://h", "ws://", "ws://h:", "ws://h:0", "ws://h:65536", "ws://h:12a",
                          "ws://[::1/x", "ws:// h/", "w s://h"}) {
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  }
}

TEST(Query, EncodeSortsKeysAndFormEscapes) {
  Query q{{"viewer", "Ann & Bob"}, {"code", "123456"}, {"pin", "a+b=c/d"}, {"z", ""}};
  // Output follows key order, not the order written above, and a space becomes "+".
  EXPECT_EQ(EncodeQuery(q), "code=123456&pin=a%2Bb%3Dc%2Fd&viewer=Ann+%26+Bob&z=");
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(QueryEscape("é~-_."), "%C3%A9~-_.");
  // Path escaping differs: a space is %20, and "/" is escaped too, so the text stays one segment.
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(Query, ParseDecodesAndKeepsFirst) {
  auto q = ParseQuery("token=ab%2Fcd&viewer_id=v+1&mode&token=second&&bad=%zz&empty=");
  EXPECT_EQ(q.at("token"), "ab/cd");
  EXPECT_EQ(q.at("viewer_id"), "v 1");
  EXPECT_EQ(q.at("mode"), "");
  EXPECT_EQ(q.at("empty"), "");
  EXPECT_EQ(q.count("bad"), 0u);
  // Left are token, viewer_id, mode and empty: the second token, the empty piece and the
  // undecodable pair are dropped.
  EXPECT_EQ(q.size(), 4u);
}

TEST(Query, RoundTripAndUnescapeErrors) {
  // Separators inside keys and values, and bytes that are not valid UTF-8, must survive the trip.
  Query q{{"k y", "v&=+%"}, {"ü", "\x01\xff"}};
  EXPECT_EQ(ParseQuery(EncodeQuery(q)), q);
  EXPECT_FALSE(QueryUnescape("%4").ok());
  EXPECT_FALSE(QueryUnescape("%").ok());
  EXPECT_FALSE(QueryUnescape("%g0").ok());
  EXPECT_EQ(*QueryUnescape("%41+b"), "A b");
  // In a path "+" is an ordinary character, unlike in a query.
  EXPECT_EQ(*PathUnescape("/a%20b+c"), "/a b+c");
}

}  // namespace
}  // namespace kavo::net
