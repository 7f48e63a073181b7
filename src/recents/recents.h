#pragma once

// The recent-connections store: the last machines this user connected to as
// a viewer, most recent first, in <home>/.kavo/recents.json.
//
// Only one thread (the UI thread, or the command-line viewer) reads and writes
// the file; there is no locking. Writes go through a ".tmp" file and a rename
// so that a reader never sees a half-written file.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavo::recents {

inline constexpr std::size_t kMaxEntries = 8;
inline constexpr std::size_t kMaxPinBytes = 16;

struct Entry {
  std::string Code;      // 6 ASCII digits
  std::string Hostname;  // never empty once loaded or recorded
  std::string Pin;       // at most 16 bytes; empty: none (stored protected)
  std::string LastUsed;  // RFC 3339 UTC, whole seconds, "Z"

  bool operator==(const Entry&) const = default;
};

// <home>/.kavo/recents.json, or empty when there is no home folder.
std::string DefaultPath();

// The stored list; any problem (no path, no file, damaged content) gives an
// empty list. Invalid and repeated codes are dropped (the first occurrence
// wins), at most 8 entries are kept.
std::vector<Entry> Load(const std::string& path);

// Writes the first 8 entries (PINs protected for this user). No-op for an
// empty path.
core::Status Save(const std::string& path, const std::vector<Entry>& list);

struct Recorded {
  std::vector<Entry> List;  // the new list, also when saving failed
  core::Status Status;
};

// Records a successful connection to code: it moves to the front with
// LastUsed = now, keeping its stored host name and PIN when the new ones are
// blank. An invalid code changes nothing and returns the stored list with the
// normalisation error.
Recorded RecordWithPin(const std::string& path, std::string_view code, std::string_view hostname, std::string_view pin,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "Kavo " followed by the code with a space after its third digit.
std::string FallbackHostname(std::string_view code);

// now as RFC 3339 in UTC with whole seconds: "2026-12-18T19:20:46Z".
std::string FormatTime(std::chrono::system_clock::time_point now);

}  // namespace kavo::recents
