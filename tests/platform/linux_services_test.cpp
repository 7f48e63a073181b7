/*
 * Checks the Linux service layer, mostly through pure functions that take file contents and
 * environment values as arguments, so results do not depend on the machine. The autostart and drop
 * folder test works on real files under a temporary home directory. Its steps build on each other:
 * enable, inspect, disable, then change the desktop folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "platform/linux/linux_services.h"
#include "platform/process.h"

namespace kavo::platform::x11 {
namespace {

// PRETTY_NAME wins over NAME, values may be unquoted, and an empty kernel version drops its part
// of the text.
TEST(LinuxServices, OSName) {
  EXPECT_EQ(
      FormatOSName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64"),
      "Linux (Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64)");
  EXPECT_EQ(FormatOSName("# comment\nNAME=Arch\n", ""), "Linux (Arch)");
  EXPECT_EQ(FormatOSName("", ""), "Linux");
  LinuxServices s({std::filesystem::temp_directory_path(), ""});
  EXPECT_TRUE(s.OSName().starts_with("Linux"));
}

// getline removes the newline that ends the kernel's file, so HostName has to strip it as well to
// match.
TEST(LinuxProcess, HostNameIsTheKernelsTrimmed) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string want;
  std::getline(in, want);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(HostName(), want);
}

// $HOME is expanded with the given home directory. A relative value or a missing entry falls back
// to Desktop below it.
TEST(LinuxServices, DesktopFolder) {
  const std::filesystem::path home = "/home/ann";
  EXPECT_EQ(DesktopDirFrom("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home), "/home/ann/Schreibtisch");
  EXPECT_EQ(DesktopDirFrom("# x\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"/data/desk\"\n", home), "/data/desk");
  EXPECT_EQ(DesktopDirFrom("XDG_DESKTOP_DIR=\"relative\"\n", home), "/home/ann/Desktop");
  EXPECT_EQ(DesktopDirFrom("", home), "/home/ann/Desktop");
}

TEST(LinuxServices, ExecQuotingAndRelaunchArguments) {
  EXPECT_EQ(DesktopExecQuote("/opt/kavo/kavo"), "\"/opt/kavo/kavo\"");
  // $ and " are escaped for the Exec rules, then every backslash doubled for the string rules.
  EXPECT_EQ(DesktopExecQuote("/a b/$x\"%"), "\"/a b/\\\\$x\\\\\"%%\"");
  // pkexec starts programs with a minimal environment, so env passes the display settings on
  // explicitly. An empty setting is left out, as is an invalid code below, and the relaunch still
  // goes ahead.
  EXPECT_EQ(
      RelaunchArgv("/usr/bin/pkexec", "/opt/kavo", " 123456 ", ":1", ""),
      (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/env", "DISPLAY=:1", "/opt/kavo", "-code", "123456"}));
  EXPECT_EQ(RelaunchArgv("/usr/bin/pkexec", "/opt/kavo", "123 456; id", "", "/x"),
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/env", "XAUTHORITY=/x", "/opt/kavo"}));
}

TEST(LinuxServices, AutostartEntryRoundTripAndDropsDir) {
  // The random suffix keeps parallel runs apart, and a separate home leaves the user's own
  // autostart entries alone.
  const auto home = std::filesystem::temp_directory_path() / ("kavo-home-" + core::RandomHex(6));
  std::filesystem::create_directories(home / ".config");
  LinuxServices s({home, ""});
  EXPECT_FALSE(s.IsAutoStartEnabled());
  EXPECT_TRUE(s.SetAutoStart(false));  // nothing to remove is fine
  ASSERT_TRUE(s.SetAutoStart(true));
  EXPECT_TRUE(s.IsAutoStartEnabled());
  std::ifstream in(s.AutostartPath());
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The entry must name the running program, which in this test is the test binary itself.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_NE(content.find("Exec=\"" + exe.string() + "\"\n"), std::string::npos) << content;
  ASSERT_TRUE(s.SetAutoStart(false));
  EXPECT_FALSE(s.IsAutoStartEnabled());
  EXPECT_FALSE(std::filesystem::exists(s.AutostartPath()));

  EXPECT_EQ(s.DropsDir(), home / "Desktop" / "Kavo-Drops");
  {
    // The inner scope closes the stream, so the text is on disk before DropsDir reads it. The
    // changed answer shows that the folder is looked up again and not kept from the first call.
    std::ofstream out(home / ".config" / "user-dirs.dirs");
    out << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
  }
  EXPECT_EQ(s.DropsDir(), home / "Bureau" / "Kavo-Drops");
  auto undo = s.EnableLowLatencyTimer();
  ASSERT_TRUE(undo);
  undo();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kavo::platform::x11
