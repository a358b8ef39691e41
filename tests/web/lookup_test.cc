/*
 * Checks the table of embedded web files and the function that answers requests from it. The
 * content-type and Accept-Encoding tests run on fixed strings, while the table test reads the
 * source folder at QUENZO_WEB_STATIC_DIR, so that folder must be there when the test runs. It also
 * rebuilds /index.html through WithScriptTags before comparing it with the embedded copy. Answers
 * from Lookup are read through HeaderOf, which compares the header lines with the header fields as
 * it searches, so a header assertion tests both forms at once.
 */
#include "web/lookup.h"

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "web/content_type.h"
#include "web/page_scripts.h"

namespace quenzo::web {
namespace {

// A header field of the answer as the listener sends it: from its kept
// header lines, which must be the answer's fields, each a whole line.
std::optional<std::string_view> HeaderOf(const StaticAnswer& a, std::string_view name) {
  std::optional<std::string_view> found;
  // A view, not a copy: the value returned points into the bytes of head and must not outlive
  // them.
  std::string_view lines = a.head;
  std::size_t i = 0;
  while (!lines.empty()) {
    const auto eol = lines.find("\r\n");
    const auto colon = lines.find(": ");
    // A line without its own ": " would otherwise borrow one from a later line. In "A\r\nB: c\r\n"
    // eol is 1 and colon is 4, so the first line is reported. The loop must then stop, as there is
    // no sure place to go on from.
    if (eol == std::string_view::npos || colon == std::string_view::npos || colon > eol) {
      ADD_FAILURE() << "not a header line: " << lines;
      break;
    }
    const std::string_view n = lines.substr(0, colon);
    const std::string_view v = lines.substr(colon + 2, eol - colon - 2);
    lines.remove_prefix(eol + 2);
    EXPECT_LT(i, a.headers.size()) << "a line without its field: " << n;
    // EXPECT_LT above records a failure but does not return, so this test keeps a surplus line
    // from indexing past the end of headers.
    if (i < a.headers.size()) {
      EXPECT_EQ(a.headers[i].first, n);
      EXPECT_EQ(a.headers[i].second, v);
    }
    ++i;
    // The name must match in case too. After a repeated header the search goes on and the last
    // value is the one returned.
    if (n == name) {
      EXPECT_FALSE(found.has_value()) << "header " << name << " twice";
      found = v;
    }
  }
  // Catches the opposite case, fields left over after the last line, and also fails when a
  // malformed line ended the loop early.
  EXPECT_EQ(i, a.headers.size()) << "fields without their lines";
  return found;
}

// A missing header comes back as nullopt, which compares unequal to the text, so it fails the
// check instead of being dereferenced.
void ExpectNoCache(const StaticAnswer& a, const std::string& what) {
  EXPECT_EQ(HeaderOf(a, "Cache-Control"), "no-cache, no-store, must-revalidate") << what;
  EXPECT_EQ(HeaderOf(a, "Pragma"), "no-cache") << what;
  EXPECT_EQ(HeaderOf(a, "Expires"), "0") << what;
}

// A file that cannot be opened records a failure and yields an empty string, so the caller runs on
// and may report a size mismatch as well.
std::string ReadFile(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // Append by count: the bytes may contain NULs, and the last block is usually shorter than the
    // buffer.
    out.append(buf, n);
  }
  std::fclose(f);
  return out;
}

std::string Gunzip(std::string_view in) {
  z_stream zs{};
  // In zlib 15 is the largest window, and adding 16 makes it expect a gzip header and trailer, so
  // a bare zlib stream would be refused.
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  std::string out;
  char buf[65536];
  // next_in is not const in zlib's default interface, but inflate only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Z_OK means there may be more output, so the buffer is handed over again. Truncated input ends
  // the loop with Z_BUF_ERROR rather than spinning, and the check for Z_STREAM_END then fails.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The less obvious cases: the extension is matched without regard to case, a dot in a folder name
// does not count (/dir.js/readme), and an unknown or missing extension falls back to
// application/octet-stream.
TEST(ContentType, ByExtension) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/quenzo-emblem.svg", "image/svg+xml"},
      {"/quenzo-logo.png", "image/png"},
      {"/quenzo-logo.jpg", "image/jpeg"},
      {"/LOGO.PNG", "image/png"},
      {"/dir.js/readme", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
  }
}

// Every file of the source folder is embedded byte for byte, and its gzip copy
// unpacks to the same bytes.
TEST(StaticFiles, TableHoldsTheSourceFiles) {
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QUENZO_WEB_STATIC_DIR)) {
    if (entry.is_regular_file()) {
      // The leading slash gives the path the same form as the table's, so that the two sets can be
      // compared directly.
      on_disk.insert("/" + std::filesystem::relative(entry.path(), QUENZO_WEB_STATIC_DIR).string());
    }
  }
  // The page is embedded with its script tags written in.
  std::vector<PageScript> scripts;
  for (const auto& f : Files()) {
    // Only scripts at the top level take part. The search starts at 1 to skip the leading slash:
    // "/app.js" has no other, while "/lib/app.js" has one at 4 and is passed over.
    if (f.path.ends_with(".js") && f.path.find('/', 1) == std::string_view::npos) {
      scripts.push_back(
          {std::string(f.path.substr(1)), ReadFile(std::string(QUENZO_WEB_STATIC_DIR) + std::string(f.path))});
    }
  }
  std::set<std::string> embedded;
  for (const auto& f : Files()) {
    embedded.insert(std::string(f.path));
    std::string bytes = ReadFile(std::string(QUENZO_WEB_STATIC_DIR) + std::string(f.path));
    // The one file whose embedded bytes are not those on disk, so the expected bytes are built the
    // same way from the scripts collected above.
    if (f.path == "/index.html") {
      auto page = WithScriptTags(bytes, scripts);
      ASSERT_TRUE(page.has_value()) << page.error();
      bytes = *page;
    }
    // Sizes are compared on their own because they print usefully; the contents go through
    // EXPECT_TRUE so that a mismatch does not dump whole files into the log.
    EXPECT_EQ(f.body.size(), bytes.size()) << f.path;
    EXPECT_TRUE(f.body == bytes) << f.path;
    EXPECT_EQ(f.content_type, ContentTypeFor(f.path)) << f.path;
    // An empty gzip means the file has no packed copy. Where there is one, it must be strictly
    // smaller than the body.
    if (!f.gzip.empty()) {
      EXPECT_LT(f.gzip.size(), f.body.size()) << f.path;
      EXPECT_TRUE(Gunzip(f.gzip) == bytes) << f.path;
    }
  }
  // Set equality finds both a file left out of the table and an entry whose file is gone.
  EXPECT_EQ(embedded, on_disk);
  // If the folder and the table were both empty, the comparison above would still pass; these
  // names rule that out.
  for (const char* must : {"/index.html", "/app.js", "/style.css", "/tailwind.js", "/quenzo-emblem.svg",
                           "/quenzo-logo.png", "/quenzo-logo.jpg", "/quenzo-logo.svg"}) {
    EXPECT_TRUE(embedded.contains(must)) << must;
  }
  // The scripts and the page are worth compressing; the photographs are not.
  EXPECT_FALSE(Find("/tailwind.js")->gzip.empty());
  EXPECT_FALSE(Find("/app.js")->gzip.empty());
}

