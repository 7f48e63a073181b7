/*
 * Converts control messages between JSON text and ControlMessage, and checks JSON strictly without
 * building a tree. Writing goes through objectWriter, which mostly leaves out empty and zero
 * members; reading goes through a table from member name to reader, which skips unknown names.
 * When limits are given, the scanner passes over the text first and the library parses it only if
 * that succeeds. Inner helpers throw parseError, and the public functions turn it into an error
 * result or an empty string.
 */
#include "protocol/control.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace kavo::protocol {

namespace {

// Insertion-ordered, so raw members keep their member order when passed on.
using json = nlohmann::ordered_json;

// ---- Writing ----

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts at s[i]; 0 when invalid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  // The index must be inside the text; callers check that first.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte only; later bytes use 80 to BF. They shut out overlong
  // forms, surrogates and values above U+10FFFF. For example, ED A0 80 would be U+D800, and fails
  // because A0 is above the 9F allowed after ED.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  // A lead byte outside the ranges above leaves the length 0, and a sequence cut off by the end is
  // invalid too: E2 82 at the end gives 0.
  bool valid = len != 0 && s.size() - i >= len;
  for (std::size_t k = 1; valid && k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    valid = d >= (k == 1 ? lo : 0x80) && d <= (k == 1 ? hi : 0xBF);
  }
  return valid ? len : 0;
}

// Appends s as a JSON string; invalid UTF-8 bytes become U+FFFD.
void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy the run of plain ASCII in one piece.
      std::size_t j = i + 1;
      while (j < s.size()) {
        const auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // The remaining control bytes get a four-digit escape: 0x1F is written with the digits
          // 001f.
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: copy it when valid, else write U+FFFD for one byte.
    const std::size_t len = utf8SequenceLength(s, i);
    if (len != 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Stepping one byte tries again at the very next one, so nothing valid is swallowed: E2 82
      // 41 gives two replacement characters and then A.
      ++i;
    }
  }
  out.push_back('"');
}

