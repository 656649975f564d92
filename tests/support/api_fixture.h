#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ai/ai.h"
#include "api/handlers.h"
#include "api/reply.h"
#include "config/shared.h"
#include "db/db.h"
#include "http/router.h"
#include "support/temp_dir.h"

namespace tallowen::testing {

// The whole API over a fresh data folder, without sockets: requests go
// straight to the router, as the server would hand them over.
class ApiFixture : public ::testing::Test {
 protected:
  ApiFixture() : dataDir_(tmp_.path()) {}

  void SetUp() override {
    auto opened = db::DB::Open(tmp_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store_ = std::move(*opened);
    // The service as the program would find it, so that a test can point
    // ANTHROPIC_BASE_URL at a fake before this runs.
    estimator_ = std::make_unique<ai::Client>(
        settings_,
        ai::EndpointFrom(std::getenv("ANTHROPIC_BASE_URL"), std::getenv("SSL_CERT_FILE"),
                         std::getenv("CURL_CA_BUNDLE")));
    handler_ = std::make_unique<api::Handler>(*store_, *estimator_, settings_);
    handler_->RegisterRoutes(router_);
    router_.Handle("GET /", api::PageHandler("<!DOCTYPE html><title>Tallowen</title>"));
  }

  http::Response Do(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    return DoFrom("", method, target, body);
  }

  // The same as a page at `origin` would send it ("" for no Origin header).
  http::Response DoFrom(const std::string& origin, const std::string& method,
                        const std::string& target, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers.emplace_back("Host", "localhost:8080");
    if (!origin.empty()) req.headers.emplace_back("Origin", origin);
    http::Response res;
    router_.Serve(req, res);
    if (res.stream) Collect(res);
    return res;
  }

  // Writes a streamed body into res.body as the server would send it: an
  // error before the first piece becomes the API's 500 reply.
  static void Collect(http::Response& res) {
    struct Into : http::BodyWriter {
      std::string text;
      bool Write(std::string piece) override {
        text += piece;
        return true;
      }
    } into;
    const Status s = std::exchange(res.stream, nullptr)(into);
    if (!s && into.text.empty()) {
      res = http::Response();
      api::writeError(res, 500, s.message());
      return;
    }
    res.body = std::move(into.text);
  }

  // Changes the running settings, and config.toml with them.
  void ChangeSettings(const std::function<void(types::Config&)>& change) {
    const Status s = settings_.Update([&change](types::Config& c) -> Result<bool> {
      change(c);
      return true;
    });
    ASSERT_TRUE(s.ok()) << s.message();
  }

  std::string ConfigFile() const { return ReadFile(tmp_.File("config.toml")); }

  TempDir tmp_;
  ScopedDataDir dataDir_;
  config::Shared settings_;
  std::unique_ptr<db::DB> store_;
  std::unique_ptr<ai::Client> estimator_;
  std::unique_ptr<api::Handler> handler_;
  http::Router router_;
};

}  // namespace tallowen::testing
