#include "api/handlers.h"
#include "api/reply.h"

namespace tallowen::api {

void Handler::handleGetToday(const http::Request&, http::Response& res) {
  writeError(res, 501, "not implemented");
}

void Handler::handleGetDay(const http::Request&, http::Response& res) {
  writeError(res, 501, "not implemented");
}

void Handler::handleHistory(const http::Request&, http::Response& res) {
  writeError(res, 501, "not implemented");
}

void Handler::handleGetDayData(http::Response& res, const std::string&) {
  writeError(res, 501, "not implemented");
}

}  // namespace tallowen::api