template <typename Int>
void writeInt(std::string& out, Int v) {
  // The longest 64-bit value, the signed minimum, takes 20 characters, so the conversion cannot
  // run out of room and its error code is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same double.
void writeDouble(std::string& out, double v) {
  // The shortest form of a double takes at most 24 characters. NaN and infinity have no JSON form,
  // and number() drops them before they get here.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Builds one JSON object, member by member.
class objectWriter {
 public:
  // Opens the object at once; close() must follow exactly once. The string is held by reference,
  // so a caller may append a value to it directly after key(), as the viewer and monitor lists do.
  explicit objectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void close() { out_.push_back('}'); }

  // The name is not escaped, so it must hold no quote, backslash or control character. Exactly one
  // value must follow, or the commas no longer fit.
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_ += "\":";
  }
  // With always set, the member is written even when empty, as for the message type.
  void str(std::string_view k, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    key(k);
    writeString(out_, v);
  }
  // Only true is ever written; false is expressed by leaving the member out.
  void boolean(std::string_view k, bool v) {
    if (!v) return;
    key(k);
    out_ += "true";
  }
  template <typename Int>
  void integer(std::string_view k, Int v, bool always = false) {
    if (v == 0 && !always) return;
    key(k);
    writeInt(out_, v);
  }
  void number(std::string_view k, double v) {
    // JSON cannot express NaN or infinity, so they are left out just as 0 is.
    if (v == 0 || !std::isfinite(v)) return;
    key(k);
    writeDouble(out_, v);
  }
  void strings(std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out_.push_back(',');
      writeString(out_, v[i]);
    }
    out_.push_back(']');
  }
  void raw(std::string_view k, std::string_view v) {
    // The text goes in unescaped, so a fragment that is not valid JSON would spoil the whole
    // message; the member is left out instead.
    if (v.empty() || !json::accept(v)) return;
    key(k);
    out_.append(v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void writeRoster(std::string& out, const RosterViewer& v) {
  objectWriter w(out);
  w.str("viewer_id", v.ViewerID, true);
  w.str("viewer_name", v.ViewerName, true);
  w.str("mode", v.Mode, true);
  w.str("route", v.Route);
  w.boolean("control_request", v.ControlRequest);
  w.close();
}

void writeMonitor(std::string& out, const MonitorInfo& m) {
  objectWriter w(out);
  // Index 0 is a real position in the list, so it must be written, where integer() would otherwise
  // drop it.
  w.integer("index", m.Index, true);
  w.str("name", m.Name, true);
  w.integer("width", m.Width, true);
  w.integer("height", m.Height, true);
  w.boolean("primary", m.Primary);
  w.close();
}

// ---- Reading ----

struct parseError {
  std::string text;
};

// Nesting deeper than this is refused before parsing (the library's
// serialiser recurses, and no message needs more than a few levels).
constexpr int kMaxDepth = 32;

// Counts open brackets outside strings and stops at the first one over the limit: with limit 2,
// the third opening bracket fails. It does not check that brackets match; that is left to the
// parser.
bool depthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A strict one-pass JSON checker that builds nothing: it counts elements and
// nesting as it goes, so a hostile text costs no more than reading it.
class boundedScanner {
 public:
  // Text and limits are held without a copy, so both must outlive the scanner.
  boundedScanner(std::string_view text, const JsonLimits& limits) : t_(text), l_(limits) {}

  // Returns the top-level members in text order. The key is decoded, while value and text are cut
  // from the input as written: for {"a": 1} the key is a, the value is 1 and the text is "a": 1
  // with its quotes and space.
  std::vector<JsonMember> topObject() {
    if (t_.size() > l_.max_bytes) throw parseError{"too large"};
    std::vector<JsonMember> members;
    space();
    if (peek() != '{') throw parseError{"not an object"};
    // The object itself counts as one element at depth 1.
    enter(1);
    ++i_;
    space();
    if (peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        const std::size_t start = i_;
        JsonMember m;
        if (peek() != '"') throw parseError{"malformed json"};
        string(&m.key);
        // Decoded names are compared, so a name spelled with escapes still matches its plain
        // spelling. Only top-level names are checked. Each member's value counts as an element, so
        // max_elements also bounds this search.
        for (const auto& seen : members) {
          if (seen.key == m.key) throw parseError{"member " + m.key + " twice"};
        }
        space();
        expect(':');
        space();
        const std::size_t vstart = i_;
        value(1);
        // Cut before trailing space is skipped, so the slice ends with the value's last character.
        m.value = t_.substr(vstart, i_ - vstart);
        m.text = t_.substr(start, i_ - start);
        members.push_back(std::move(m));
        space();
        if (peek() == ',') {
          ++i_;
          space();
          // The top of the loop now demands a quote, so a comma right before the closing brace is
          // refused.
          continue;
        }
        expect('}');
        break;
      }
    }
    space();
    // Only white space may follow the object; a second value or stray text fails here.
    if (i_ != t_.size()) throw parseError{"malformed json"};
    return members;
  }

  // Decodes the string at the cursor into out (when given).
  void string(std::string* out) {
    expect('"');
    for (;;) {
      if (i_ >= t_.size()) throw parseError{"malformed json"};
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return;
      }
      // JSON allows control characters in strings only as escapes.
      if (c < 0x20) throw parseError{"control character in string"};
      if (c == '\\') {
        escape(out);
        continue;
      }
      // Whole sequences are checked and copied. Unlike writeString, which replaces bad bytes, the
      // scanner refuses them.
      const std::size_t n = utf8SequenceLength(t_, i_);
      if (n == 0) throw parseError{"invalid utf-8"};
      if (out) out->append(t_.substr(i_, n));
      i_ += n;
    }
  }

 private:
  // NUL stands for the end of the text. No JSON token starts with it, so running out of input and
  // a real NUL byte both fail as malformed.
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void expect(char c) {
    if (peek() != c) throw parseError{"malformed json"};
    ++i_;
  }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  void count() {
    // Exactly max_elements is still allowed; the next one throws.
    if (++elements_ > l_.max_elements) throw parseError{"too many elements"};
  }
  void enter(int depth) {
    count();
    if (depth > l_.max_depth) throw parseError{"nested too deeply"};
  }

  // Expects the cursor on the value's first character and leaves it just after the last. The depth
  // passed in is that of the enclosing container, so a list or object here is one deeper; plain
  // values add no depth. enter() throws before going further down, which bounds the recursion by
  // max_depth: with a limit of 2, a list in a list in the top object is refused.
  void value(int depth) {
    switch (peek()) {
      case '{': {
        enter(depth + 1);
        ++i_;
        space();
        if (peek() == '}') {
          ++i_;
          return;
        }
        for (;;) {
          // A nested member counts once for itself and once for its value, so {"b":1} inside
          // another object costs three elements. Top-level members count by their value alone.
          count();  // the member
          if (peek() != '"') throw parseError{"malformed json"};
          string(nullptr);
          space();
          expect(':');
          space();
          value(depth + 1);
          space();
          if (peek() == ',') {
            ++i_;
            space();
            continue;
          }
          expect('}');
          return;
        }
      }
      case '[': {
        enter(depth + 1);
        ++i_;
        space();
        if (peek() == ']') {
          ++i_;
          return;
        }
        for (;;) {
          // Called straight after a comma too, so a list ending in a comma fails: the closing
          // bracket is not the start of a value.
          value(depth + 1);
          space();
          if (peek() == ',') {
            ++i_;
            space();
            continue;
          }
          expect(']');
          return;
        }
      }
      case '"':
        count();
        string(nullptr);
        return;
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Whatever starts no other value is tried as a number, so stray characters end as a
        // malformed number.
        count();
        number();
    }
  }

  void literal(std::string_view word) {
    count();
    // Only the word itself is checked. Letters stuck to its end fail in the caller, which expects
    // a comma, a closing bracket or the end.
    if (t_.substr(i_, word.size()) != word) throw parseError{"malformed json"};
    i_ += word.size();
  }

  void digits() {
    const std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    // At least one digit is needed, so a lone minus, 1. and 1e are refused.
    if (i_ == start) throw parseError{"malformed number"};
  }
  void number() {
    if (peek() == '-') ++i_;
    // A leading zero stands alone: in 01 the number ends after the 0, and the caller then refuses
    // the 1.
    if (peek() == '0') {
      ++i_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++i_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      digits();
    }
  }

  unsigned hex4() {
    // The cursor is never past the end here, so the subtraction cannot wrap.
    if (t_.size() - i_ < 4) throw parseError{"malformed escape"};
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      // Each digit shifts the earlier ones up by four bits: 00e9 gives 0xE9. Both letter cases are
      // accepted.
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        throw parseError{"malformed escape"};
      }
    }
    return v;
  }

  void escape(std::string* out) {
    ++i_;  // the backslash
    const char c = peek();
    // When the text stops at the backslash, this steps past the end. The character read is then
    // NUL, and the switch throws before the cursor is used again.
    ++i_;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned cp = hex4();
        // A low half must not come first, and a high half must be followed at once by an escaped
        // low half; UTF-8 has no form for half a pair.
        if (cp >= 0xDC00 && cp <= 0xDFFF) throw parseError{"lone surrogate"};
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (t_.substr(i_, 2) != "\\u") throw parseError{"lone surrogate"};
          i_ += 2;
          const unsigned lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) throw parseError{"lone surrogate"};
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) core::AppendUtf8(*out, static_cast<char32_t>(cp));
        return;
      }
      default:
        throw parseError{"malformed escape"};
    }
    if (out) out->push_back(plain);
  }

  std::string_view t_;
  // Kept by reference, so a caller must not pass limits that end before the scan does.
  const JsonLimits& l_;
  std::size_t i_ = 0;
  std::size_t elements_ = 0;
};

