// libFuzzer entry for the checks in request_body_target.cc.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tallowen::fuzz::AbortOnFailure(
      tallowen::fuzz::RequestBody(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
