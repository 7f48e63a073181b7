// The "new build" of the self-update test: writes the arguments it was
// started with, and whether it leads a process group of its own, to the file
// after --started.

#include <cstdio>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  std::string file, args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--started" && i + 1 < argc) file = argv[i + 1];
    args += std::string(i > 1 ? " " : "") + argv[i];
  }
  if (file.empty()) return 2;
  std::ofstream out(file + ".tmp");
  out << "args " << args << "\n";
#ifndef _WIN32
  out << "group " << (getpgrp() == getpid() ? "own" : "inherited") << "\n";
#endif
  out.close();
  std::rename((file + ".tmp").c_str(), file.c_str());
  return 0;
}
