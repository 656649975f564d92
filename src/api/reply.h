#pragma once

#include <string>
#include <utility>

#include "db/kept.h"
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

// Sends the 200 reply kept beside `view` under `tag`, as writeJSON sent it,
// and returns true; returns false, having sent nothing, when none is kept.
template <class T>
bool writeKept(http::Response& res, const db::KeptView<T>& view, const db::ReplyTag& tag) {
  std::shared_ptr<const std::string> bytes = view.Reply(tag);
  if (!bytes) return false;
  res.SetHeader("Content-Type", "application/json");
  res.status = 200;
  res.body = *bytes;
  return true;
}

// writeJSON(res, 200, value) for a value made from `view`, keeping the
// bytes beside the view under `tag` for writeKept.
template <class T, class V>
void writeKeeping(http::Response& res, const db::KeptView<T>& view, db::ReplyTag tag,
                  const V& value) {
  writeJSON(res, 200, value);
  if (res.status == 200) view.KeepReply(std::move(tag), std::make_shared<const std::string>(res.body));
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
