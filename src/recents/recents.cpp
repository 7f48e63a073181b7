/*
 * Keeps a short list of recent connections in a JSON file, with the PINs sealed by the platform
 * layer. RecordWithPin is the full round trip: it loads the list, merges the new connection into
 * its old entry, puts it in front and saves the result. No list is held between calls, so the file
 * is the only state. Load and Save take an empty path to mean that nothing is stored.
 */
#include "recents/recents.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/userstate.h"
#include "protocol/session.h"

namespace kavo::recents {
namespace {

namespace fs = std::filesystem;

std::string trim(std::string_view s) { return std::string(core::TrimSpace(s)); }

std::string cleanPin(std::string_view pin) {
  // White space is trimmed before the cut, so leading blanks do not use up the 16 bytes.
  std::string p = trim(pin);
  if (p.size() > kMaxPinBytes) p.resize(kMaxPinBytes);
  return p;
}

// A string member, "" when absent or null; nothing when of another type
// (the file is then not a list of entries).
std::optional<std::string> textMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string FallbackHostname(std::string_view code) { return "Kavo " + protocol::FormatCodeSpaced(code); }

std::string FormatTime(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(t));
}

std::string DefaultPath() {
  const std::string home = platform::UserHomeDir();
  if (home.empty()) return "";
  return (fs::path(home) / ".kavo" / "recents.json").string();
}

std::vector<Entry> Load(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last argument turns exceptions off: a syntax error gives a discarded value, which the next
  // line tests.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return {};

  // Save passes this same folder to ProtectPin, so both sides have to derive it from the path in
  // the same way.
  const fs::path keyDir = fs::path(path).parent_path();
  std::vector<Entry> out;
  for (const auto& item : doc) {
    if (item.is_null()) continue;
    if (!item.is_object()) return {};
    auto code = textMember(item, "code");
    auto host = textMember(item, "hostname");
    auto pin = textMember(item, "pin");
    auto last = textMember(item, "last_used");
    // One member of the wrong type, such as a numeric code, discards the whole list, whereas a
    // text code without six digits costs only its own entry.
    if (!code || !host || !pin || !last) return {};
    if (out.size() >= kMaxEntries) continue;  // the rest must still be well-formed
    auto norm = protocol::NormalizeCode(*code);
    if (!norm) continue;
    bool seen = false;
    // Codes are compared in normalised form, so "123-456" and "123456" count as the same machine.
    for (const auto& e : out) seen = seen || e.Code == *norm;
    if (seen) continue;
    Entry e;
    e.Code = *norm;
    e.Hostname = trim(*host);
    if (e.Hostname.empty()) e.Hostname = FallbackHostname(e.Code);
    if (!pin->empty()) {
      auto plain = platform::UnprotectPin(keyDir, *pin);
      e.Pin = cleanPin(plain ? *plain : *pin);
    }
    e.LastUsed = trim(*last);
    out.push_back(std::move(e));
  }
  return out;
}

core::Status Save(const std::string& path, const std::vector<Entry>& list) {
  if (path.empty()) return core::Ok();
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  // A bare file name has no parent folder, and there is then nothing to create.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::Errorf("create {}: {}", dir.string(), ec.message());
    // 0755 where the platform has permission bits, as for the host file's folder.
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < list.size() && i < kMaxEntries; ++i) {
    const Entry& e = list[i];
    nlohmann::ordered_json item;
    item["code"] = e.Code;
    item["hostname"] = e.Hostname;
    if (!e.Pin.empty()) {
      // The document is built in full before ReplaceFile runs, so a failure here leaves the stored
      // file as it was.
      auto sealed = platform::ProtectPin(dir, e.Pin);
      if (!sealed) {
        // Never fall back to writing the PIN in the clear.
        return core::Error::Wrap("protect pin", sealed.error());
      }
      item["pin"] = *sealed;
    }
    item["last_used"] = e.LastUsed;
    doc.push_back(std::move(item));
  }
  // A host name is whatever the far side reported: invalid UTF-8 is replaced, not fatal.
  return platform::ReplaceFile(target, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

Recorded RecordWithPin(const std::string& path, std::string_view code, std::string_view hostname, std::string_view pin,
                       std::chrono::system_clock::time_point now) {
  auto norm = protocol::NormalizeCode(code);
  if (!norm) return Recorded{Load(path), norm.error()};
  std::vector<Entry> stored = Load(path);
  Entry fresh{*norm, trim(hostname), cleanPin(pin), FormatTime(now)};
  for (const auto& e : stored) {
    if (e.Code != fresh.Code) continue;
    if (fresh.Hostname.empty()) fresh.Hostname = e.Hostname;
    if (fresh.Pin.empty()) fresh.Pin = e.Pin;
    break;
  }
  // This comes after the merge so that a stored name wins over the made-up one.
  if (fresh.Hostname.empty()) fresh.Hostname = FallbackHostname(fresh.Code);

  Recorded out;
  out.List.push_back(std::move(fresh));
  for (auto& e : stored) {
    if (out.List.size() >= kMaxEntries) break;
    // The new entry is read back from the list because fresh has been moved from. With eight
    // stored entries, a new code pushes out the oldest, while a known code only changes places.
    if (e.Code != out.List.front().Code) out.List.push_back(std::move(e));
  }
  out.Status = Save(path, out.List);
  return out;
}

}  // namespace kavo::recents