// Null leaves the target as it was, just like a missing member; the other readers keep this rule
// too. A value of the wrong type throws and so fails the whole message.
void readString(const json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) throw parseError{std::string(key) + " is not a string"};
  out = v.get_ref<const std::string&>();
}

void readBool(const json& v, std::string_view key, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) throw parseError{std::string(key) + " is not a boolean"};
  out = v.get<bool>();
}

template <typename Int>
void readInt(const json& v, std::string_view key, Int& out) {
  if (v.is_null()) return;
  // The parser stores whole numbers from 0 up as unsigned and negative ones as signed, so both
  // kinds are handled.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared in 64 bits before narrowing: 70000 for a 16-bit unsigned field throws instead of
    // wrapping to 4464.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      throw parseError{std::string(key) + " out of range"};
    }
    out = static_cast<Int>(u);
    return;
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    // For an unsigned field the minimum is 0, so a negative number is refused. The test for s > 0
    // keeps negatives out of the unsigned comparison, where they would look huge.
    if (s < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
      throw parseError{std::string(key) + " out of range"};
    }
    out = static_cast<Int>(s);
    return;
  }
  // A number with a fraction or exponent ends here as well, even 1.0.
  throw parseError{std::string(key) + " is not an integer"};
}

void readDouble(const json& v, std::string_view key, double& out) {
  if (v.is_null()) return;
  // Whole numbers are accepted too: 5 reads as 5.0.
  if (!v.is_number()) throw parseError{std::string(key) + " is not a number"};
  const double d = v.get<double>();
  if (!std::isfinite(d)) throw parseError{std::string(key) + " out of range"};
  out = d;
}

