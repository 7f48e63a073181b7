// kavo-release: makes the key pair that signs releases and signs a build into
// a releases folder served by `kavo-relay --releases DIR`.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/error.h"
#include "updater/signing.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using kavo::core::Error;
using kavo::core::Errorf;
using kavo::core::Status;

constexpr const char* kUsage =
    "usage:\n"
    "  kavo-release keygen PRIVATE_KEY_FILE\n"
    "      writes a new Ed25519 private key (mode 0600) and prints its public key\n"
    "  kavo-release pubkey PRIVATE_KEY_FILE\n"
    "      prints the public key of a private key\n"
    "  kavo-release sign --key FILE --version V --build N [--notes TEXT] [--os OS] [--arch ARCH]\n"
    "                    [--name FILE_NAME] BUILD RELEASES_DIR\n"
    "      copies BUILD to RELEASES_DIR/<os>-<arch>/ and writes its signed release.json\n";

// Binary mode keeps line endings unchanged, so the size and hash that sign computes are those of
// the bytes on disk. The whole file is held in memory.
kavo::core::Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Errorf("read {}: cannot open", p.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes a neighbouring .tmp file and renames it over p, so a reader of p sees the old content or
// the complete new one. Being in the same folder keeps the rename within one file system.
Status writeFile(const fs::path& p, std::string_view data, fs::perms perms) {
  const fs::path tmp(p.string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Errorf("write {}: cannot create", tmp.string());
    std::error_code ec;
    // Set while the file is still empty, so key bytes are not written under the default mode. The
    // replace option sets exactly these bits, whatever the umask left.
    fs::permissions(tmp, perms, fs::perm_options::replace, ec);
    if (ec) return Errorf("restrict {}: {}", tmp.string(), ec.message());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Pushes out the stream's buffer so that an error such as a full disk shows up here, before
    // the rename replaces the previous file.
    if (!out.flush()) return Errorf("write {}: write failed", tmp.string());
  }
  // The stream was closed at the end of the block above; Windows may refuse to rename a file that
  // is still open.
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) return Errorf("rename {}: {}", tmp.string(), ec.message());
  return kavo::core::Ok();
}

// Lowercase letters, digits and '_': what the relay accepts as os and arch.
bool plainWord(std::string_view s) {
  // Between 1 and 32 characters. As '-' is refused, the one that joins os and arch in the folder
  // name is the only one there: linux and x86_64 give linux-x86_64.
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// An existing file stops the command, because replacing a private key would lose the old one. The
// public key is printed only after the private one has been stored.
Status keygen(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(file, ec)) return Errorf("{} exists; not overwritten", file.string());
  auto pair = kavo::updater::GenerateKeyPair();
  if (!pair) return pair.error();
  if (auto st = writeFile(file, pair->PrivatePem, fs::perms::owner_read | fs::perms::owner_write); !st) return st;
  std::printf("private key written to %s\n", file.string().c_str());
  std::printf("public key: %s\n", pair->PublicKey.c_str());
  std::printf("build with: -DKAVO_UPDATE_KEYS=%s\n", pair->PublicKey.c_str());
  return kavo::core::Ok();
}

// Derives the public key from the PEM, so a lost public key can be printed again. The key is the
// only thing written to stdout.
Status pubkey(const fs::path& file) {
  auto pem = readFile(file);
  if (!pem) return pem.error();
  auto pub = kavo::updater::PublicKeyOf(*pem);
  if (!pub) return pub.error();
  std::printf("%s\n", pub->c_str());
  return kavo::core::Ok();
}

