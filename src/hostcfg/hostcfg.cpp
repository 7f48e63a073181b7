/*
 * Keeps a host's code and PIN in a small JSON file. Load reports no errors: what it cannot use
 * leaves the field empty. Save seals the PIN with ProtectPin and Load opens it with UnprotectPin,
 * both given the folder of the file. Code and PIN pass the same normalising steps in both
 * directions.
 */
#include "hostcfg/hostcfg.h"
#ifdef KAVO_HOSTCFG_WINDOWS
#include "platform/windows/win_services.h"
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "hostcfg/pinvault.h"
#include "protocol/session.h"

namespace kavo::hostcfg {
namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one look the same to callers.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

core::Status writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return core::Errorf("open {}: cannot create file", path.string());
  }
  std::error_code ec;
  // Access is narrowed to the owner before the content goes in, not after.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Pushes buffered data out so that a late write error shows in the check below.
  out.flush();
  if (!out) {
    return core::Errorf("write {}: write failed", path.string());
  }
  return core::Ok();
}

}  // namespace

std::string HomeDir() {
#ifdef KAVO_HOSTCFG_WINDOWS
  // The Windows profile folder (a HOME inherited from other tools is not it).
  return platform::win::HomeDir().string();
#endif
  // HOME is the home folder the system reports on Linux; USERPROFILE is the
  // Windows profile folder.
  if (auto h = envOr("HOME"); !h.empty()) {
    return h;
  }
  return envOr("USERPROFILE");
}

std::string DefaultPath() {
  std::string home = HomeDir();
  if (home.empty()) {
    return "";
  }
  return (fs::path(home) / ".kavo" / "host.json").string();
}

std::string CleanPin(std::string_view pin) {
  pin = trim(pin);
  // Trimming comes first, so leading blanks do not use up the 16 places. The limit counts bytes
  // and may cut a multi-byte character.
  return std::string(pin.substr(0, 16));
}

HostConfig Load(const std::string& path) {
  HostConfig out;
  if (path.empty()) {
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return out;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The false turns exceptions off; broken JSON comes back as a discarded value instead.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return out;
  }
  if (auto it = doc.find("code"); it != doc.end() && it->is_string()) {
    // A code that does not normalise leaves Code empty, and the PIN is still read.
    if (auto code = protocol::NormalizeCode(it->get<std::string>())) {
      out.Code = *code;
    }
  }
  if (auto it = doc.find("pin"); it != doc.end() && it->is_string()) {
    const std::string stored = it->get<std::string>();
    auto plain = UnprotectPin(fs::path(path).parent_path(), stored);
    // Sealed or plain, the PIN is cleaned again, so a hand-edited file obeys the same length
    // limit.
    out.Pin = CleanPin(plain ? *plain : stored);
  }
  return out;
}

core::Status Save(const std::string& path, std::string_view code, std::string_view pin) {
  if (path.empty()) {
    return core::Ok();
  }
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  std::error_code ec;
  // A bare file name has no parent folder, so there is nothing to create.
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) {
      return core::Errorf("create {}: {}", dir.string(), ec.message());
    }
  }
  // A code that does not normalise is stored as given; Load applies the same check and drops it.
  std::string storedCode(code);
  if (auto norm = protocol::NormalizeCode(code)) {
    storedCode = *norm;
  }
  nlohmann::ordered_json doc;
  doc["code"] = storedCode;
  // An empty PIN leaves the key out, and Load then returns an empty Pin.
  if (std::string clean = CleanPin(pin); !clean.empty()) {
    auto sealed = ProtectPin(dir, clean);
    if (!sealed) {
      // Never fall back to writing the PIN in the clear.
      return core::Error::Wrap("protect pin", sealed.error());
    }
    doc["pin"] = *sealed;
  }
  const std::string content = doc.dump(2) + "\n";

  // The temporary file lies beside the target, so the rename stays within one folder and replaces
  // the old file only once the new content is complete.
  const fs::path tmp(path + ".tmp");
  bool viaTemp = writeFile(tmp, content).ok();
  if (viaTemp) {
    fs::rename(tmp, target, ec);
    if (ec) {
      // This reuses ec, so the rename's error is lost; viaTemp carries the failure on.
      fs::remove(tmp, ec);
      viaTemp = false;
    }
  }
  if (!viaTemp) {
    // Last resort when the temporary file or the rename fails: the target is overwritten in place,
    // and this write alone decides the returned status.
    return writeFile(target, content);
  }
  return core::Ok();
}

}  // namespace kavo::hostcfg
