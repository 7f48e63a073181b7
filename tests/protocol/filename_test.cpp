#include "protocol/filename.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::protocol {
namespace {

TEST(SanitizeFilename, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\Windows\\system32\\evil.dll", "evil.dll"},
      {"../../etc/passwd", "passwd"},
      {"dir/", "dropped_file.bin"},
      {"C:evil.txt", "evil.txt"},
      {"C:\\evil.txt", "evil.txt"},
      {"C:", "dropped_file.bin"},
      {"1:x", "1_x"},
      {"a<b>:c?.txt", "a_b__c_.txt"},
      {"q\"u*o|te.txt", "q_u_o_te.txt"},
      {"con.txt", "file_con.txt"},
      {"Com1", "file_Com1"},
      {"LPT9.log", "file_LPT9.log"},
      {"COM10.txt", "COM10.txt"},
      {"COM0", "COM0"},
      {"console.txt", "console.txt"},
      {" report. ", "report"},
      {"...hidden", "hidden"},
      {"", "dropped_file.bin"},
      {".", "dropped_file.bin"},
      {"..", "dropped_file.bin"},
      {" . . ", "dropped_file.bin"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"tab\tnew\nline\x7f.txt", "tabnewline.txt"},
      {"\xC2\x85"
       "c1\xC2\x9F"
       ".txt",
       "c1.txt"},                              // C1 controls dropped
      {"\xE3\x80\x80 wide \xC2\xA0", "wide"},  // Unicode spaces trimmed
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},                                                          // invalid byte -> U+FFFD
      {"\xED\xA0\x80.txt", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt"},  // surrogate is invalid
      // Stricter than a stem check: Windows opens the device for these too.
      {"nul.tar.gz", "file_nul.tar.gz"},
      {"CON .txt", "file_CON .txt"},
      {"com\xC2\xB9.txt", "file_com\xC2\xB9.txt"},
      {"CONOUT$", "file_CONOUT$"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFilename(c.in), c.want) << c.in;
}

TEST(SanitizeFilename, Length) {
  // 200 bytes ending in .pdf: the first 116 bytes and the extension.
  const std::string pdf = std::string(196, 'a') + ".pdf";
  EXPECT_EQ(SanitizeFilename(pdf), std::string(116, 'a') + ".pdf");
  // An extension over 20 bytes is not kept.
  const std::string longExt = std::string(175, 'b') + "." + std::string(24, 'e');
  ASSERT_EQ(longExt.size(), 200u);
  EXPECT_EQ(SanitizeFilename(longExt), longExt.substr(0, 120));
  // Exactly 120 bytes is untouched.
  const std::string exact = std::string(116, 'c') + ".txt";
  EXPECT_EQ(SanitizeFilename(exact), exact);
  // A 20-byte extension is kept, 21 is not.
  const std::string ext20 = std::string(150, 'd') + "." + std::string(19, 'x');
  EXPECT_EQ(SanitizeFilename(ext20), std::string(100, 'd') + "." + std::string(19, 'x'));
  const std::string ext21 = std::string(150, 'd') + "." + std::string(20, 'x');
  EXPECT_EQ(SanitizeFilename(ext21), std::string(120, 'd'));
  // The prefix counts towards the limit.
  const std::string dev = "aux." + std::string(150, 'z');
  EXPECT_EQ(SanitizeFilename(dev), ("file_aux." + std::string(150, 'z')).substr(0, 120));
}

TEST(SanitizeFilename, CutsOnCharacterBoundaries) {
  // 60 two-byte characters and more: a cut at byte 120 - 4 = 116 would split none,
  // but with one leading ASCII byte every cut point lands mid-character.
  const std::string name = "x" + [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
    return s;
  }();
  const std::string plain = SanitizeFilename(name);
  EXPECT_EQ(plain.size(), 119u);
  EXPECT_EQ(plain, name.substr(0, 119));
  const std::string withExt = SanitizeFilename(name + ".txt");
  EXPECT_EQ(withExt, name.substr(0, 115) + ".txt");
  // No trailing dot or space is left by a cut without an extension.
  const std::string dots = std::string(119, 'a') + "... " + std::string(30, 'b') + "." + std::string(30, 'c');
  EXPECT_EQ(SanitizeFilename(dots), std::string(119, 'a'));
  const std::string ideographic = std::string(117, 'a') + "\xE3\x80\x80" + std::string(40, 'b');
  EXPECT_EQ(SanitizeFilename(ideographic), std::string(117, 'a'));
  // Trimming after a cut touches only the end.
  const std::string lead = ".\xC2\xA0 .x" + std::string(130, 'y') + " ." + std::string(30, 'z');
  EXPECT_EQ(SanitizeFilename(lead), lead.substr(1, 120));
  // ...and a cut that leaves only white space falls back to the default name.
  EXPECT_EQ(SanitizeFilename(".\xC2\xA0" + std::string(130, ' ') + "." + std::string(30, 'z')), "dropped_file.bin");
  // A cut that leaves a device name is made safe again.
  EXPECT_EQ(SanitizeFilename("CONIN$" + std::string(130, ' ') + "x"), "file_CONIN$");
  EXPECT_EQ(SanitizeFilename("aux" + std::string(130, ' ') + "x.pdf"), "file_aux" + std::string(108, ' ') + ".pdf");
}

TEST(FileNames, SplitAndReserved) {
  EXPECT_EQ(SplitExtension("a.tar.gz"), std::make_pair(std::string_view("a.tar"), std::string_view(".gz")));
  EXPECT_EQ(SplitExtension("notes"), std::make_pair(std::string_view("notes"), std::string_view()));
  for (const char* n : {"CON", "prn.txt", "Aux", "NUL.", "com9", "LPT1.x.y", "lpt\xC2\xB3"}) {
    EXPECT_TRUE(IsReservedDeviceName(n)) << n;
  }
  for (const char* n : {"CONS", "COM", "LPT10", "xCON", "COM1x", "", "file_CON"}) {
    EXPECT_FALSE(IsReservedDeviceName(n)) << n;
  }
}

}  // namespace
}  // namespace kavo::protocol
