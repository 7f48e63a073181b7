/*
 * Seals and opens bytes with the Windows data-protection API and finds the user's profile folder.
 * Both crypto calls pass the purpose as extra entropy and give the system-allocated result to one
 * helper that copies, wipes and frees it.
 */
#include "platform/windows/win_dpapi.h"

#include "platform/windows/win_api.h"

#include <dpapi.h>
#include <shlobj.h>

namespace kavo::platform::win {
namespace {

// A view, not a copy: the bytes must outlive the blob. The const_cast only fits the API's type.
DATA_BLOB blobOf(std::span<const std::uint8_t> b) {
  return DATA_BLOB{static_cast<DWORD>(b.size()), const_cast<BYTE*>(b.data())};
}

// The order matters: copy, then wipe, then LocalFree, so no plain bytes stay in the freed buffer.
std::vector<std::uint8_t> take(DATA_BLOB& out) {
  std::vector<std::uint8_t> v(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return v;
}

}  // namespace

core::Result<std::vector<std::uint8_t>> ProtectForUser(std::span<const std::uint8_t> plain, std::string_view purpose) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB entropy = blobOf({reinterpret_cast<const std::uint8_t*>(purpose.data()), purpose.size()});
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return core::Error("CryptProtectData failed: " + LastErrorText());
  }
  return take(out);
}

core::Result<std::vector<std::uint8_t>> UnprotectForUser(std::span<const std::uint8_t> sealed,
                                                         std::string_view purpose) {
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB entropy = blobOf({reinterpret_cast<const std::uint8_t*>(purpose.data()), purpose.size()});
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return core::Error("CryptUnprotectData failed: " + LastErrorText());
  }
  return take(out);
}

std::filesystem::path HomeDir() {
  if (const wchar_t* p = _wgetenv(L"USERPROFILE"); p != nullptr && *p != L'\0') return std::filesystem::path(p);
  PWSTR path = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path != nullptr) out = path;
  // The buffer is to be freed whether or not the call succeeded; null is accepted.
  CoTaskMemFree(path);
  return out;
}

}  // namespace kavo::platform::win
