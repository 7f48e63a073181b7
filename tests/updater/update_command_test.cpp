// The command-line face of the updater: where it asks, how it shows progress.

#include "cmd/kavo/update_command.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kavo::cmd {
namespace {

// Only scheme, host and port survive: ws becomes http, wss becomes https, and the path is dropped.
// Input without a usable URL gives an empty origin.
TEST(UpdateCommand, OriginOfTheRelayURL) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws/host", "http://127.0.0.1:8080"},
      {"wss://relay.example/ws/host", "https://relay.example"},
      {"https://relay.example:8443/", "https://relay.example:8443"},
      {"", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateOriginOf(c.server), c.want) << c.server;
}

// Counts line feeds only, so a bar redrawn with carriage returns is a single line.
int countLines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

TEST(UpdateCommand, PlainProgressPrintsOneLinePerTenPercent) {
  std::ostringstream out;
  ProgressPrinter p(out, false);
  // Steps of 0.7% seldom hit a multiple of ten exactly: the first line comes at 105 of 1000 and
  // still says 10%. The loop ends at 994, so the tenth line needs the final update.
  for (std::int64_t done = 7; done < 1000; done += 7) p.Update(done, 1000);
  p.Update(1000, 1000);
  p.Finish();
  const std::string text = out.str();
  EXPECT_EQ(countLines(text), 10) << text;
  EXPECT_EQ(text.rfind("downloaded 10% (", 0), 0u) << text;
  EXPECT_NE(text.find("downloaded 100% (1000 B of 1000 B)\n"), std::string::npos) << text;

  // Without a total: one line per 16 MiB.
  std::ostringstream unknown;
  ProgressPrinter q(unknown, false);
  // A total of -1 means unknown. Of 40 steps of 1 MiB, the 16th and 32nd print; the next line
  // would come at 48.
  for (std::int64_t done = 1 << 20; done <= (40 << 20); done += 1 << 20) q.Update(done, -1);
  EXPECT_EQ(unknown.str(), "downloaded 16.0 MiB\ndownloaded 32.0 MiB\n");
}

TEST(UpdateCommand, TerminalProgressRedrawsOneBar) {
  std::ostringstream out;
  ProgressPrinter p(out, true);
  // 512 KiB of 2 MiB is the 25% expected below.
  p.Update(512 << 10, 2 << 20);
  p.Update(2 << 20, 2 << 20);
  p.Finish();
  const std::string text = out.str();
  EXPECT_EQ(countLines(text), 1) << text;
  EXPECT_NE(text.find("\r[#######"), std::string::npos) << text;
  EXPECT_NE(text.find("  25%  512.0 KiB / 2.0 MiB  "), std::string::npos) << text;
  EXPECT_NE(text.find("] 100%  2.0 MiB / 2.0 MiB  "), std::string::npos) << text;
  EXPECT_NE(text.find("/s"), std::string::npos) << text;
}

TEST(UpdateCommand, FormatBytes) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  // Widened before the shift, as 3 << 30 does not fit a 32-bit int.
  EXPECT_EQ(FormatBytes(std::int64_t{3} << 30), "3.0 GiB");
}

}  // namespace
}  // namespace kavo::cmd