void readStrings(const json& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_null()) return;
  if (!v.is_array()) throw parseError{std::string(key) + " is not a list"};
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    // A null entry stays in the list as an empty string, so the entries after it keep their
    // positions.
    std::string s;
    readString(e, key, s);
    out.push_back(std::move(s));
  }
}

void readRaw(const json& v, std::string& out) {
  if (v.is_null()) return;
  // The value is written out again, not copied: white space between tokens is lost.
  out = v.dump();
  if (out == "null") out.clear();  // a number too large for a double
}

// Reads a list of objects, with readOne filling each record. A null entry becomes a default record
// and keeps its place; any other entry that is not an object fails the message.
template <typename Record, typename Fn>
void readObjects(const json& v, std::string_view key, std::vector<Record>& out, Fn readOne) {
  if (v.is_null()) return;
  if (!v.is_array()) throw parseError{std::string(key) + " is not a list"};
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    Record r;
    if (!e.is_null()) {
      if (!e.is_object()) throw parseError{std::string(key) + " entry is not an object"};
      readOne(e, r);
    }
    out.push_back(std::move(r));
  }
}

void readRoster(const json& o, RosterViewer& r) {
  // Unknown names are passed over, so a sender may add members without breaking this reader.
  // Missing ones keep the record's defaults.
  for (const auto& [k, v] : o.items()) {
    if (k == "viewer_id") {
      readString(v, k, r.ViewerID);
    } else if (k == "viewer_name") {
      readString(v, k, r.ViewerName);
    } else if (k == "mode") {
      readString(v, k, r.Mode);
    } else if (k == "route") {
      readString(v, k, r.Route);
    } else if (k == "control_request") {
      readBool(v, k, r.ControlRequest);
    }
  }
}

void readMonitor(const json& o, MonitorInfo& m) {
  for (const auto& [k, v] : o.items()) {
    if (k == "index") {
      readInt(v, k, m.Index);
    } else if (k == "name") {
      readString(v, k, m.Name);
    } else if (k == "width") {
      readInt(v, k, m.Width);
    } else if (k == "height") {
      readInt(v, k, m.Height);
    } else if (k == "primary") {
      readBool(v, k, m.Primary);
    }
  }
}

using memberReader = void (*)(const json&, ControlMessage&);

