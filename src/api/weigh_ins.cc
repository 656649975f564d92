#include "api/handlers.h"
#include "api/reply.h"

namespace tallowen::api {

void Handler::handleWeighIn(const http::Request&, http::Response& res) {
  writeError(res, 501, "not implemented");
}

void Handler::handleWeightHistory(const http::Request&, http::Response& res) {
  writeError(res, 501, "not implemented");
}

}  // namespace tallowen::api
