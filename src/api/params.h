#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tallowen::api {

// The value of a query parameter as Request::QueryValue decodes it, or no
// value when the query does not name the parameter at all; "days=" and a
// bare "days" are present with an empty value, which QueryValue alone cannot
// tell from an absent one.
std::optional<std::string> queryParam(const http::Request& req, std::string_view name);

}  // namespace tallowen::api
