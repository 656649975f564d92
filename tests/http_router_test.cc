// The router without sockets: a Request in, a Response out.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/message.h"
#include "http/router.h"

namespace tallowen::http {
namespace {

// A handler that answers with its name, the path and query it was given and
// its path values, so that a case shows which route ran and with what.
HandlerFunc named(std::string name) {
  // The name is captured by copy because the handler outlives this call; a reference to the
  // parameter would dangle by the time a request is served.
  return [name](const Request& req, Response& res) {
    res.SetHeader("Content-Type", "text/plain");
    res.body = name + " " + req.method + " " + req.path;
    if (!req.query.empty()) res.body += "?" + req.query;
    for (const auto& [key, value] : req.pathValues) res.body += " " + key + "=" + value;
  };
}

// The application's route table, with stand-in handlers.
Router appRouter() {
  Router r;
  // Each pattern doubles as its handler's name, so a body reads as route, then request. "GET
  // /api/today HEAD /api/today" means that the GET route answered a HEAD request.
  for (const char* pattern :
       {"GET /api/today", "GET /api/day/{date}", "POST /api/entry", "DELETE /api/entry/{id}",
        "POST /api/weighin", "GET /api/autocomplete", "GET /api/history",
        "GET /api/weight-history", "GET /api/settings", "POST /api/settings"}) {
    r.Handle(pattern, named(pattern));
  }
  // This route takes each GET or HEAD path that no other route matches. That is why an unknown API
  // path expects 200 from "page" and not 404, and why GET and HEAD appear in the Allow header of
  // every 405 below.
  r.Handle("GET /", named("page"));
  return r;
}

struct Case {
  const char* name;
  const char* method;
  std::string target;
  int status;
  std::string body;
  // Only the headers named here are compared, so a case that leaves this empty says nothing about
  // the reply's headers.
  std::vector<std::pair<std::string, std::string>> replyHeaders = {};  // expected
  // A case that gives no headers is sent with this Host and no Origin, which the router lets
  // through for POST and DELETE too.
  std::vector<std::pair<std::string, std::string>> headers = {{"Host", "localhost:8080"}};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kPlain = {
    {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

// Works on a copy of kPlain, so the shared constant keeps its two headers for the other cases.
std::vector<std::pair<std::string, std::string>> plainWith(std::string name, std::string value) {
  auto headers = kPlain;
  headers.emplace_back(std::move(name), std::move(value));
  return headers;
}

std::vector<std::pair<std::string, std::string>> fromOrigin(const char* origin) {
  return {{"Host", "localhost:8080"}, {"Origin", origin}};
}

const std::string kRefused = "{\"error\":\"cross-origin request refused\"}\n";
const std::string kMethodNotAllowed = "Method Not Allowed\n";

TEST(HttpRouterTest, RoutingTable) {
  const Router router = appRouter();
  // Some rows pin the order of the router's checks. FOO on "/" from another origin expects 403,
  // not 405, so the origin check comes before the method check; GET is exempt from it. A redirect
  // is built from the decoded path and must escape it again: "//a%20b%3F" decodes to "//a b?", and
  // a bare "?" in Location would start a query. Matching works on segments split before decoding,
  // so "a%20b%2Fc" stays one id, "a b/c", though it holds a slash.
  const Case cases[] = {
      {"root", "GET", "/", 200, "page GET /"},
      {"root with query", "GET", "/?x=1", 200, "page GET /?x=1"},
      {"api route", "GET", "/api/today", 200, "GET /api/today GET /api/today"},
      {"HEAD through GET", "HEAD", "/api/today", 200, "GET /api/today HEAD /api/today"},
      {"GET on a POST-only path", "GET", "/api/entry", 200, "page GET /api/entry"},
      {"trailing slash", "GET", "/api/today/", 200, "page GET /api/today/"},
      {"unknown api path", "GET", "/api/nothing", 200, "page GET /api/nothing"},
      {"absolute target", "GET", "http://localhost:8080/api/today?a=b", 200,
       "GET /api/today GET /api/today?a=b"},
      {"POST on root", "POST", "/", 405, kMethodNotAllowed, plainWith("Allow", "GET, HEAD")},
      {"PUT on settings", "PUT", "/api/settings", 405, kMethodNotAllowed,
       plainWith("Allow", "GET, HEAD, POST")},
      {"DELETE without id", "DELETE", "/api/entry", 405, kMethodNotAllowed,
       plainWith("Allow", "GET, HEAD, POST")},
      {"unknown method", "FOO", "/api/today", 405, kMethodNotAllowed,
       plainWith("Allow", "GET, HEAD")},
      {"doubled slash", "GET", "/api//today", 307, "", {{"Location", "/api/today"}}},
      {"dot segment", "POST", "/api/./weighin", 307, "", {{"Location", "/api/weighin"}}},
      {"dot-dot, query kept", "GET", "/api/x/../today?d=1&e", 307, "",
       {{"Location", "/api/today?d=1&e"}}},
      {"encoded dot-dot", "GET", "/api/%2e%2E/api/today", 307, "", {{"Location", "/api/today"}}},
      {"above the root", "GET", "/../..", 307, "", {{"Location", "/"}}},
      {"redirect re-escapes", "GET", "//a%20b%3F", 307, "", {{"Location", "/a%20b%3F"}}},
      {"empty query mark", "GET", "//x?", 307, "", {{"Location", "/x"}}},
      {"date wildcard", "GET", "/api/day/2024-01-05", 200,
       "GET /api/day/{date} GET /api/day/2024-01-05 date=2024-01-05"},
      {"id percent-decoded", "DELETE", "/api/entry/a%20b%2Fc", 200,
       "DELETE /api/entry/{id} DELETE /api/entry/a b/c id=a b/c"},
      {"empty segment for id", "DELETE", "/api/entry/", 405, kMethodNotAllowed,
       plainWith("Allow", "GET, HEAD")},
      {"empty segment for date", "GET", "/api/day/", 200, "page GET /api/day/"},
      {"two segments for date", "GET", "/api/day/a/b", 200, "page GET /api/day/a/b"},
      {"malformed escape", "GET", "/api/day/%zz", 400, "400 Bad Request\n", kPlain},
      {"no origin", "POST", "/api/entry", 200, "POST /api/entry POST /api/entry"},
      {"same origin", "POST", "/api/entry", 200, "POST /api/entry POST /api/entry", {},
       fromOrigin("http://localhost:8080")},
      {"other origin", "POST", "/api/settings", 403, kRefused,
       {{"Content-Type", "application/json"}}, fromOrigin("http://evil.example")},
      {"other port", "DELETE", "/api/entry/1", 403, kRefused, {},
       fromOrigin("http://localhost:8081")},
      {"other scheme", "POST", "/api/weighin", 403, kRefused, {},
       fromOrigin("https://localhost:8080")},
      {"opaque origin", "POST", "/api/weighin", 403, kRefused, {}, fromOrigin("null")},
      {"unknown method, other origin", "FOO", "/", 403, kRefused, {},
       fromOrigin("http://evil.example")},
      {"GET from other origin", "GET", "/api/today", 200, "GET /api/today GET /api/today", {},
       fromOrigin("http://evil.example")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    // Only the raw target is set. Serve has to derive the path, the query and the path values that
    // the handlers echo.
    req.target = c.target;
    req.headers = c.headers;
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    for (const auto& [name, value] : c.replyHeaders) EXPECT_EQ(res.Header(name), value) << name;
  }
}

// With an allow list, an unknown Host is refused before anything else, in
// the error form set; a request without Host passes.
TEST(HttpRouterTest, UnknownHostRefusedBeforeRouting) {
  Router router = appRouter();
  router.AllowHosts(HostAllowList({"diary.lan"}));
  auto serve = [&](const char* method, const char* target, Headers headers) {
    Request req;
    req.method = method;
    req.target = target;
    req.headers = std::move(headers);
    Response res;
    router.Serve(req, res);
    return res;
  };
  // The Origin agrees with the Host, so the cross-origin check would let this request pass. The
  // 403 can therefore come only from the allow list, and the body confirms which check refused it.
  Response refused = serve("POST", "/api/entry", {{"Host", "attacker.example:8080"},
                                                  {"Origin", "http://attacker.example:8080"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "unknown host\n");
  for (const auto& [name, value] : kPlain) EXPECT_EQ(refused.Header(name), value) << name;
  EXPECT_EQ(serve("GET", "/api/today", {{"Host", "DIARY.lan:8080"}}).status, 200);
  EXPECT_EQ(serve("GET", "/api/today", {}).body, "GET /api/today GET /api/today");

  std::string seenPath;
  // The lambda holds seenPath by reference, so the router must not serve once that string is gone.
  // The path arrives as a view and is copied, since it need not outlive the call.
  router.SetErrorForm([&](std::string_view path, int status, std::string_view message,
                          Response& res) {
    seenPath = path;
    res.status = status;
    res.body = "form: " + std::string(message);
  });
  // "%61" is an encoded "a". The form is given the decoded path without its query, although the
  // request is refused before routing. It also gets the message without the newline that ends the
  // plain reply.
  Response formed = serve("GET", "/%61pi/today?x=1", {{"Host", "evil"}});
  EXPECT_EQ(formed.status, 403);
  EXPECT_EQ(formed.body, "form: unknown host");
  EXPECT_EQ(seenPath, "/api/today");
  // A reply to HEAD has no body to carry the form.
  EXPECT_EQ(serve("HEAD", "/api/today", {{"Host", "evil"}}).body, "unknown host\n");
}

// Route names the handler and whether it may block, so that the server can
// choose where to run it; the router's own answers come with no handler.
TEST(HttpRouterTest, RouteTellsWhetherTheHandlerMayBlock) {
  Router r;
  // Registered without a Blocking argument, so this route also shows that the default is kNo.
  r.Handle("GET /", named("page"));
  r.Handle("POST /add", named("add"), Blocking::kMay);
  r.Handle("GET /slow/{x}", named("slow"), Blocking::kMay);
  struct Case {
    const char* method;
    const char* target;
    bool handled;
    Blocking blocking;
  };
  // "/slow/1/" has an empty segment after the "1", which "/slow/{x}" does not match, so it falls
  // to "GET /" and its kNo. "//add" is answered with a redirect and PUT with a 405, both by the
  // router itself, hence the null handler.
  const Case cases[] = {
      {"GET", "/", true, Blocking::kNo},          {"POST", "/add", true, Blocking::kMay},
      {"HEAD", "/slow/1", true, Blocking::kMay},  {"GET", "/slow/1/", true, Blocking::kNo},
      {"GET", "//add", false, Blocking::kNo},     {"PUT", "/add", false, Blocking::kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req;
    req.method = c.method;
    req.target = c.target;
    Response res;
    const Router::Match match = r.Route(req, res);
    ASSERT_EQ(match.handler != nullptr, c.handled);
    EXPECT_EQ(match.blocking, c.blocking);
  }
}

TEST(HttpRouterTest, MostSpecificPatternWins) {
  Router r;
  r.Handle("GET /", named("all"));
  r.Handle("GET /{x}/b", named("wild-first"));
  r.Handle("GET /a/{y}", named("literal-first"));
  r.Handle("GET /a/b/{z}", named("wild-last"));
  r.Handle("GET /a/b/c", named("literal"));
  r.Handle("HEAD /a/{y}", named("head"));
  struct Case {
    const char* method;
    const char* target;
    const char* route;
  };
  // Where two patterns fit, the one with a literal in the earlier differing segment wins: "/a/b"
  // fits both "/{x}/b" and "/a/{y}", and the "a" decides. A wildcard needs a segment to fill, so
  // "/a" is left to "GET /". HEAD on "/q/b" has no HEAD route that fits and falls back to GET's.
  const Case cases[] = {
      {"GET", "/a/b", "literal-first"}, {"GET", "/z/b", "wild-first"},
      {"GET", "/a/c", "literal-first"}, {"GET", "/a/b/c", "literal"},
      {"GET", "/a/b/d", "wild-last"},   {"GET", "/a", "all"},
      {"HEAD", "/a/c", "head"},  // a route for the method itself beats GET's
      {"HEAD", "/q/b", "wild-first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request req;
    req.method = c.method;
    req.target = c.target;
    Response res;
    r.Serve(req, res);
    // The handler's name is the first word of its reply, which works because the names registered
    // in this test hold no spaces.
    EXPECT_EQ(res.body.substr(0, res.body.find(' ')), c.route);
  }
}

TEST(HttpMessageTest, QueryValuesAndHeaders) {
  Request req;
  // The first value that decodes wins: "q" gives "ban ana!" and not "second", while the malformed
  // "%zz" is passed over for the later "ok". An empty value, a bare flag and a missing key all
  // give "", so callers can't tell them apart.
  req.query = "q=ban+ana%21&empty=&flag&bad=%zz&bad=ok&q=second";
  EXPECT_EQ(req.QueryValue("q"), "ban ana!");
  EXPECT_EQ(req.QueryValue("empty"), "");
  EXPECT_EQ(req.QueryValue("flag"), "");
  EXPECT_EQ(req.QueryValue("bad"), "ok");
  EXPECT_EQ(req.QueryValue("missing"), "");

  req.headers = {{"content-type", "a"}, {"Content-Type", "b"}};
  EXPECT_EQ(req.Header("CONTENT-TYPE"), "a");

  Response res;
  res.SetHeader("X-A", "1");
  res.SetHeader("x-a", "2");
  // Setting a header again under another case replaces it; a second entry would send the header
  // twice.
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.Header("X-A"), "2");

  std::string out;
  // With false the plus sign is kept, whereas QueryValue above turns it into a space.
  EXPECT_TRUE(PercentDecode("a+b%2fc", false, &out));
  EXPECT_EQ(out, "a+b/c");
  // A percent sign needs two hex digits after it: these cases have none, one, a non-hex one, and
  // none after a valid character.
  for (const char* bad : {"%", "%2", "%g0", "a%"}) EXPECT_FALSE(PercentDecode(bad, true, &out));
}

}  // namespace
}  // namespace tallowen::http