// The table is built on the first call, which C++ makes thread-safe, and is only read afterwards.
// Its keys view string literals, so they stay valid. A new message member needs an entry here and
// a matching line in MarshalControlMessage, or it will travel in one direction only.
const std::unordered_map<std::string_view, memberReader>& memberReaders() {
  // clang-format off
  static const std::unordered_map<std::string_view, memberReader> readers = {
    {"type", [](const json& v, ControlMessage& m) { readString(v, "type", m.Type); }},
    {"code", [](const json& v, ControlMessage& m) { readString(v, "code", m.Code); }},
    {"formatted_code", [](const json& v, ControlMessage& m) { readString(v, "formatted_code", m.FormattedCode); }},
    {"host_id", [](const json& v, ControlMessage& m) { readString(v, "host_id", m.HostID); }},
    {"host_type", [](const json& v, ControlMessage& m) { readString(v, "host_type", m.HostType); }},
    {"viewer_id", [](const json& v, ControlMessage& m) { readString(v, "viewer_id", m.ViewerID); }},
    {"viewer_name", [](const json& v, ControlMessage& m) { readString(v, "viewer_name", m.ViewerName); }},
    {"pin", [](const json& v, ControlMessage& m) { readString(v, "pin", m.Pin); }},
    {"pin_matched", [](const json& v, ControlMessage& m) { readBool(v, "pin_matched", m.PinMatched); }},
    {"mode", [](const json& v, ControlMessage& m) { readString(v, "mode", m.Mode); }},
    {"control_request", [](const json& v, ControlMessage& m) { readBool(v, "control_request", m.ControlRequest); }},
    {"viewers", [](const json& v, ControlMessage& m) { readObjects(v, "viewers", m.Viewers, readRoster); }},
    {"monitors", [](const json& v, ControlMessage& m) { readObjects(v, "monitors", m.Monitors, readMonitor); }},
    {"monitor", [](const json& v, ControlMessage& m) { readInt(v, "monitor", m.Monitor); }},
    {"width", [](const json& v, ControlMessage& m) { readInt(v, "width", m.Width); }},
    {"height", [](const json& v, ControlMessage& m) { readInt(v, "height", m.Height); }},
    {"hostname", [](const json& v, ControlMessage& m) { readString(v, "hostname", m.Hostname); }},
    {"os", [](const json& v, ControlMessage& m) { readString(v, "os", m.OS); }},
    {"preset", [](const json& v, ControlMessage& m) { readString(v, "preset", m.Preset); }},
    {"reason", [](const json& v, ControlMessage& m) { readString(v, "reason", m.Reason); }},
    {"message", [](const json& v, ControlMessage& m) { readString(v, "message", m.Message); }},
    {"count", [](const json& v, ControlMessage& m) { readInt(v, "count", m.Count); }},
    {"remaining_authed", [](const json& v, ControlMessage& m) { readInt(v, "remaining_authed", m.RemainingAuthed); }},
    {"x", [](const json& v, ControlMessage& m) { readDouble(v, "x", m.X); }},
    {"y", [](const json& v, ControlMessage& m) { readDouble(v, "y", m.Y); }},
    {"button", [](const json& v, ControlMessage& m) { readString(v, "button", m.Button); }},
    {"deltaY", [](const json& v, ControlMessage& m) { readDouble(v, "deltaY", m.DeltaY); }},
    {"action", [](const json& v, ControlMessage& m) { readString(v, "action", m.Action); }},
    {"key", [](const json& v, ControlMessage& m) { readString(v, "key", m.Key); }},
    {"ctrl", [](const json& v, ControlMessage& m) { readBool(v, "ctrl", m.Ctrl); }},
    {"alt", [](const json& v, ControlMessage& m) { readBool(v, "alt", m.Alt); }},
    {"shift", [](const json& v, ControlMessage& m) { readBool(v, "shift", m.Shift); }},
    {"meta", [](const json& v, ControlMessage& m) { readBool(v, "meta", m.Meta); }},
    {"vk", [](const json& v, ControlMessage& m) { readInt(v, "vk", m.VK); }},
    {"scan", [](const json& v, ControlMessage& m) { readInt(v, "scan", m.Scan); }},
    {"ext", [](const json& v, ControlMessage& m) { readBool(v, "ext", m.Ext); }},
    {"keys", [](const json& v, ControlMessage& m) { readStrings(v, "keys", m.Keys); }},
    {"text", [](const json& v, ControlMessage& m) { readString(v, "text", m.Text); }},
    {"name", [](const json& v, ControlMessage& m) { readString(v, "name", m.Name); }},
    {"data_base64", [](const json& v, ControlMessage& m) { readString(v, "data_base64", m.DataBase64); }},
    {"ok", [](const json& v, ControlMessage& m) { readBool(v, "ok", m.OK); }},
    {"path", [](const json& v, ControlMessage& m) { readString(v, "path", m.Path); }},
    {"error", [](const json& v, ControlMessage& m) { readString(v, "error", m.Error); }},
    {"t", [](const json& v, ControlMessage& m) { readInt(v, "t", m.T); }},
    {"keep_host", [](const json& v, ControlMessage& m) { readBool(v, "keep_host", m.KeepHost); }},
    {"lan_addrs", [](const json& v, ControlMessage& m) { readStrings(v, "lan_addrs", m.LanAddrs); }},
    {"caps", [](const json& v, ControlMessage& m) { readStrings(v, "caps", m.Caps); }},
    {"lan_token", [](const json& v, ControlMessage& m) { readString(v, "lan_token", m.LanToken); }},
    {"sdp", [](const json& v, ControlMessage& m) { readString(v, "sdp", m.SDP); }},
    {"candidate", [](const json& v, ControlMessage& m) { readRaw(v, m.Candidate); }},
    {"req_id", [](const json& v, ControlMessage& m) { readString(v, "req_id", m.ReqID); }},
    {"paused", [](const json& v, ControlMessage& m) { readBool(v, "paused", m.Paused); }},
    {"payload", [](const json& v, ControlMessage& m) { readRaw(v, m.Payload); }},
  };
  // clang-format on
  return readers;
}

}  // namespace

