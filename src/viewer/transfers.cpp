/*
 * Builds the control messages that carry clipboard text and a single file, checking the limits
 * before anything is sent. Both functions only return the message or an error; sending is left to
 * the caller.
 */
#include "viewer/transfers.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/crypto.h"

namespace kavo::viewer {

core::Result<protocol::ControlMessage> ClipboardMessage(const std::string& text) {
  if (text.empty()) {
    return core::Error("clipboard is empty");
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kClipboardSet;
  // The limit counts bytes, not characters: a text of 262145 bytes loses its last one.
  m.Text = text.size() > kMaxClipboardBytes ? text.substr(0, kMaxClipboardBytes) : text;
  return m;
}

core::Result<protocol::ControlMessage> FileDropMessage(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    // A missing file can come back as a status without an error code, so one is set here to give
    // the message a reason.
    if (!ec) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return core::Errorf("stat {}: {}", path, ec.message());
  }
  if (fs::is_directory(st)) {
    return core::Error("cannot send a folder; select a single file");
  }
  const auto size = fs::file_size(path, ec);
  if (ec) {
    return core::Errorf("stat {}: {}", path, ec.message());
  }
  if (size == 0) {
    return core::Error("selected file is empty");
  }
  if (size > static_cast<std::uintmax_t>(kMaxFileBytes)) {
    return core::Error("file exceeds 4 MB limit");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return core::Errorf("open {}: cannot read file", path);
  }
  // Read one byte past the limit to notice a file that grew meanwhile.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(kMaxFileBytes) + 1);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is normal here; only the bad
  // bit means a real read error.
  if (in.bad()) {
    return core::Errorf("read {}: i/o error", path);
  }
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > static_cast<std::size_t>(kMaxFileBytes)) {
    return core::Error("file exceeds 4 MB limit");
  }
  // Both separators count on any platform: "C:\a\b.txt" and "/a/b.txt" both give "b.txt".
  const auto slash = path.find_last_of("/\\");
  protocol::ControlMessage m;
  m.Type = protocol::msg::kFileDrop;
  m.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  m.DataBase64 = core::Base64Encode(std::span<const std::uint8_t>(data));
  return m;
}

}  // namespace kavo::viewer
