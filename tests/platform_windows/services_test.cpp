/*
 * Exercises the Windows services against the real system: clipboard, registry auto-start, OS name,
 * timer and per-user data protection. Most tests write something through the wrapper and read it
 * back, and some call the Win32 API directly to set up a state the wrapper cannot produce, such as
 * an image-only clipboard or one held by another thread. The clipboard is shared by the whole
 * session, so each test that reads it first sets its contents. Registry and file tests use
 * randomly named locations to stay clear of real settings and of other runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "core/crypto.h"
#include "core/sync.h"
#include "hostcfg/hostcfg.h"
#include "platform/userstate.h"
#include "platform/windows/win_dpapi.h"
#include "platform/windows/win_api.h"
#include "platform/windows/win_clipboard.h"
#include "platform/windows/win_dpapi.h"
#include "platform/windows/win_services.h"

namespace kavo::platform::win {
namespace {

namespace fs = std::filesystem;

TEST(Clipboard, RoundTripsUnicodeText) {
  WindowsClipboard clip;
  // The samples cover characters outside ASCII, an emoji that needs a surrogate pair in UTF-16,
  // line endings that must stay as they are, and an empty text, which must read back as a success.
  for (const std::string text : {"hello", "grüße, 世界 🙂", "line1\r\nline2", ""}) {
    ASSERT_TRUE(clip.SetText(text).ok()) << text;
    auto got = clip.GetText();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, text);
  }
}

TEST(Clipboard, AnImageWithoutTextReadsAsEmpty) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  // Text left by an earlier test would otherwise still be there and hide the case under test.
  EmptyClipboard();
  // Clipboard memory has to be movable. The size is the header plus one 32-bit pixel, matching the
  // 1 x 1 image described below.
  HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE, sizeof(BITMAPINFOHEADER) + 4);
  ASSERT_NE(dib, nullptr);
  auto* bi = static_cast<BITMAPINFOHEADER*>(GlobalLock(dib));
  *bi = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 1, 1, 1, 32, BI_RGB, 4, 0, 0, 0, 0};
  GlobalUnlock(dib);
  // On success the system owns the memory, so the test must not free it.
  ASSERT_NE(SetClipboardData(CF_DIB, dib), nullptr);
  CloseClipboard();
  auto got = WindowsClipboard().GetText();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "");
}

// While another thread holds the clipboard open, a text with NUL still gets
// its own error: it is refused before the clipboard is opened.
TEST(Clipboard, TextWithNulIsRefusedBeforeOpening) {
  WindowsClipboard clip;
  core::Event opened, release;
  std::thread holder([&] {
    // The clipboard is held by a window of another thread.
    HWND w = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (w != nullptr && OpenClipboard(w)) {
      opened.Set();
      release.Wait();
      CloseClipboard();
    }
    if (w != nullptr) DestroyWindow(w);
  });
  ASSERT_TRUE(opened.WaitFor(std::chrono::seconds(5)));
  // This plain text shows that the clipboard really is held, which gives the different error of
  // the next call its meaning.
  auto busy = clip.SetText("plain");
  // The explicit length of 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would end after "a".
  auto nul = clip.SetText(std::string("a\0b", 3));
  // The holder blocks on this event, so joining before setting it would hang.
  release.Set();
  holder.join();
  ASSERT_FALSE(busy.ok());
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(busy.error().Message().rfind("OpenClipboard failed: ", 0), 0u) << busy.error().Message();
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Message().find("OpenClipboard"), std::string::npos) << nul.error().Message();
}

TEST(Services, AutoStartIsWrittenQuotedAndRemoved) {
  WindowsServices::Options o;
  o.RunKey = L"Software\\KavoTest\\Run-" + Widen(core::RandomHex(6));
  WindowsServices svc(o);
  EXPECT_FALSE(svc.IsAutoStartEnabled());
  EXPECT_TRUE(svc.SetAutoStart(false).ok());  // nothing to remove
  ASSERT_TRUE(svc.SetAutoStart(true).ok());
  EXPECT_TRUE(svc.IsAutoStartEnabled());
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  // The quotes keep a path with spaces together as one program name when the command line is
  // parsed.
  EXPECT_EQ(svc.AutoStartValue(), L"\"" + *exe + L"\"");
  ASSERT_TRUE(svc.SetAutoStart(false).ok());
  EXPECT_FALSE(svc.IsAutoStartEnabled());
  RegDeleteKeyW(HKEY_CURRENT_USER, o.RunKey.c_str());
}

TEST(Services, OSNameFromTheVersionQuery) {
  // Windows 10 and 11 both report major version 10, so the build decides: 21999 is still 10 and
  // 22000 is the first 11. Major version 6 gets the generic name without a build.
  struct Case {
    unsigned long Major, Build;
    const char* Want;
  } cases[] = {{6, 9600, "Windows x64"},
               {10, 19045, "Windows 10 (Build 19045)"},
               {10, 21999, "Windows 10 (Build 21999)"},
               {10, 22000, "Windows 11 (Build 22000)"}};
  for (const Case& c : cases) EXPECT_EQ(FormatOSName(c.Major, c.Build), c.Want);
  // The test environment selects Windows 10.
  EXPECT_TRUE(std::regex_match(WindowsServices().OSName(), std::regex("Windows 10 \\(Build [0-9]+\\)")))
      << WindowsServices().OSName();
}

TEST(Services, DropsDirIsOnTheProfileDesktop) {
  EXPECT_EQ(WindowsServices().DropsDir(), HomeDir() / "Desktop" / "Kavo-Drops");
  EXPECT_FALSE(HomeDir().empty());
}

TEST(Services, TimerAndDPIPreparationRun) {
  WindowsServices svc;
  svc.InitDPIAwareness();
  auto undo = svc.EnableLowLatencyTimer();
  ASSERT_TRUE(static_cast<bool>(undo));
  undo();
}

TEST(DPAPI, RoundTripAndTamper) {
  const std::string secret = "4821-pin";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  auto sealed = ProtectForUser(bytes, "purpose");
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  // Reaching the end of the blob means the plain bytes do not occur in it.
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), secret.begin(), secret.end()), sealed->end());
  auto open = UnprotectForUser(*sealed, "purpose");
  ASSERT_TRUE(open.ok()) << open.error().Message();
  EXPECT_EQ(std::string(open->begin(), open->end()), secret);
  // The purpose is bound to the blob, so the same user with another purpose cannot open it.
  EXPECT_FALSE(UnprotectForUser(*sealed, "other").ok());
  auto bad = *sealed;
  bad.back() ^= 0x55;  // the blob's signature
  EXPECT_FALSE(UnprotectForUser(bad, "purpose").ok());
}

TEST(DPAPI, HostFilePinIsProtectedAndReadBack) {
  const fs::path dir = fs::temp_directory_path() / ("kavo-dpapi-" + core::RandomHex(6));
  const std::string path = (dir / "host.json").string();
  // The directory has not been created here, so Save must make it.
  ASSERT_TRUE(hostcfg::Save(path, "123456", "2468").ok());
  std::ifstream in(path);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The code "123456" does not contain "2468", so a match could not come from that field.
  EXPECT_EQ(content.find("2468"), std::string::npos) << content;
  EXPECT_FALSE(fs::exists(dir / std::string(platform::kPinKeyFile)));  // no key file next to it on Windows
  const hostcfg::HostConfig cfg = hostcfg::Load(path);
  EXPECT_EQ(cfg.Code, "123456");
  EXPECT_EQ(cfg.Pin, "2468");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kavo::platform::win