// Writes the members in the fixed order of the calls below, so equal messages give equal text.
// Only the type is always present at the top level.
std::string MarshalControlMessage(const ControlMessage& m) {
  std::string out;
  // Room for the fields that can be large, to avoid repeated growth. It is only a hint: escaping
  // can make the text longer.
  out.reserve(64 + m.Text.size() + m.DataBase64.size() + m.SDP.size() + m.Candidate.size() + m.Payload.size());
  objectWriter w(out);
  w.str("type", m.Type, true);
  w.str("code", m.Code);
  w.str("formatted_code", m.FormattedCode);
  w.str("host_id", m.HostID);
  w.str("host_type", m.HostType);
  w.str("viewer_id", m.ViewerID);
  w.str("viewer_name", m.ViewerName);
  w.str("pin", m.Pin);
  w.boolean("pin_matched", m.PinMatched);
  w.str("mode", m.Mode);
  w.boolean("control_request", m.ControlRequest);
  if (!m.Viewers.empty()) {
    // After the key the list is written straight to the same string that the writer holds, which
    // then carries on after the closing bracket.
    w.key("viewers");
    out.push_back('[');
    for (std::size_t i = 0; i < m.Viewers.size(); ++i) {
      if (i) out.push_back(',');
      writeRoster(out, m.Viewers[i]);
    }
    out.push_back(']');
  }
  if (!m.Monitors.empty()) {
    w.key("monitors");
    out.push_back('[');
    for (std::size_t i = 0; i < m.Monitors.size(); ++i) {
      if (i) out.push_back(',');
      writeMonitor(out, m.Monitors[i]);
    }
    out.push_back(']');
  }
  // Zero is left out here, so a message for monitor 0 carries no such member.
  w.integer("monitor", m.Monitor);
  w.integer("width", m.Width);
  w.integer("height", m.Height);
  w.str("hostname", m.Hostname);
  w.str("os", m.OS);
  w.str("preset", m.Preset);
  w.str("reason", m.Reason);
  w.str("message", m.Message);
  w.integer("count", m.Count);
  w.integer("remaining_authed", m.RemainingAuthed);
  w.number("x", m.X);
  w.number("y", m.Y);
  w.str("button", m.Button);
  w.number("deltaY", m.DeltaY);
  w.str("action", m.Action);
  w.str("key", m.Key);
  w.boolean("ctrl", m.Ctrl);
  w.boolean("alt", m.Alt);
  w.boolean("shift", m.Shift);
  w.boolean("meta", m.Meta);
  w.integer("vk", m.VK);
  w.integer("scan", m.Scan);
  w.boolean("ext", m.Ext);
  w.strings("keys", m.Keys);
  w.str("text", m.Text);
  w.str("name", m.Name);
  w.str("data_base64", m.DataBase64);
  w.boolean("ok", m.OK);
  w.str("path", m.Path);
  w.str("error", m.Error);
  w.integer("t", m.T);
  w.boolean("keep_host", m.KeepHost);
  w.strings("lan_addrs", m.LanAddrs);
  w.str("lan_token", m.LanToken);
  w.str("sdp", m.SDP);
  w.raw("candidate", m.Candidate);
  w.str("req_id", m.ReqID);
  w.boolean("paused", m.Paused);
  w.raw("payload", m.Payload);
  w.strings("caps", m.Caps);
  w.close();
  return out;
}

