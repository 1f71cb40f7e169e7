// A line from a miner: the request reader never throws, and the reply to
// whatever it accepted, which echoes the miner's id text, is one JSON value.
// The parameter readers take any params without throwing either.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stratum/messages.hpp"

using namespace corvane::stratum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = parse_request(line);
  if (!request) return 0;
  (void)parse_submit_params(request->params);
  (void)parse_subscribe_params(request->params);
  const std::string reply = StratumResponse::err(*request, CODE_BAD_REQUEST, "x").to_json();
  if (!nlohmann::json::accept(reply)) std::abort();
  return 0;
}
