/*
 * Finds out whether a newer release exists and replaces the running executable with it. Check
 * turns the origin's answer into a ReleaseInfo with a complete download URL and judges it through
 * IsNewerFor. DownloadAndVerify streams the body into a file and a hash at the same time, and the
 * file survives only when its last check has passed. PerformSelfUpdate chains that download, the
 * swap of the two files and the relaunch, stopping at the first failure. AdmitRelease runs in both
 * the check and the download, so a release passed straight to the download meets the same
 * conditions.
 */
#include "updater/updater.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/text.h"
#include "net/http.h"
#include "net/url.h"
#include "platform/process.h"
#include "updater/signing.h"

namespace kavo::updater {
namespace {

namespace fs = std::filesystem;

// The version record is small; anything beyond this is not read.
constexpr std::size_t kMaxVersionBody = 65536;
// Origins may hand downloads to another host; as many hops as common HTTP
// clients follow by default.
constexpr int kMaxRedirects = 10;

// Changes ASCII letters only, so the result does not depend on the locale. That is enough for hex
// digests and the ".exe" extension.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One shared error value that Check's data callback returns to stop the transfer. Check recognises
// it with core::Is and so tells its own stop from a real network failure.
const core::Error& errBodyLimit() {
  static const core::Error e("version record limit reached");
  return e;
}

// A key that is absent or null keeps the default of its field, while a present key of another type
// fails the whole record.
core::Result<ReleaseInfo> decodeRelease(std::string_view body) {
  nlohmann::json doc;
  try {
    std::istringstream in{std::string(body)};
    in >> doc;  // the first JSON value; what follows is not looked at
  } catch (const std::exception& e) {
    return core::Errorf("decode release: {}", e.what());
  }
  if (!doc.is_object()) return core::Error("decode release: not an object");
  ReleaseInfo r;
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // A number written with a fraction is refused: "build": 120 is taken, "build": 120.0 is a wrong
  // type.
  auto integer = [&](const char* key, std::int64_t& out) -> bool {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
  };
  if (!text("version", r.Version) || !integer("build", r.Build) || !text("download_url", r.DownloadURL) ||
      !text("sha256", r.SHA256) || !integer("size", r.Size) || !text("notes", r.Notes) ||
      !text("signature", r.Signature)) {
    return core::Error("decode release: a member has the wrong type");
  }
  return r;
}

// Removes a download that did not make it, unless kept.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  // The stream is closed before the removal because Windows does not delete a file that is still
  // open. Without a successful Open nothing is removed, so a file that was already at the path and
  // could not be opened stays.
  ~PartialFile() {
    if (created_ && !keep_) {
      out_.close();
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Creates missing parent directories and truncates what is at the path. DownloadAndVerify calls
  // it only once a good response head has arrived, so a refused request leaves no file behind.
  core::Status Open() {
    std::error_code ec;
    if (path_.has_parent_path()) {
      fs::create_directories(path_.parent_path(), ec);
      if (ec) return core::Errorf("create {}: {}", path_.parent_path().string(), ec.message());
    }
    out_.open(path_, std::ios::binary | std::ios::trunc);
    if (!out_) return core::Errorf("open {}: cannot create file", path_.string());
    created_ = true;
    using P = fs::perms;
    // This is mode 0755: the file is going to be run, and a newly created file has no execute
    // permission on POSIX systems. The outcome is not examined.
    fs::permissions(path_, P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec,
                    fs::perm_options::replace, ec);
    return core::Ok();
  }
  core::Status Write(std::span<const std::uint8_t> data) {
    out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out_) return core::Errorf("write {}: write failed", path_.string());
    return core::Ok();
  }
  // The stream buffers, so a full disk may show only when the rest is flushed here. Success of
  // every Write is therefore not enough to call the file complete.
  core::Status Close() {
    out_.close();
    if (out_.fail()) return core::Errorf("close {}: write failed", path_.string());
    return core::Ok();
  }
  void Keep() { keep_ = true; }

 private:
  fs::path path_;
  std::ofstream out_;
  bool created_ = false;
  bool keep_ = false;
};

core::Error wrapSystem(const char* prefix, const std::error_code& ec) {
  return core::Error::Wrap(prefix, core::Error(ec.message()));
}

}  // namespace

// Examples: "v1.2.3-beta" gives {1, 2, 3}, "2" gives {2, 0, 0} and "1.x.5" gives {1, 0, 5}. Parts
// after the third are ignored, and a pre-release compares equal to its final version.
std::array<std::int64_t, 3> parseSemverParts(std::string_view version) {
  std::string_view v = core::TrimSpace(version);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (auto cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::array<std::int64_t, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t dot = v.find('.');
    const std::string_view part = core::TrimSpace(v.substr(0, dot));
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The whole part must be digits, so "3rc" counts as 0 and not as 3. A number too large for 64
    // bits also leaves the 0.
    if (ec == std::errc() && end == part.data() + part.size() && n > 0) out[i] = n;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// With builds 120 against 100 the release is newer whatever its version says. With equal builds
// 1.10.0 beats 1.9.5, since the arrays compare as numbers from the major part on.
bool IsNewer(std::string_view currentVersion, std::int64_t currentBuild, const ReleaseInfo& release) {
  if (core::TrimSpace(release.DownloadURL).empty() || core::TrimSpace(release.SHA256).empty()) return false;
  if (release.Build > 0 && currentBuild > 0 && release.Build != currentBuild) return release.Build > currentBuild;
  return parseSemverParts(release.Version) > parseSemverParts(currentVersion);
}

// The running build itself is admitted: at build 100 a release with build 99 is refused and one
// with build 100 is not. Versions are compared only when one side has no build number.
core::Status AdmitRelease(const Settings& settings, const ReleaseInfo& release) {
  if (!settings.PublicKeys.empty() && !VerifyRelease(release, settings.PublicKeys)) {
    return core::Error("release signature missing or invalid");
  }
  // No roll-back: an older build is never installed, signed or not.
  const bool older = release.Build > 0 && settings.CurrentBuild > 0
                         ? release.Build < settings.CurrentBuild
                         : parseSemverParts(release.Version) < parseSemverParts(settings.CurrentVersion);
  if (older) return core::Error("release is older than the running build");
  return core::Ok();
}

// The comparison comes first, so a signature is verified only for a release that would be an
// update.
bool IsNewerFor(const Settings& settings, const ReleaseInfo& release) {
  return IsNewer(settings.CurrentVersion, settings.CurrentBuild, release) && AdmitRelease(settings, release).ok();
}

core::Result<CheckResult> Check(const core::Context& ctx, std::string_view origin, const Settings& settings) {
  std::string base(core::TrimSpace(origin));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The fallback applies after trimming, so an origin of only spaces or slashes also selects the
  // default.
  if (base.empty()) {
    base = std::string(core::TrimSpace(settings.DefaultOrigin));
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  if (base.empty()) return core::Error("no update origin configured");
  const std::string url =
      fmt::format("{}/api/version?os={}&arch={}", base, net::QueryEscape(settings.OS), net::QueryEscape(settings.Arch));

  std::string body;
  net::HttpGetOptions opt;
  opt.timeout = settings.CheckTimeout;
  opt.ca_file = settings.CAFile;
  opt.max_redirects = kMaxRedirects;
  // The client's own limit is lifted because on_data does the bounding: an overlong answer is to
  // be cut, not to fail the request.
  opt.max_body_bytes = std::numeric_limits<std::int64_t>::max();
  opt.on_head = [](const net::HttpResult& head) -> core::Status {
    if (head.status != 200) return core::Errorf("version check HTTP {}", head.status);
    return core::Ok();
  };
  opt.on_data = [&](std::span<const std::uint8_t> chunk, std::int64_t, std::int64_t) -> core::Status {
    // This cannot wrap below zero, as body never grows past the limit. With 65000 bytes held and a
    // chunk of 1000, 536 are appended and the transfer stops.
    const std::size_t room = kMaxVersionBody - body.size();
    body.append(reinterpret_cast<const char*>(chunk.data()), std::min(room, chunk.size()));
    if (body.size() >= kMaxVersionBody) return errBodyLimit();  // stop reading
    return core::Ok();
  };
  auto got = net::HttpGet(url, opt, ctx);
  // Reaching the limit is no failure here. The bytes kept are decoded, which works if the first
  // JSON value ends within them.
  if (!got && !core::Is(got.error(), errBodyLimit())) return got.error();

  auto release = decodeRelease(body);
  if (!release) return release.error();
  // For build 120 and a file name "app.exe" this gives "/downloads/app.exe?v=120". It must come
  // before the next step, which puts the origin in front of such a path.
  if (release->DownloadURL.empty() && release->Build > 0) {
    release->DownloadURL = fmt::format("/downloads/{}?v={}", settings.DefaultFileName, release->Build);
  }
  if (!release->DownloadURL.empty() && release->DownloadURL.front() == '/') {
    release->DownloadURL = base + release->DownloadURL;
  }
  CheckResult out;
  // Judged after the URL has been filled in, because a release without one is never newer, and
  // before the move below empties the record.
  out.Newer = IsNewerFor(settings, *release);
  out.Release = std::move(*release);
  return out;
}

core::Status DownloadAndVerify(const core::Context& ctx, const fs::path& dest, bool requireExeHeader,
                               const Progress& progress, const ReleaseInfo& release, const Settings& settings) {
  if (auto st = AdmitRelease(settings, release); !st) return st;
  const std::string want = lower(core::TrimSpace(release.SHA256));
  // Only the length is checked before the network is used. Characters that are not hex digits make
  // the final comparison fail instead.
  if (want.size() != 64) return core::Error("invalid release sha256 checksum");
  // Without a size from the release the download is bounded by the setting.
  const std::int64_t limit = release.Size > 0 ? release.Size : settings.MaxDownloadBytes;

  // From here on every return runs the destructor, which deletes the download unless Keep was
  // reached.
  PartialFile file(dest);
  core::Sha256Hasher hasher;
  std::string header;
  std::int64_t received = 0;
  std::int64_t total = -1;

  net::HttpGetOptions opt;
  opt.timeout = settings.DownloadTimeout;
  opt.ca_file = settings.CAFile;
  opt.max_redirects = kMaxRedirects;
  opt.max_body_bytes = std::numeric_limits<std::int64_t>::max();
  opt.on_head = [&](const net::HttpResult& head) -> core::Status {
    if (head.status != 200) return core::Errorf("download failed: HTTP {}", head.status);
    // Lets an oversized download fail before the file is created. If the release names a size, the
    // bytes received decide and not this header.
    if (release.Size <= 0 && head.content_length > limit) {
      return core::Errorf("download larger than {} bytes", limit);
    }
    // A content length of 0 or less gives way to the release's size, and is passed on as it is
    // when there is none.
    total = head.content_length >= 1 ? head.content_length : release.Size > 0 ? release.Size : head.content_length;
    return file.Open();
  };
  opt.on_data = [&](std::span<const std::uint8_t> chunk, std::int64_t, std::int64_t) -> core::Status {
    if (chunk.empty()) return core::Ok();
    // Gathers the first two bytes across chunks, since the first chunk may hold just one.
    for (std::size_t i = 0; header.size() < 2 && i < chunk.size(); ++i) header.push_back(static_cast<char>(chunk[i]));
    if (auto st = file.Write(chunk); !st) return st;
    hasher.Update(chunk);
    received += static_cast<std::int64_t>(chunk.size());
    // Ends the transfer in the chunk that crosses the limit, so the file exceeds it by less than
    // one chunk. A download that is too short is found after the end.
    if (received > limit) {
      if (release.Size > 0) return core::Errorf("size mismatch: got {} bytes, want {}", received, release.Size);
      return core::Errorf("download larger than {} bytes", limit);
    }
    if (progress) progress(received, total);
    return core::Ok();
  };
  auto got = net::HttpGet(release.DownloadURL, opt, ctx);
  if (!got) return got.error();
  if (auto st = file.Close(); !st) return st;

  if (received == 0) return core::Error("downloaded binary is empty");
  if (release.Size > 0 && received != release.Size) {
    return core::Errorf("size mismatch: got {} bytes, want {}", received, release.Size);
  }
  if (requireExeHeader && header != "MZ") return core::Error("downloaded file is not a valid Windows executable");
  const std::string have = hasher.FinalHex();
  if (have != want) return core::Errorf("sha256 checksum mismatch: got {}, want {}", have, want);
  file.Keep();
  return core::Ok();
}

// Windows lets a running executable be renamed but not overwritten or deleted, hence the move
// aside. Both paths should be on one volume, as a rename does not copy between volumes.
core::Status ApplyAtomicSwap(const fs::path& current, const fs::path& fresh) {
  const fs::path old(current.string() + ".old");
  std::error_code ec;
  fs::remove(old, ec);
  fs::rename(current, old, ec);
  if (ec) return wrapSystem("stage running executable", ec);
  fs::rename(fresh, current, ec);
  if (ec) {
    // The undo has its own error code, so the message still tells why the activation failed.
    std::error_code back;
    fs::rename(old, current, back);
    return wrapSystem("activate updated executable", ec);
  }
  return core::Ok();
}

// The ".old" file is the executable that was swapped out. While its process still runs, Windows
// refuses the deletion and the file stays until a later call.
void CleanupOld(const fs::path& path) {
  fs::path p = path;
  if (core::TrimSpace(p.string()).empty()) {
    auto exe = platform::ExecutablePath();
    if (!exe) return;
    p = *exe;
  }
  std::error_code ec;
  fs::remove(p.string() + ".old", ec);
  fs::remove(p.string() + ".new", ec);
}

core::Status PerformSelfUpdate(const core::Context& ctx, const Progress& progress, const ReleaseInfo& release,
                               const Settings& settings) {
  auto exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  fs::path current = *exe;
  std::error_code ec;
  // Through a symbolic link the target is replaced and the link stays. If resolving fails, the
  // path is used as the platform gave it.
  if (auto resolved = fs::canonical(current, ec); !ec) current = resolved;
  const fs::path fresh(current.string() + ".new");
  const bool requireHeader = lower(current.extension().string()) == ".exe";
  // The new file is complete and closed when this returns, so it can be renamed. If the swap then
  // fails, it remains as ".new" for CleanupOld.
  if (auto st = DownloadAndVerify(ctx, fresh, requireHeader, progress, release, settings); !st) return st;
  if (auto st = ApplyAtomicSwap(current, fresh); !st) return st;
  return Relaunch(current, platform::ProcessArguments());
}

core::Status Relaunch(const fs::path& exe, const std::vector<std::string>& args) {
  return platform::StartDetached(exe, args);
}

}  // namespace kavo::updater
