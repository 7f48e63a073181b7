#include <chrono>
#include <fstream>
#include <system_error>

#include "agent/agent.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/time.h"
#include "protocol/filename.h"

namespace kavo::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxDropBytes = 4u << 20;
constexpr std::size_t kMaxDropBase64 = 5592408;  // Base64 length of 4 MiB with padding (and some line breaks)
constexpr std::size_t kMaxClipboardBytes = 256u << 10;

bool pathFree(const fs::path& p) {
  // The link itself is examined, so a dangling symlink counts as taken. Errors other than "not
  // found" yield another type and count as taken too.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

}  // namespace

// First free path for name in folder: "name", "stem (1).ext" … "stem (999).ext",
// else a time-stamped name.
std::filesystem::path uniqueTargetPath(const fs::path& folder, const std::string& name) {
  fs::path first = folder / name;
  if (pathFree(first)) {
    return first;
  }
  auto [stem, ext] = protocol::SplitExtension(name);
  for (int i = 1; i <= 999; ++i) {
    fs::path p = folder / fmt::format("{} ({}){}", stem, i, ext);
    if (pathFree(p)) {
      return p;
    }
  }
  return folder / fmt::format("{}_{}{}", stem, core::UnixMillis() / 1000, ext);
}

void HostAgent::onFileDrop(const protocol::ControlMessage& m) {
  const std::string name = protocol::SanitizeFilename(m.Name);
  protocol::ControlMessage ack;
  ack.Type = protocol::msg::kFileDropAck;
  ack.ViewerID = m.ViewerID;
  ack.Name = name;
  auto fail = [&](std::string_view text) {
    ack.Error = std::string(text);
    (void)sendJSONToViewer(m.ViewerID, ack);
  };
  // Refuses oversized input before spending memory on decoding. The extra 1/38 leaves room for a
  // two-character line break per 76 characters: 5592408 + 147168 = 5739576. The exact limit is
  // applied to the decoded bytes below.
  if (m.DataBase64.size() > kMaxDropBase64 + kMaxDropBase64 / 38) {
    fail("File exceeds 4 MB limit.");
    return;
  }
  auto data = core::Base64Decode(m.DataBase64);
  if (!data) {
    fail("Invalid base64 payload.");
    return;
  }
  if (data->empty() || data->size() > kMaxDropBytes) {
    fail("File exceeds 4 MB limit.");
    return;
  }
  if (dropsDir_.empty()) {
    fail("Failed to create drops folder.");
    return;
  }
  fs::path path;
  {
    std::lock_guard lock(dropMu_);  // the free-name search and the write go together
    std::error_code ec;
    fs::create_directories(dropsDir_, ec);
    if (ec) {
      fail("Failed to create drops folder.");
      return;
    }
    path = uniqueTargetPath(dropsDir_, name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
      // Flushed here so that a write error still in the buffer shows in the check below, which
      // also catches a failed open.
      out.flush();
    }
    if (!out) {
      fail("Failed to save file on host.");
      return;
    }
  }
  // May differ from the requested name when that was taken, so the acknowledgement carries this
  // one.
  const std::string finalName = path.filename().string();
  {
    std::lock_guard lock(mu_);
    lastDropName_ = finalName;
  }
  ack.OK = true;
  ack.Name = finalName;
  ack.Path = (fs::path("Desktop") / "Kavo-Drops" / finalName).string();
  (void)sendJSONToViewer(m.ViewerID, ack);
  core::Logf("[kavo] saved dropped file: {} ({} bytes)", path.string(), data->size());
  notifyChange();
}

void HostAgent::clipboardLoop(const core::Context& ctx) {
  while (!ctx.Wait(cfg_.Tuning.ClipboardPoll)) {
    std::lock_guard announce(announceMu_);
    std::string last;
    {
      std::lock_guard lock(mu_);
      if (roster_.Empty() || !connected_) {
        continue;
      }
      last = lastClipText_;
    }
    if (!plat_.Clipboard) {
      continue;
    }
    auto text = plat_.Clipboard->GetText();
    if (!text || text->empty() || *text == last || text->size() > kMaxClipboardBytes) {
      continue;
    }
    {
      std::lock_guard lock(mu_);
      lastClipText_ = *text;
    }
    protocol::ControlMessage sync;
    sync.Type = protocol::msg::kClipboardSync;
    sync.Text = *text;
    (void)sendJSONBroadcast(sync);
  }
}

}  // namespace kavo::agent
