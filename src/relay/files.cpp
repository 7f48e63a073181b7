/*
 * Answers GET and HEAD requests from files on disk, for a static site and for a releases folder.
 * StaticFiles::Serve and Releases::Download turn the request path into a file path with SafeJoin,
 * check that it is a regular file and let fileResponse read it whole into the response.
 * Releases::Version reads release.json instead and fills in what it leaves out. Hashes come from
 * digestOf, whose cache under mu_ is the only state that changes between requests.
 */
#include "relay/files.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"

namespace kavo::relay {

namespace fs = std::filesystem;

namespace {

// This is 512 MiB, or 536,870,912 bytes. A served file is held in memory as a whole, so the limit
// also bounds the memory one response takes.
constexpr std::uintmax_t kMaxServedBytes = 512ull << 20;

// The test for a leading dot covers ".", ".." and hidden names, and the colon rules out Windows
// drive prefixes. A '/' is not refused here, so callers split the path or test for it themselves.
bool plainSegment(std::string_view s) {
  if (s.empty() || s.front() == '.') {
    return false;
  }
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\\' || c == '\0' || c == ':'; });
}

// Lowercase letters, digits and '_' only: the os and arch of a release.
bool plainWord(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Compares whole components, so "/srv/web2" is not inside "/srv/web" although the text begins
// alike. It looks only at the names, so both paths must already be resolved; a path equal to root
// counts as within.
bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) {
      break;  // trailing separator of root
    }
    if (q == p.end() || *r != *q) {
      return false;
    }
  }
  return true;
}

core::Result<std::string> readFile(const fs::path& p, std::uintmax_t max) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) {
    return core::Error("not found");
  }
  // The size is tested before the buffer is allocated; a file of exactly max bytes still passes.
  if (size > max) {
    return core::Error("file too large");
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return core::Error("not found");
  }
  std::string data(size, '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  // A file that shrank after it was measured ends up here, because fewer bytes arrive than the
  // buffer was sized for.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    return core::Error("read failed");
  }
  return data;
}

net::HttpResponse fileResponse(const net::HttpRequest& req, const fs::path& p) {
  auto data = readFile(p, kMaxServedBytes);
  if (!data) {
    // The choice of status depends on the exact message text in readFile, so the two must be
    // changed together. Both cases send the same body.
    return net::HttpResponse::Text(data.error().Message() == "file too large" ? 500 : 404, "not found\n");
  }
  net::HttpResponse r;
  r.status = 200;
  r.content_type = ContentTypeFor(p);
  r.headers["X-Content-Type-Options"] = "nosniff";
  if (req.method != "HEAD") {
    r.body = std::move(*data);
  }
  return r;
}

bool readable(const net::HttpRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

}  // namespace

std::string_view ContentTypeFor(const fs::path& file) {
  static const std::map<std::string, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  std::string ext = file.extension().string();
  // The cast to unsigned char matters because tolower is undefined for negative values. Thanks to
  // this step ".HTML" finds ".html".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

core::Result<fs::path> SafeJoin(const fs::path& root, std::string_view url_path) {
  fs::path p = root;
  std::size_t pos = 0;
  // Empty segments are skipped, so "/a//b/" joins "a" and "b", and an empty path gives root
  // itself. After the last segment pos is one past the size, which ends the loop.
  while (pos <= url_path.size()) {
    std::size_t end = url_path.find('/', pos);
    if (end == std::string_view::npos) {
      end = url_path.size();
    }
    const std::string_view seg = url_path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty()) {
      continue;
    }
    if (!plainSegment(seg)) {
      return core::Error("unsafe path");
    }
    p /= std::string(seg);
  }
  std::error_code ec;
  // The root is resolved too; if it were itself reached through a symbolic link, the resolved file
  // would not begin with its unresolved form.
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec) {
    return core::Error("no root folder");
  }
  // weakly_canonical accepts a path whose tail does not exist, so success does not mean that the
  // file is there. Callers test that themselves.
  const fs::path real = fs::weakly_canonical(p, ec);
  if (ec || !within(realRoot, real)) {
    return core::Error("unsafe path");
  }
  return real;
}

net::HttpResponse StaticFiles::Serve(const net::HttpRequest& req) const {
  if (!readable(req)) {
    return net::HttpResponse::Text(405, "method not allowed\n");
  }
  auto p = SafeJoin(root_, req.path);
  if (!p) {
    return net::HttpResponse::Text(404, "not found\n");
  }
  std::error_code ec;
  fs::path file = *p;
  if (fs::is_directory(file, ec)) {
    file /= "index.html";
  }
  if (!fs::is_regular_file(file, ec)) {
    return net::HttpResponse::Text(404, "not found\n");
  }
  return fileResponse(req, file);
}