// Works in two halves: arguments are checked and the build is read, hashed and signed before
// anything is created in the releases folder, so a bad option or key leaves that folder as it was.
// Then the executable is written, and release.json last, so a new record does not appear before
// the file it names.
Status sign(const std::vector<std::string>& args) {
  std::map<std::string, std::string> opt;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // rfind with position 0 tests the prefix only. Arguments without "--" are collected in order,
    // so BUILD and RELEASES_DIR may stand before, between or after the options.
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    // "--notes=a=b" gives the name notes and the value "a=b". The value is copied before resize
    // cuts it off the name.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Errorf("option --{} needs a value", name);
    }
    if (name != "key" && name != "version" && name != "build" && name != "notes" && name != "os" && name != "arch" &&
        name != "name") {
      return Errorf("unknown option --{}", name);
    }
    // When an option is repeated, the last one wins.
    opt[name] = value;
  }
  if (positional.size() != 2) return Error("sign needs BUILD and RELEASES_DIR");
  if (!opt.count("key") || !opt.count("version") || !opt.count("build")) {
    return Error("sign needs --key, --version and --build");
  }
  const fs::path build = positional[0];
  const fs::path dir = positional[1];
  const auto settings = kavo::updater::BuildSettings();
  // Without --os or --arch the release is filed under the platform this tool was itself built for.
  const std::string os = opt.count("os") ? opt["os"] : settings.OS;
  const std::string arch = opt.count("arch") ? opt["arch"] : settings.Arch;
  if (!plainWord(os) || !plainWord(arch)) return Error("--os and --arch are lowercase words");
  const std::string name = opt.count("name") ? opt["name"] : build.filename().string();
  // The name becomes a file in the release folder, so separators, a drive colon and a leading dot
  // are refused. release.json is reserved because the record written at the end would replace the
  // executable. A BUILD path ending in a slash has no file name and is caught as empty.
  if (name.empty() || name.front() == '.' || name.find_first_of("/\\:") != std::string::npos ||
      name == "release.json") {
    return Errorf("bad file name {:?}", name);
  }

  kavo::updater::ReleaseInfo rel;
  rel.Version = opt["version"];
  try {
    std::size_t used = 0;
    // stoll throws on text without a number and on overflow, but accepts a numeric prefix: for
    // "12x" it returns 12 with used at 2, while the length is 3. The throw below sends that case,
    // zero and negatives to the same handler.
    rel.Build = std::stoll(opt["build"], &used);
    if (used != opt["build"].size() || rel.Build <= 0) throw std::invalid_argument("build");
  } catch (const std::exception&) {
    return Errorf("invalid --build {:?}", opt["build"]);
  }
  // Looking up an option that was not given yields an empty string, and the record then leaves
  // notes out.
  rel.Notes = opt["notes"];
  auto data = readFile(build);
  if (!data) return data.error();
  if (data->empty()) return Errorf("{} is empty", build.string());
  // Hash and size have to be filled in before SignRelease, which is handed rel; the record below
  // copies the same fields, so don't change them in between.
  rel.SHA256 = kavo::core::Sha256Hex(*data);
  rel.Size = static_cast<std::int64_t>(data->size());
  auto pem = readFile(opt["key"]);
  if (!pem) return pem.error();
  auto sig = kavo::updater::SignRelease(*pem, rel);
  if (!sig) return sig.error();

  const fs::path folder = dir / (os + "-" + arch);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Errorf("create {}: {}", folder.string(), ec.message());
  using P = fs::perms;
  // Mode 0755: anyone may read and run the executable, and the owner may replace it. The record
  // gets 0644.
  const auto exePerms = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  if (auto st = writeFile(folder / name, *data, exePerms); !st) return st;
  // ordered_json keeps the keys in the order they are added here, where the plain json type would
  // sort them.
  nlohmann::ordered_json rec;
  rec["version"] = rel.Version;
  rec["build"] = rel.Build;
  rec["file"] = name;
  rec["sha256"] = rel.SHA256;
  rec["size"] = rel.Size;
  if (!rel.Notes.empty()) rec["notes"] = rel.Notes;
  rec["signature"] = *sig;
  const auto recPerms = P::owner_read | P::owner_write | P::group_read | P::others_read;
  if (auto st = writeFile(folder / "release.json",
                          rec.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", recPerms);
      !st)
    return st;
  // The casts match %lld on platforms where the 64-bit integer type is long and not long long.
  std::printf("signed %s %s (build %lld, %lld bytes, sha256 %s) into %s\n", name.c_str(), rel.Version.c_str(),
              static_cast<long long>(rel.Build), static_cast<long long>(rel.Size), rel.SHA256.c_str(),
              folder.string().c_str());
  return kavo::core::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name, and copes with an argc of zero, where there is none to skip.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    // Help that was asked for goes to stdout with status 0; a call without arguments is a usage
    // error, on stderr with status 2.
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string cmd = args[0];
  args.erase(args.begin());
  // A starting value only: each path that reaches the check below has replaced it, and the else
  // branch returns by itself.
  Status st = Error("unknown command");
  // A wrong number of arguments for keygen or pubkey falls through to the usage text and status 2,
  // whereas sign reports its own argument errors with status 1.
  if ((cmd == "keygen" || cmd == "pubkey") && args.size() == 1) {
    st = cmd == "keygen" ? keygen(args[0]) : pubkey(args[0]);
  } else if (cmd == "sign") {
    st = sign(args);
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!st) {
    std::fprintf(stderr, "kavo-release: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
