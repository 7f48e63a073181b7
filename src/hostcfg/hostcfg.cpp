#include "hostcfg/hostcfg.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/text.h"
#include "platform/userstate.h"
#include "protocol/session.h"

namespace kavo::hostcfg {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string HomeDir() { return platform::UserHomeDir(); }

std::string DefaultPath() {
  std::string home = HomeDir();
  if (home.empty()) {
    return "";
  }
  return (fs::path(home) / ".kavo" / "host.json").string();
}

std::string CleanPin(std::string_view pin) {
  pin = core::TrimSpace(pin);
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
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return out;
  }
  if (auto it = doc.find("code"); it != doc.end() && it->is_string()) {
    if (auto code = protocol::NormalizeCode(it->get<std::string>())) {
      out.Code = *code;
    }
  }
  if (auto it = doc.find("pin"); it != doc.end() && it->is_string()) {
    const std::string stored = it->get<std::string>();
    auto plain = platform::UnprotectPin(fs::path(path).parent_path(), stored);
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
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) {
      return core::Errorf("create {}: {}", dir.string(), ec.message());
    }
  }
  std::string storedCode(code);
  if (auto norm = protocol::NormalizeCode(code)) {
    storedCode = *norm;
  }
  nlohmann::ordered_json doc;
  doc["code"] = storedCode;
  if (std::string clean = CleanPin(pin); !clean.empty()) {
    auto sealed = platform::ProtectPin(dir, clean);
    if (!sealed) {
      // Never fall back to writing the PIN in the clear.
      return core::Error::Wrap("protect pin", sealed.error());
    }
    doc["pin"] = *sealed;
  }
  const std::string content = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return platform::ReplaceFile(target, content);
}

}  // namespace kavo::hostcfg
