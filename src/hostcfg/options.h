#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kavo::hostcfg {

// The program's command-line options.
struct Options {
  std::string Server;
  std::string Code;
  std::string Pin;
  std::string Name;
  std::string Preset = "balanced";
  bool AutoAccept = false;
  bool ViewOnly = false;
  bool Headless = false;
  bool Version = false;
  bool CheckUpdate = false;  // print a newer release and exit
  bool SelfUpdate = false;   // install a newer release and restart
};

struct ParseOutcome {
  enum class Kind {
    kRun,    // options parsed; run the program
    kHelp,   // -h / -help: print Usage, exit 0
    kError,  // unknown option or bad value: print Message and Usage, exit 2
  };
  Kind kind = Kind::kRun;
  Options options;
  std::string message;
};

// Parses args (without the program name). One or two leading dashes; the
// value after "=" or as the next argument; booleans need no value. Parsing
// stops at the first non-option argument or after "--".
ParseOutcome ParseOptions(std::span<const std::string> args, std::string_view defaultServer);

// Every option with its default and help text, one block per option.
std::string Usage(std::string_view program, std::string_view defaultServer);

// The relay URL dialled without --server: "wss://" + host + "/ws/host", or
// empty when no host is built in.
std::string DefaultServerURL(std::string_view relayHost);

// The console banner of the headless host.
std::string HeadlessBanner(std::string_view version, std::string_view code, std::string_view viewerURL);

}  // namespace kavo::hostcfg