// The page's tags: each script after those its leading comment names, ties
// by name; a script the page loads itself is left out; every fault of the
// declarations stops the build with its reason.
TEST(PageScripts, TagsInDeclaredOrder) {
  const std::string page = "<head><script src=\"engine.js\"></script></head>\n  <!-- scripts -->\n</body>";
  // The 'use strict' line ends the leading comment, so a declaration counts only if it is part of
  // head and stands above any code there.
  auto js = [](std::string name, const std::string& head) {
    return PageScript{std::move(name), head + "'use strict';\n"};
  };
  // In the first case shell.js depends on nothing and leads, b.js needs it, c.js needs both, and
  // a.js waits for c.js although its name sorts first. engine.js gets no new tag because the page
  // already has one.
  struct Case {
    std::string name;
    std::vector<PageScript> scripts;
    std::vector<std::string> order;  // empty: refused
    std::string error;               // a part of the reason
  } cases[] = {
      {"dependencies before dependants, else by name",
       {js("b.js", "// b\n// load-after: shell.js\n"), js("shell.js", "// load-after: none\n"),
        js("a.js", "// load-after: c.js\n"), js("c.js", "// load-after: shell.js b.js\n"), js("engine.js", "x")},
       {"shell.js", "b.js", "c.js", "a.js"},
       {}},
      {"a declaration below the leading comment is not read",
       {js("shell.js", "// load-after: none\n"), js("a.js", "// a\n'use strict';\n// load-after: shell.js\n")},
       {},
       "a.js has no"},
      {"no declaration", {js("shell.js", "// the shell\n")}, {}, "shell.js has no"},
      {"unknown name", {js("a.js", "// load-after: gone.js\n")}, {}, "gone.js, which is no script"},
      {"the engine the page loads is no dependency", {js("a.js", "// load-after: engine.js\n")}, {}, "engine.js"},
      {"cycle",
       {js("shell.js", "// load-after: none\n"), js("a.js", "// load-after: b.js\n"),
        js("b.js", "// load-after: a.js shell.js\n")},
       {},
       "a.js, b.js form a cycle"},
  };
  for (const auto& c : cases) {
    auto got = WithScriptTags(page, c.scripts);
    // An empty order marks a refusal. ASSERT_FALSE must come before error() is read, since that is
    // valid only when there is no value.
    if (c.order.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    // The first tag takes over the marker's indentation, and the text before it is unchanged.
    EXPECT_TRUE(got->starts_with("<head><script src=\"engine.js\"></script></head>\n  <script src=\"")) << *got;
    EXPECT_TRUE(got->ends_with("></script>\n</body>")) << *got;
    EXPECT_EQ(got->find("<!-- scripts -->"), std::string::npos);
    std::vector<std::string> order;
    // The engine's tag follows <head> on the same line, so this pattern with its newline and two
    // spaces finds only the inserted tags.
    for (std::size_t at = got->find("\n  <script src=\""); at != std::string::npos;
         at = got->find("\n  <script src=\"", at + 1)) {
      // The pattern is 16 characters long, so from is the start of the file name, which runs up to
      // the '?' of the address.
      const std::size_t from = at + 16;
      order.push_back(got->substr(from, got->find('?', from) - from));
    }
    EXPECT_EQ(order, c.order) << c.name;
  }
  // A changed script gets another address, so no browser keeps the old one.
  auto one = WithScriptTags(page, {js("a.js", "// load-after: none\n")});
  // Name and declaration are the same as before and only a comment line is added, so the pages can
  // differ only through the script's bytes.
  auto two = WithScriptTags(page, {js("a.js", "// load-after: none\n// changed\n")});
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  // The page needs exactly one place for the tags.
  EXPECT_FALSE(WithScriptTags("<body></body>", {}).has_value());
  EXPECT_FALSE(WithScriptTags("<!-- scripts -->\n<!-- scripts -->", {}).has_value());
}

TEST(Lookup, Answers) {
  const StaticFile* index = Find("/index.html");
  const StaticFile* app = Find("/app.js");
  ASSERT_NE(index, nullptr);
  ASSERT_NE(app, nullptr);
  // The table below dereferences index and app, hence the asserts before it. The NUL case passes
  // its length of 9, as a plain literal would end at "/app.js" and find the file. An unknown path
  // is 404 even for POST; 405 is for a path that exists. A HEAD answer still holds the file's
  // body.
  struct Case {
    std::string name;
    std::string_view method, path;
    int status;
    std::string_view type;  // empty: not checked
    std::string_view body;  // checked when status is 200
  } cases[] = {
      {"root is the page", "GET", "/", 200, "text/html; charset=utf-8", index->body},
      {"page by name", "GET", "/index.html", 200, "text/html; charset=utf-8", index->body},
      {"query ignored", "GET", "/app.js?v=20.0", 200, "text/javascript; charset=utf-8", app->body},
      {"query on root", "GET", "/?x=1", 200, "text/html; charset=utf-8", index->body},
      {"head", "HEAD", "/app.js", 200, "text/javascript; charset=utf-8", app->body},
      {"image", "GET", "/quenzo-emblem.svg", 200, "image/svg+xml", Find("/quenzo-emblem.svg")->body},
      {"unknown file", "GET", "/nothing.js", 404, "text/plain; charset=utf-8", {}},
      {"api path", "GET", "/api/vpn/status", 404, "text/plain; charset=utf-8", {}},
      {"post to an unbound api path", "POST", "/api/interfaces/eth0/rename", 404, "text/plain; charset=utf-8", {}},
      {"parent folder", "GET", "/../index.html", 404, {}, {}},
      {"dot segment", "GET", "/./app.js", 404, {}, {}},
      {"folder prefix", "GET", "/static/app.js", 404, {}, {}},
      {"encoded slash left as is", "GET", "/%2e%2e/index.html", 404, {}, {}},
      {"trailing slash", "GET", "/app.js/", 404, {}, {}},
      {"double slash", "GET", "//app.js", 404, {}, {}},
      {"case matters", "GET", "/APP.JS", 404, {}, {}},
      {"empty path", "GET", "", 404, {}, {}},
      {"nul byte", "GET", std::string_view("/app.js\0x", 9), 404, {}, {}},
      {"post to a file", "POST", "/app.js", 405, "text/plain; charset=utf-8", {}},
      {"delete root", "DELETE", "/", 405, {}, {}},
  };
  for (const auto& c : cases) {
    // The third argument is left out, and the answers are expected unpacked, so the default must
    // be that gzip is not accepted.
    StaticAnswer a = Lookup(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.name;
    ExpectNoCache(a, c.name);
    if (!c.type.empty()) {
      EXPECT_EQ(HeaderOf(a, "Content-Type"), c.type) << c.name;
    }
    if (c.status == 200) {
      EXPECT_TRUE(a.body == c.body) << c.name;
      EXPECT_EQ(HeaderOf(a, "Content-Encoding"), std::nullopt) << c.name;
    }
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n") << c.name;
      EXPECT_EQ(HeaderOf(a, "X-Content-Type-Options"), "nosniff") << c.name;
    }
    if (c.status == 405) {
      // HTTP requires a 405 answer to list the methods the resource does allow.
      EXPECT_EQ(HeaderOf(a, "Allow"), "GET, HEAD") << c.name;
    }
  }
}

TEST(Lookup, GzipOnlyWhenAcceptedAndWorthIt) {
  const StaticFile* app = Find("/app.js");
  ASSERT_NE(app, nullptr);
  // Without a packed copy the expectations below could not hold, so stop here with a clear cause.
  ASSERT_FALSE(app->gzip.empty());
  StaticAnswer packed = Lookup("GET", "/app.js", true);
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(HeaderOf(packed, "Content-Encoding"), "gzip");
  EXPECT_EQ(HeaderOf(packed, "Vary"), "Accept-Encoding");
  // The type still describes the script itself; the packing is told by Content-Encoding alone.
  EXPECT_EQ(HeaderOf(packed, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(packed.body == app->gzip);
  ExpectNoCache(packed, "gzip");

  StaticAnswer plain = Lookup("GET", "/app.js", false);
  EXPECT_EQ(HeaderOf(plain, "Content-Encoding"), std::nullopt);
  // Vary is needed on the unpacked answer too, since the choice between the two forms depends on
  // the request header in both cases.
  EXPECT_EQ(HeaderOf(plain, "Vary"), "Accept-Encoding");

  // A file without a compressed copy is sent as it is, and the 404 never packed.
  const StaticFile* jpg = Find("/quenzo-logo.jpg");
  ASSERT_NE(jpg, nullptr);
  // If the table does hold a packed copy of the photograph, these checks are skipped rather than
  // failed. With a single form there is no choice to announce, so Vary must be absent.
  if (jpg->gzip.empty()) {
    StaticAnswer photo = Lookup("GET", "/quenzo-logo.jpg", true);
    EXPECT_EQ(HeaderOf(photo, "Content-Encoding"), std::nullopt);
    EXPECT_EQ(HeaderOf(photo, "Vary"), std::nullopt);
  }
  StaticAnswer missing = Lookup("GET", "/missing.js", true);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(HeaderOf(missing, "Content-Encoding"), std::nullopt);
}

// The coding must match as a whole name in any case, so "x-gzip" and "gzipped" do not count. A
// weight of zero, also written 0.0, refuses it, while 0.001 is enough to accept. "*" covers gzip
// unless its own weight is zero.
TEST(AcceptsGzip, Values) {
  struct Case {
    std::string_view header;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.0, br", false},
      {"x-gzip", false},
      {"gzipped", false},
      {"*", true},
      {"*;q=0", false},
      {"identity, gzip ;q=0.001", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.header), c.want) << "'" << c.header << "'";
  }
}

}  // namespace
}  // namespace quenzo::web