// The comparison is exact, including case.
bool HasCapability(const ControlMessage& msg, std::string_view capability) {
  return std::find(msg.Caps.begin(), msg.Caps.end(), capability) != msg.Caps.end();
}

core::Result<ControlMessage> ParseControlMessage(std::string_view text) {
  // Must come before the parse, since it bounds the nesting that the library will see.
  if (!depthWithin(text, kMaxDepth)) return core::Error("invalid control message: nested too deeply");
  try {
    // With exceptions off, malformed text gives a discarded value. The catches below serve the
    // member readers and the library's other calls.
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return core::Error("invalid control message: malformed json");
    if (!doc.is_object()) return core::Error("invalid control message: not an object");
    ControlMessage m;
    const auto& readers = memberReaders();
    // One member that its reader refuses ends the loop, and the partly filled message is dropped;
    // no half-read message is returned.
    for (const auto& [k, v] : doc.items()) {
      const auto it = readers.find(k);
      if (it != readers.end()) it->second(v, m);
    }
    return m;
  } catch (const parseError& e) {
    return core::Error("invalid control message: " + e.text);
  } catch (const std::exception& e) {
    return core::Error(std::string("invalid control message: ") + e.what());
  }
}

// Keeps members with unknown names, which ParseControlMessage passes over, and refuses a top-level
// name that occurs twice.
core::Result<std::vector<JsonMember>> ScanJsonObject(std::string_view text, const JsonLimits& limits) {
  try {
    return boundedScanner(text, limits).topObject();
  } catch (const parseError& e) {
    return core::Error("invalid control message: " + e.text);
  }
}

// Decodes a value that starts at its opening quote, such as one cut out by ScanJsonObject. A value
// of another kind, a malformed string and an empty string all give an empty result, so the caller
// cannot tell them apart. Text after the closing quote is not looked at.
std::string JsonStringValue(std::string_view value) {
  if (value.empty() || value.front() != '"') return {};
  std::string out;
  try {
    // The scanner's constructor needs limits, though string() does not consult them. They are a
    // named local because the scanner keeps a reference.
    const JsonLimits limits{.max_bytes = value.size(), .max_depth = 1, .max_elements = 1};
    boundedScanner(value, limits).string(&out);
  } catch (const parseError&) {
    return {};
  }
  return out;
}

core::Result<ControlMessage> ParseControlMessage(std::string_view text, const JsonLimits& limits) {
  // The scan serves only as a gate and its members are dropped. The text is then read a second
  // time, and the fixed depth limit of the other overload still applies.
  if (auto scanned = ScanJsonObject(text, limits); !scanned) return scanned.error();
  return ParseControlMessage(text);
}

// A plain copy without checks: numbers were already held to their field's range when the message
// was parsed, and the action and key names are left for the receiver to interpret.
KeyEvent KeyEventFromMessage(const ControlMessage& m) {
  KeyEvent k;
  k.Action = m.Action;
  k.Key = m.Key;
  k.Code = m.Code;
  k.Ctrl = m.Ctrl;
  k.Alt = m.Alt;
  k.Shift = m.Shift;
  k.Meta = m.Meta;
  k.VK = m.VK;
  k.Scan = m.Scan;
  k.Ext = m.Ext;
  return k;
}

// Types are compared exactly, and one that is not listed gives false, so a new command must be
// added here to be accepted.
bool IsDirectChannelCommand(std::string_view type) {
  return type == msg::kQuality || type == msg::kRequestKeyframe || type == msg::kRequestControl ||
         type == msg::kSelectMonitor || type == msg::kMouseMove || type == msg::kMouseDown || type == msg::kMouseUp ||
         type == msg::kMouseWheel || type == msg::kKeyEvent || type == msg::kCombo || type == msg::kClipboardSet ||
         type == msg::kFileDrop;
}

// Starts from the list above and takes out three types: a mouse move gives true, a quality change
// false. A type outside that list also gives false, so false alone does not mean that a type is
// known or allowed.
bool RequiresControl(std::string_view type) {
  return IsDirectChannelCommand(type) && type != msg::kQuality && type != msg::kRequestKeyframe &&
         type != msg::kRequestControl;
}

}  // namespace kavo::protocol
