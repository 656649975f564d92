/*
 * Turns results and failures into JSON replies. The one-key helpers build their object in
 * writeOneKey and hand it to writeEncoded, which sets header, status and body. The two error
 * mappers choose by the kind of Error and reply through writeError.
 */
#include "api/reply.h"

namespace tallowen::api {

void writeEncoded(http::Response& res, int status, Result<std::string> encoded) {
  res.SetHeader("Content-Type", "application/json");
  if (!encoded) {
    // Encoding happens before the status is chosen, so a value that cannot
    // be written becomes an error reply rather than an empty 200.
    json::Writer w;
    // Built here rather than through writeError, which itself ends in writeEncoded; the caller's
    // status is dropped for 500.
    w.BeginObject();
    w.Key("error");
    w.String(encoded.error().message);
    w.EndObject();
    res.status = 500;
    res.body = std::move(std::move(w).Finish().value());
    res.body += '\n';
    return;
  }
  res.status = status;
  res.body = std::move(encoded.value());
  res.body += '\n';
}

namespace {

void writeOneKey(http::Response& res, int status, const char* key, const std::string& text) {
  json::Writer w;
  w.BeginObject();
  w.Key(key);
  w.String(text);
  w.EndObject();
  writeEncoded(res, status, std::move(w).Finish());
}

}  // namespace

void writeError(http::Response& res, int status, const std::string& message) {
  writeOneKey(res, status, "error", message);
}

void writeReadError(http::Response& res, const Error& error) {
  // Thrown before this function writes to res, so a read that only has to wait is not answered
  // with a 500.
  if (error.IsWouldBlock()) throw http::WouldWait{};
  writeError(res, 500, error.message);
}

void writeStoreError(http::Response& res, const Error& error, const std::string& notFound) {
  if (error.IsNoRows()) {
    writeError(res, 404, notFound);
  } else {
    writeError(res, 500, error.message);
  }
}

void writeStatus(http::Response& res, int status, const std::string& text) {
  writeOneKey(res, status, "status", text);
}

}  // namespace tallowen::api
