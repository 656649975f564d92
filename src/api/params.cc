/*
 * Finds a parameter by comparing decoded names pair by pair, then leaves decoding its value to
 * Request::QueryValue.
 */
#include "api/params.h"

namespace tallowen::api {

std::optional<std::string> queryParam(const http::Request& req, std::string_view name) {
  std::string_view rest = req.query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::string key;
    // Without '=', find gives npos and substr keeps the whole pair, so a bare "days" matches.
    if (http::PercentDecode(pair.substr(0, pair.find('=')), true, &key) && key == name) {
      return req.QueryValue(name);
    }
  }
  return std::nullopt;
}

}  // namespace tallowen::api
