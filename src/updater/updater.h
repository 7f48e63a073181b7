#pragma once

// The self-updater: asks the update origin whether a newer build exists,
// downloads it next to the running executable, verifies it, swaps the files
// while the old executable runs and starts the new one.
//
// Releases may be signed (signing.h). When the build carries release keys, a
// release without a valid signature is never newer and never installed, and
// no release older than the running build is installed, signed or not.
//
// Threads: every operation may run on any thread; Check and PerformSelfUpdate
// block (run them on a worker) and end early when their context is cancelled.
// The progress callback is called on the downloading thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavo::updater {

inline constexpr std::string_view kCurrentVersion = "1.0.0";
inline constexpr std::int64_t kCurrentBuild = 100;

// The record answered by the version endpoint; unknown keys are ignored.
struct ReleaseInfo {
  std::string Version;      // "version": "v1.2.3-beta" style
  std::int64_t Build = 0;   // "build": <= 0 means none
  std::string DownloadURL;  // "download_url": absolute, or "/path" on the origin
  std::string SHA256;       // "sha256": 64 hex digits, either case
  std::int64_t Size = 0;    // "size": <= 0 means unknown
  std::string Notes;        // "notes"
  std::string Signature;    // "signature": Base64 Ed25519 signature (signing.h)
};

// What a build knows about updates. BuildSettings() holds this build's values;
// tests pass their own.
struct Settings {
  std::string CurrentVersion{kCurrentVersion};
  std::int64_t CurrentBuild = kCurrentBuild;
  // Used when Check gets an empty origin; empty: none built in.
  std::string DefaultOrigin;
  // Base64 raw Ed25519 public keys; several for key rotation. Empty: releases
  // are taken unsigned, protected by their digest only.
  std::vector<std::string> PublicKeys;
  // Download bound when the release gives no size.
  std::int64_t MaxDownloadBytes = std::int64_t{256} << 20;
  std::string OS;               // "os" of the version query
  std::string Arch;             // "arch" of the version query
  std::string DefaultFileName;  // of the download URL when the release has none
  std::string CAFile;           // extra trusted CA for https (PEM); empty: system store only
  core::Duration CheckTimeout = std::chrono::seconds(8);
  core::Duration DownloadTimeout = std::chrono::seconds(300);
};

// This build's settings: version, build, default origin, release keys and the
// download bound from the build configuration; OS and architecture of the build.
Settings BuildSettings();

// (major, minor, patch): white space trimmed, one leading "v" dropped, cut at
// the first "-" or "+"; a part that is not a positive number counts as 0.
std::array<std::int64_t, 3> parseSemverParts(std::string_view version);

// Build numbers decide when both are > 0; otherwise (or when equal) the
// versions do. A release without download URL or digest is never newer.
bool IsNewer(std::string_view currentVersion, std::int64_t currentBuild, const ReleaseInfo& release);

// IsNewer against settings, false too when the release is not admitted.
bool IsNewerFor(const Settings& settings, const ReleaseInfo& release);

// Whether a release may be installed: its signature verifies against one of
// the keys (when keys are configured) and it is not older than the running
// build. Error texts: "release signature missing or invalid",
// "release is older than the running build".
core::Status AdmitRelease(const Settings& settings, const ReleaseInfo& release);

struct CheckResult {
  ReleaseInfo Release;
  bool Newer = false;
};

// GET origin + "/api/version?os=&arch=" (8 s). The origin is trimmed of white
// space and trailing slashes; empty means settings.DefaultOrigin. A missing
// download URL becomes "/downloads/<file>?v=<build>"; a path gets the origin.
core::Result<CheckResult> Check(const core::Context& ctx, std::string_view origin,
                                const Settings& settings = BuildSettings());

// (bytes so far, expected total); total is the content length, else the
// release's size, else -1.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// Downloads release.DownloadURL into dest and verifies size, executable header
// ("MZ", when required) and SHA-256. Every failure, cancellation included,
// deletes dest. progress may be empty.
core::Status DownloadAndVerify(const core::Context& ctx, const std::filesystem::path& dest, bool requireExeHeader,
                               const Progress& progress, const ReleaseInfo& release,
                               const Settings& settings = BuildSettings());

// current -> current.old, then fresh -> current; when the second step fails
// the first is undone.
core::Status ApplyAtomicSwap(const std::filesystem::path& current, const std::filesystem::path& fresh);

// Deletes path.old and path.new, ignoring errors; a blank path means the
// running executable.
void CleanupOld(const std::filesystem::path& path = {});

// Download next to the running executable (symbolic links resolved), verify,
// swap and Relaunch with this process's arguments. The caller then ends the
// process.
core::Status PerformSelfUpdate(const core::Context& ctx, const Progress& progress, const ReleaseInfo& release,
                               const Settings& settings = BuildSettings());

// Starts exe with args in a process group of its own, without waiting.
core::Status Relaunch(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace kavo::updater
