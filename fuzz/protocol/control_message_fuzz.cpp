#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "protocol/control.h"

using namespace kavo::protocol;

// A text that parses writes valid JSON that parses back to the same record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ParseControlMessage(text);
  if (!m.ok()) return 0;
  const std::string out = MarshalControlMessage(*m);
  fuzzCheck(nlohmann::json::accept(out), "output is JSON");
  auto back = ParseControlMessage(out);
  fuzzCheck(back.ok(), "output parses");
  fuzzCheck(*back == *m, "round trip keeps every member");
  fuzzCheck(MarshalControlMessage(*back) == out, "writing is stable");
  return 0;
}
