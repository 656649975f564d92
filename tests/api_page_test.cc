// The page handler: which paths it serves, and the content policy that the
// page goes out under.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "page.h"

namespace tallowen::testing {
namespace {

http::Response Get(const http::HandlerFunc& handler, const std::string& path,
                   const std::string& query = "") {
  http::Request req;
  req.method = "GET";
  req.path = path;
  req.query = query;
  http::Response res;
  handler(req, res);
  return res;
}

// The directive of a policy that starts with `name`, as its blank-separated
// words without the name; empty when there is none.
std::vector<std::string> Directive(const std::string& policy, const std::string& name) {
  std::istringstream directives(policy);
  std::string directive;
  while (std::getline(directives, directive, ';')) {
    std::istringstream words(directive);
    std::string word;
    if (!(words >> word) || word != name) continue;
    std::vector<std::string> values;
    while (words >> word) values.push_back(word);
    return values;
  }
  return {};
}

TEST(ApiPageTest, ServesThePageAtTheRootOnly) {
  const http::HandlerFunc handler = api::PageHandler("<!DOCTYPE html>\n", {});
  struct Case {
    const char* name;
    const char* path;
    const char* query;
    int status;
    const char* location;
    bool page;
  };
  const Case cases[] = {
      {"root", "/", "", 200, "", true},
      {"root with query", "/", "x=1", 200, "", true},
      {"index", "/index.html", "", 301, "./", false},
      {"index with query", "/a/index.html", "d=1", 301, "./?d=1", false},
      {"other", "/favicon.ico", "", 404, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response res = Get(handler, c.path, c.query);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Location"), c.location);
    EXPECT_EQ(res.Body() == "<!DOCTYPE html>\n", c.page);
    EXPECT_EQ(!res.Header("Content-Security-Policy").empty(), c.page);
  }
}

TEST(ApiPageTest, PolicyAdmitsOnlyTheGivenScriptsAndStyles) {
  const http::Response res =
      Get(api::PageHandler("<p>", {"'sha256-AAA=' 'sha256-BBB='", "'sha256-CCC='"}), "/");
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.Header("Referrer-Policy"), "no-referrer");
  const std::string policy = res.Header("Content-Security-Policy");
  using Words = std::vector<std::string>;
  EXPECT_EQ(Directive(policy, "default-src"), Words{"'none'"});
  EXPECT_EQ(Directive(policy, "script-src"), (Words{"'sha256-AAA='", "'sha256-BBB='"}));
  EXPECT_EQ(Directive(policy, "style-src"), (Words{"'sha256-CCC='", "https://fonts.bunny.net"}));
  EXPECT_EQ(Directive(policy, "font-src"), Words{"https://fonts.bunny.net"});
  EXPECT_EQ(Directive(policy, "connect-src"), Words{"'self'"});
  for (const char* none : {"base-uri", "form-action", "frame-ancestors"}) {
    EXPECT_EQ(Directive(policy, none), Words{"'none'"}) << none;
  }
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);

  // Without sources no script runs at all.
  const std::string bare = Get(api::PageHandler("<p>"), "/").Header("Content-Security-Policy");
  EXPECT_EQ(Directive(bare, "script-src"), Words{"'none'"});
  EXPECT_EQ(Directive(bare, "style-src"), Words{"https://fonts.bunny.net"});
}

// "'sha256-<base64>'" of a text, computed here apart from the build's own.
std::string HashSource(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string base64(4 * ((size + 2) / 3) + 1, '\0');
  base64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                static_cast<int>(size)));
  return "'sha256-" + base64 + "'";
}

// The text of the first <tag> element of the page.
std::string Inline(std::string_view page, const std::string& tag) {
  const std::size_t open = page.find("<" + tag + ">");
  if (open == std::string_view::npos) return "";
  const std::size_t start = open + tag.size() + 2;
  return std::string(page.substr(start, page.find("</" + tag + ">", start) - start));
}

TEST(ApiPageTest, EmbeddedSourcesAreTheHashesOfTheEmbeddedPage) {
  const std::string_view page = page::IndexHtml();
  ASSERT_NE(Inline(page, "script"), "");
  EXPECT_EQ(page::kIndexScriptSources, HashSource(Inline(page, "script")));
  EXPECT_EQ(page::kIndexStyleSources, HashSource(Inline(page, "style")));
}

}  // namespace
}  // namespace tallowen::testing
