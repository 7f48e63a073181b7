#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http.h"

namespace kavo::relay {

// root joined with a URL path whose segments are plain names: no "..",
// no hidden names (leading "."), no back-slashes or NUL bytes, and no symbolic
// link that leads out of root.
core::Result<std::filesystem::path> SafeJoin(const std::filesystem::path& root, std::string_view url_path);

// GET and HEAD of files below a folder; a folder serves its index.html.
class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root) : root_(std::move(root)) {}
  net::HttpResponse Serve(const net::HttpRequest& req) const;

 private:
  std::filesystem::path root_;
};

// The updater's endpoints over a releases folder laid out as
//   <dir>/<os>-<arch>/release.json   {"version", "build", "file", "notes", optional "sha256", "size", "download_url",
//                                     "signature"}
//   <dir>/<os>-<arch>/<file>         the executable
// GET /api/version?os=&arch= answers the release record, with "sha256" and
// "size" computed from the file when release.json leaves them out and
// "download_url" defaulting to /downloads/<os>-<arch>/<file>; "signature" is
// passed through as written.
// GET /downloads/<os>-<arch>/<file> (and /downloads/<file> from the folder
// itself) serves the file.
class Releases {
 public:
  explicit Releases(std::filesystem::path dir) : dir_(std::move(dir)) {}
  net::HttpResponse Version(const net::HttpRequest& req) const;
  net::HttpResponse Download(const net::HttpRequest& req) const;

 private:
  struct Digest {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    std::string sha256;
  };
  core::Result<Digest> digestOf(const std::filesystem::path& file) const;

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Digest> digests_;  // by file path
};

// Content type by file extension.
std::string_view ContentTypeFor(const std::filesystem::path& file);

}  // namespace kavo::relay
