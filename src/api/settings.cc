#include "api/handlers.h"
#include "api/reply.h"

namespace tallowen::api {

void Handler::handleGetSettings(const http::Request&, http::Response& res) {
  writeError(res, 501, "not implemented");
}

void Handler::handleUpdateSettings(const http::Request&, http::Response& res) {
  writeError(res, 501, "not implemented");
}

}  // namespace tallowen::api
