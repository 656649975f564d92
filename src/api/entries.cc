#include "api/handlers.h"
#include "api/reply.h"

namespace tallowen::api {

void Handler::handleAddEntry(const http::Request&, http::Response& res) {
  writeError(res, 501, "not implemented");
}

void Handler::handleDeleteEntry(const http::Request&, http::Response& res) {
  writeError(res, 501, "not implemented");
}

void Handler::handleAutocomplete(const http::Request&, http::Response& res) {
  writeError(res, 501, "not implemented");
}

}  // namespace tallowen::api