// A cached digest is used while size and modification time both still match. Hashing runs outside
// the lock so that a large file does not hold up other requests; two callers may then hash the
// same file, and the later result replaces the earlier.
core::Result<Releases::Digest> Releases::digestOf(const fs::path& file) const {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) {
    return core::Error("release file missing");
  }
  {
    std::lock_guard lock(mu_);
    auto it = digests_.find(file.string());
    if (it != digests_.end() && it->second.size == size && it->second.mtime == mtime) {
      return it->second;
    }
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return core::Error("release file missing");
  }
  core::Sha256Hasher h;
  std::vector<char> buf(64 * 1024);
  std::uintmax_t total = 0;
  while (in && total <= kMaxServedBytes) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the end-of-file state, but the bytes it did
    // deliver still have to be hashed.
    const auto n = in.gcount();
    if (n <= 0) {
      break;
    }
    h.Update({reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n)});
    total += static_cast<std::uintmax_t>(n);
  }
  // The modification time is the one taken before reading, so a write during hashing makes the
  // entry mismatch on the next call.
  Digest d{total, mtime, h.FinalHex()};
  std::lock_guard lock(mu_);
  digests_[file.string()] = d;
  return d;
}

net::HttpResponse Releases::Version(const net::HttpRequest& req) const {
  if (!readable(req)) {
    return net::HttpResponse::Text(405, "method not allowed\n");
  }
  auto get = [&](const char* key) {
    auto it = req.query.find(key);
    return it == req.query.end() ? std::string() : it->second;
  };
  const std::string os = get("os");
  const std::string arch = get("arch");
  // Both words become part of a folder name without going through SafeJoin, so this check has to
  // come first. A missing parameter arrives as an empty string and fails here as well.
  if (!plainWord(os) || !plainWord(arch)) {
    return net::HttpResponse::Text(400, "os and arch required\n");
  }
  const std::string platform = os + "-" + arch;
  const fs::path folder = dir_ / platform;
  auto text = readFile(folder / "release.json", 1 << 20);
  if (!text) {
    return net::HttpResponse::Text(404, "no release\n");
  }
  const auto in = nlohmann::json::parse(*text, nullptr, false);
  // A syntax error gives a discarded value, which is not an object either, so this one test covers
  // both cases.
  if (!in.is_object()) {
    return net::HttpResponse::Text(500, "bad release.json\n");
  }
  auto str = [&](const char* key) {
    auto it = in.find(key);
    // A member of the wrong type counts as absent: a size written as a string becomes 0 and is
    // then taken from the file.
    return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* key) -> std::int64_t {
    auto it = in.find(key);
    return it != in.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  nlohmann::ordered_json out;
  out["version"] = str("version");
  out["build"] = num("build");
  std::string url = str("download_url");
  std::string sha = str("sha256");
  std::int64_t size = num("size");
  const std::string file = str("file");
  if (!file.empty()) {
    // plainSegment lets '/' through, so it is tested separately to keep the file directly in its
    // platform folder.
    if (!plainSegment(file) || file.find('/') != std::string::npos) {
      return net::HttpResponse::Text(500, "bad release.json\n");
    }
    // The file is opened only when a value is missing, and each value is filled in on its own: a
    // sha256 that was given stays even if the size has to be computed.
    if (sha.empty() || size <= 0) {
      auto d = digestOf(folder / file);
      if (!d) {
        return net::HttpResponse::Text(500, "release file missing\n");
      }
      if (sha.empty()) {
        sha = d->sha256;
      }
      if (size <= 0) {
        size = static_cast<std::int64_t>(d->size);
      }
    }
    if (url.empty()) {
      url = "/downloads/" + platform + "/" + file;
    }
  }
  out["download_url"] = url;
  out["sha256"] = sha;
  out["size"] = size;
  if (const std::string notes = str("notes"); !notes.empty()) {
    out["notes"] = notes;
  }
  // The publisher's signature over version, build, sha256 and size.
  if (const std::string signature = str("signature"); !signature.empty()) {
    out["signature"] = signature;
  }
  net::HttpResponse r;
  r.status = 200;
  r.content_type = "application/json";
  r.headers["Cache-Control"] = "no-store";
  r.body = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

net::HttpResponse Releases::Download(const net::HttpRequest& req) const {
  if (!readable(req)) {
    return net::HttpResponse::Text(405, "method not allowed\n");
  }
  constexpr std::string_view kPrefix = "/downloads/";
  std::string_view rest = req.path;
  if (rest.substr(0, kPrefix.size()) != kPrefix) {
    return net::HttpResponse::Text(404, "not found\n");
  }
  rest.remove_prefix(kPrefix.size());
  // At most one folder level: <os>-<arch>/<file> or <file>.
  if (std::count(rest.begin(), rest.end(), '/') > 1) {
    return net::HttpResponse::Text(404, "not found\n");
  }
  auto p = SafeJoin(dir_, rest);
  std::error_code ec;
  // p is tested first because the later conditions dereference it. The name is checked on the
  // resolved path, so a link that leads to release.json is refused too.
  if (!p || p->filename() == "release.json" || !fs::is_regular_file(*p, ec)) {
    return net::HttpResponse::Text(404, "not found\n");
  }
  auto r = fileResponse(req, *p);
  if (r.status == 200) {
    // The type is replaced only on success, so that an error keeps its text type.
    r.content_type = "application/octet-stream";
  }
  return r;
}

}  // namespace kavo::relay
