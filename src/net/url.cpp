/*
 * Splits absolute URLs into their parts, puts them back together, and escapes or decodes paths and
 * query strings. ParseUrl cuts the text from the outside in and leaves path, query and fragment
 * escaped, so decoding is a separate step for the caller. Both escapers share one routine, as do
 * both decoders, and differ in how they treat a space and "+". Malformed input comes back as an
 * error, except in ParseQuery, which drops the bad pair and goes on.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace kavo::net {
namespace {

// std::tolower is undefined for negative values, which a plain char above 0x7F can have.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on bytes, so a multi-byte character becomes several escapes. The byte 0xE9 gives kHex[14]
// and kHex[9], "%E9"; the unsigned cast keeps those indexes from going negative.
std::string escape(std::string_view s, bool spaceAsPlus, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out.push_back(ch);
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  return 0;
}

}  // namespace

std::string Url::HostPort() const { return explicit_port ? fmt::format("{}:{}", host, port) : host; }

// The fragment is left out because it is not sent to a server.
std::string Url::Target() const {
  std::string t = path.empty() ? "/" : path;
  if (!raw_query.empty()) t += "?" + raw_query;
  return t;
}

// User info is not restored, as ParseUrl drops it. A port shows up if it was written, even when it
// is the scheme's default.
std::string Url::String() const {
  std::string s = scheme + "://" + HostPort() + path;
  if (!raw_query.empty()) s += "?" + raw_query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

core::Result<Url> ParseUrl(std::string_view text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return core::Error("invalid url: missing scheme");
  for (char c : text.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return core::Error("invalid url: bad scheme");
    }
  }
  u.scheme = toLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes first because it may contain "?", and the query before the path because it
  // may contain "/".
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (auto p = rest.find('/'); p != std::string_view::npos) {
    u.path = std::string(rest.substr(p));
    authority = rest.substr(0, p);
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view portText;
  // A bracketed host is cut at "]" first, since its inner colons are not port separators.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return core::Error("invalid url: bad ipv6 host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return core::Error("invalid url: bad host");
      portText = after.substr(1);
      if (portText.empty()) return core::Error("invalid url: empty port");
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
    if (portText.empty()) return core::Error("invalid url: empty port");
  }
  if (host.empty()) return core::Error("invalid url: missing host");
  // Refuses spaces and control characters, so HostPort() cannot carry a line break into a request
  // header.
  for (char c : host) {
    auto uc = static_cast<unsigned char>(c);
    if (uc <= ' ' || uc == 0x7f || c == '/' || c == '\\') return core::Error("invalid url: bad host");
  }
  u.host = toLower(host);
  if (!portText.empty()) {
    unsigned value = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return core::Error("invalid url: bad port");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after every digit, so value stays below 655360 and cannot wrap however long the
      // text is.
      if (value > 65535) return core::Error("invalid url: bad port");
    }
    if (value == 0) return core::Error("invalid url: bad port");
    u.port = static_cast<uint16_t>(value);
    u.explicit_port = true;
  } else {
    u.port = defaultPort(u.scheme);
  }
  return u;
}

std::string QueryEscape(std::string_view s) { return escape(s, true, false); }

// "/" is escaped too, so this takes one segment and not a whole path: "a/b" becomes "a%2Fb".
std::string PathEscape(std::string_view s) { return escape(s, false, false); }

namespace {

// Decodes once, left to right: "%41" is 4 * 16 + 1 = 65, "A", and "%2541" gives "%41". An escape
// cut short at the end, such as "%4", is an error.
core::Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return core::Error("invalid escape");
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return core::Error("invalid escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

core::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

core::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

// Splits at "&" and the first "=" before decoding, so an escaped "&" stays inside its value and
// "a=b=c" maps a to "b=c".
Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Moves on before the pair is looked at, so that the continue statements below cannot loop
    // forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    // emplace leaves an existing key alone, which is what makes the first value win.
    q.emplace(std::move(*key), std::move(*value));
  }
  return q;
}

}  // namespace kavo::net
