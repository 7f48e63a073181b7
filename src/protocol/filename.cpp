#include "protocol/filename.h"

#include <array>

#include "core/text.h"

namespace kavo::protocol {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; an invalid or truncated sequence yields
// U+FFFD and consumes one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    ++i;
    return kReplacement;
  }
  if (s.size() - i < len) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char c = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool isControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Start of the last code point of non-empty valid UTF-8 text.
std::size_t lastCodePointStart(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80 && s.size() - i < 3) --i;
  return i > 0 ? i - 1 : 0;
}

// Unicode white space at the end (the text is valid UTF-8 here).
std::string_view trimSpaceRight(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = lastCodePointStart(s);
    std::size_t i = start;
    const char32_t cp = decodeUtf8(s, i);
    if (!isUnicodeSpace(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Unicode white space at both ends.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t i = 0;
    const char32_t cp = decodeUtf8(s, i);
    if (!isUnicodeSpace(cp)) break;
    s.remove_prefix(i);
  }
  return trimSpaceRight(s);
}

std::string_view trimDotsSpacesRight(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::string_view trimDotsSpacesLeft(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  return s;
}

// The longest prefix of s of at most n bytes that ends on a code point
// boundary.
std::string_view utf8Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// Cuts a name to at most 120 bytes on a code point boundary, keeping an
// extension of 1 to 20 bytes.
std::string shorten(std::string_view name) {
  if (name.size() <= kMaxFilenameBytes) return std::string(name);
  const auto ext = splitExtension(name).second;
  if (!ext.empty() && ext.size() <= 20) {
    std::string out(utf8Prefix(name, kMaxFilenameBytes - ext.size()));
    out.append(ext);
    return out;
  }
  // The cut may expose white space, dots or spaces at the end; trim them as
  // step 5 does.
  std::string_view cut = utf8Prefix(name, kMaxFilenameBytes);
  for (std::size_t before = 0; before != cut.size();) {
    before = cut.size();
    cut = trimDotsSpacesRight(trimSpaceRight(cut));
  }
  if (cut.empty()) return std::string(kDefaultDropName);
  return std::string(cut);
}

}  // namespace

std::pair<std::string_view, std::string_view> SplitExtension(std::string_view name) { return splitExtension(name); }

bool IsReservedDeviceName(std::string_view name) {
  std::string_view seg = name.substr(0, name.find('.'));
  while (!seg.empty() && seg.back() == ' ') seg.remove_suffix(1);
  std::string upper(seg);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto r : kFixed) {
    if (upper == r) return true;
  }
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::string SanitizeFilename(std::string_view input) {
  // 1-2: unify separators, drop NULs, keep the last path element.
  std::string unified;
  unified.reserve(input.size());
  for (char c : input) {
    if (c == '\0') continue;
    unified.push_back(c == '\\' ? '/' : c);
  }
  std::string_view base = unified;
  if (const auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);

  // 3: drive prefix.
  if (base.size() >= 2 && base[1] == ':' &&
      ((base[0] >= 'A' && base[0] <= 'Z') || (base[0] >= 'a' && base[0] <= 'z'))) {
    base.remove_prefix(2);
  }

  // 4: characters.
  std::string cleaned;
  cleaned.reserve(base.size());
  for (std::size_t i = 0; i < base.size();) {
    const char32_t cp = decodeUtf8(base, i);
    if (isControl(cp)) continue;
    switch (cp) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        cleaned.push_back('_');
        break;
      default:
        core::AppendUtf8(cleaned, cp);
    }
  }

  // 5-6: trimming.
  std::string_view name = trimDotsSpacesLeft(trimDotsSpacesRight(trimSpace(cleaned)));
  if (name.empty()) return std::string(kDefaultDropName);

  // 8: device names get a prefix.
  std::string result;
  if (IsReservedDeviceName(name)) result = "file_";
  result.append(name);

  // 9: length.
  if (result.size() <= kMaxFilenameBytes) return result;
  result = shorten(result);
  // Cutting can leave a device name (a long run of spaces after one); the
  // prefix makes the first segment safe and survives a second cut.
  if (IsReservedDeviceName(result)) result = shorten("file_" + result);
  return result;
}

}  // namespace kavo::protocol
