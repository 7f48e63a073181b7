#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kavo::net {

// Query parameters, keys kept sorted (encoding writes them in byte order).
using Query = std::map<std::string, std::string>;

// A parsed absolute URL: scheme://[user@]host[:port]/path?query#fragment.
// Scheme and host are lowercased; IPv6 literals keep their brackets in Host.
struct Url {
  std::string scheme;  // "ws", "wss", "http", "https", ...
  std::string host;    // host name or address, without port
  uint16_t port = 0;   // explicit port, or the scheme's default (0 when unknown)
  bool explicit_port = false;
  std::string path;       // as written (still escaped); "" when absent
  std::string raw_query;  // text after '?', without it; "" when absent
  std::string fragment;   // text after '#'

  // "host" or "host:port" (the port only when written explicitly).
  std::string HostPort() const;
  // Path (or "/") plus "?" and the query when there is one: the request target.
  std::string Target() const;
  bool Secure() const { return scheme == "wss" || scheme == "https"; }
  // Reassembled text.
  std::string String() const;
};

// Parses an absolute URL. Errors: "invalid url: ..." texts.
core::Result<Url> ParseUrl(std::string_view text);

// Percent-escapes everything outside unreserved characters (A-Z a-z 0-9 - _ . ~),
// a space as "+" (web-form encoding of a query component).
std::string QueryEscape(std::string_view s);
// Percent-escapes for a path segment (a space as "%20").
std::string PathEscape(std::string_view s);
// Reverses QueryEscape: "+" is a space, "%XX" a byte. Bad escapes are an error.
core::Result<std::string> QueryUnescape(std::string_view s);

// Decodes "%XX" escapes of a path ("+" stays). Bad escapes are an error.
core::Result<std::string> PathUnescape(std::string_view s);

// "k1=v1&k2=v2" with keys in byte order, both sides QueryEscape'd.
std::string EncodeQuery(const Query& q);
// Parses "a=1&b=x+y&c" (c maps to ""). The first value of a repeated key wins;
// a pair with a bad escape is skipped.
Query ParseQuery(std::string_view raw);

}  // namespace kavo::net
