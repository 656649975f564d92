#pragma once

#include <string>
#include <utility>

#include "http/message.h"
#include "json/writer.h"
#include "types/json_forms.h"

namespace tallowen::api {

// Sends status and the value as one JSON text and a newline, with
// Content-Type "application/json". A value that cannot be encoded (a NaN or
// infinite double) is answered 500 with a JSON error instead.
void writeEncoded(http::Response& res, int status, Result<std::string> encoded);

template <class T>
void writeJSON(http::Response& res, int status, const T& value) {
  json::Writer w;
  types::WriteJSON(w, value);
  writeEncoded(res, status, std::move(w).Finish());
}

// writeJSON with an object whose only key is "error".
void writeError(http::Response& res, int status, const std::string& message);

// Answers a failed read: 500 with its message. A read that would have had
// to wait where it may not throws http::WouldWait, so that the server runs
// the handler again where it may.
void writeReadError(http::Response& res, const Error& error);

// The reply to a failed change of one record: 404 with `notFound` when the
// record does not exist, else 500 with the store's message.
void writeStoreError(http::Response& res, const Error& error, const std::string& notFound);

// writeJSON with an object whose only key is "status" ({"status":"deleted"}).
void writeStatus(http::Response& res, int status, const std::string& text);

}  // namespace tallowen::api
