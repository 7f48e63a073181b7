/*
 * Turns a list of argument strings into an Options value, and builds the help text, the default
 * relay URL and the headless console banner. One table of names, types and help lines drives both
 * parsing and help, so apart from -h and -help an option is recognised exactly when it is listed.
 * ParseOptions splits an argument into name and value, looks the name up, then writes through the
 * pointer that boolField or textField returns. The first error or help request ends parsing at
 * once.
 */
#include "hostcfg/options.h"

#include "protocol/session.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace kavo::hostcfg {
namespace {

enum class Type { kText, kBool };

struct Spec {
  std::string_view name;
  Type type;
  std::string_view help;
};

// Each name needs a branch in boolField or textField, according to its type, because ParseOptions
// dereferences the returned pointer without a null test. The order here is the order Usage prints.
constexpr std::array<Spec, 11> kSpecs{{
    {"server", Type::kText, "Kavo relay WebSocket URL"},
    {"code", Type::kText, "Optional 6-digit session code (persisted machine ID if omitted)"},
    {"pin", Type::kText, "Optional unattended access PIN"},
    {"name", Type::kText, "Display name for this PC (defaults to hostname)"},
    {"preset", Type::kText, "Initial data quality preset: saver | balanced | crisp"},
    {"auto-accept", Type::kBool, "Automatically accept incoming viewer requests"},
    {"view-only", Type::kBool, "When used with --auto-accept, allow View Only access"},
    {"headless", Type::kBool, "Run without native GUI window (for server or automated testing)"},
    {"version", Type::kBool, "Print version and exit"},
    {"check-update", Type::kBool, "Check the update origin for a newer build, print it and exit"},
    {"self-update", Type::kBool, "Download, verify and install a newer build, then restart it"},
}};

const Spec* findSpec(std::string_view name) {
  for (const auto& s : kSpecs) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

// Matches these exact spellings only. Others, such as "yes", "tRUE" or an empty value, give
// nullopt, so "-headless=" is an error rather than true.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

bool* boolField(Options& o, std::string_view name) {
  if (name == "auto-accept") return &o.AutoAccept;
  if (name == "view-only") return &o.ViewOnly;
  if (name == "headless") return &o.Headless;
  if (name == "version") return &o.Version;
  if (name == "check-update") return &o.CheckUpdate;
  if (name == "self-update") return &o.SelfUpdate;
  return nullptr;
}

std::string* textField(Options& o, std::string_view name) {
  if (name == "server") return &o.Server;
  if (name == "code") return &o.Code;
  if (name == "pin") return &o.Pin;
  if (name == "name") return &o.Name;
  if (name == "preset") return &o.Preset;
  return nullptr;
}

ParseOutcome fail(std::string message) {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::kError;
  out.message = std::move(message);
  return out;
}

}  // namespace

std::string DefaultServerURL(std::string_view relayHost) {
  if (relayHost.empty()) {
    return "";
  }
  return fmt::format("wss://{}/ws/host", relayHost);
}

ParseOutcome ParseOptions(std::span<const std::string> args, std::string_view defaultServer) {
  ParseOutcome out;
  // Set before the loop so that -server can replace it. A repeated option overwrites its earlier
  // value.
  out.options.Server = std::string(defaultServer);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The size test comes first so that arg[0] here and arg[1] below exist. Arguments from the
    // stopping point on are ignored without an error.
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // first non-option ("-" alone included)
    }
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      break;  // "--" ends the options
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view name = body;
    // Stays empty without "=", which differs from an empty value: "-pin=" stores empty text, while
    // "-pin" takes the next argument.
    std::optional<std::string_view> value;
    // The first "=" splits, so "-server=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::Kind::kHelp;
      return out;
    }
    const Spec* spec = findSpec(name);
    if (spec == nullptr) {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // A boolean never takes the next argument: "-headless false" sets Headless to true, and
    // "false" then stops the parsing.
    if (spec->type == Type::kBool) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
        }
        v = *b;
      }
      *boolField(out.options, name) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return fail(fmt::format("flag needs an argument: -{}", name));
      }
      // The increment keeps the loop from reading the value as an option. A leading dash makes no
      // difference: "-pin -code" stores "-code" as the PIN.
      value = args[++i];
    }
    *textField(out.options, name) = std::string(*value);
  }
  return out;
}

std::string Usage(std::string_view program, std::string_view defaultServer) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& s : kSpecs) {
    if (s.type == Type::kBool) {
      out += fmt::format("  -{}\n    \t{}\n", s.name, s.help);
      continue;
    }
    std::string def;
    if (s.name == "server") {
      def = std::string(defaultServer);
    } else if (s.name == "preset") {
      // Repeats the initialiser of Options::Preset, so the two must change together.
      def = "balanced";
    }
    out += fmt::format("  -{} string\n    \t{}", s.name, s.help);
    if (!def.empty()) {
      out += fmt::format(" (default \"{}\")", def);
    }
    out += "\n";
  }
  return out;
}

std::string HeadlessBanner(std::string_view version, std::string_view code, std::string_view viewerURL) {
  // Parentheses give 52 copies of the character; braces would build a two-character string.
  const std::string eq(52, '=');
  const std::string dash(52, '-');
  std::string out;
  out += eq + "\n";
  out += fmt::format("  KAVO v{} (HEADLESS HOST)\n", version);
  out += "  Cross-Platform Remote Support\n";
  out += dash + "\n";
  out += fmt::format("  YOUR KAVO ID      :  {}\n", protocol::FormatCode(code));
  out += fmt::format("  WEB VIEWER URL    :  {}/?code={}\n", viewerURL, code);
  out += "  Press Ctrl+C to stop.\n";
  out += eq + "\n";
  return out;
}

}  // namespace kavo::hostcfg
