/*
 * Answers requests for the embedded web files from answers built once and then shared. Lookup cuts
 * the query, finds the file by binary search and picks its plain or gzip answer by the file's
 * index in Files(). The kept lists therefore follow the order of Files(), which must be sorted by
 * path and stay the same while the program runs. AcceptsGzip reads the request header that decides
 * between the two forms.
 */
#include "web/lookup.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/strings.h"

namespace quenzo::web {
namespace {

constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kNotAllowed = "405 method not allowed\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// The blanks around the parts of a header value (RFC 9110 OWS).
constexpr std::string_view kBlanks = " \t";

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// One answer as every request gets it: its fields, and the same as the
// header lines the listener sends.
struct KeptAnswer {
  int status = 200;
  Fields fields;
  std::string head;
  std::string_view body;

  StaticAnswer Answer() const { return StaticAnswer{.status = status, .headers = fields, .head = head, .body = body}; }
};

void NoCache(Fields& f) {
  f.emplace_back("Cache-Control", "no-cache, no-store, must-revalidate");
  f.emplace_back("Pragma", "no-cache");
  f.emplace_back("Expires", "0");
}

KeptAnswer Keep(int status, Fields fields, std::string_view body) {
  KeptAnswer a{.status = status, .fields = std::move(fields), .head = {}, .body = body};
  for (const auto& [name, value] : a.fields) {
    a.head.append(name).append(": ").append(value).append("\r\n");
  }
  return a;
}

KeptAnswer PlainText(int status, std::string_view body, Fields more = {}) {
  Fields f;
  NoCache(f);
  f.emplace_back("Content-Type", kPlainText);
  f.emplace_back("X-Content-Type-Options", "nosniff");
  f.insert(f.end(), more.begin(), more.end());
  return Keep(status, std::move(f), body);
}

KeptAnswer FileAnswer(const StaticFile& file, bool packed) {
  Fields f;
  NoCache(f);
  f.emplace_back("Content-Type", file.content_type);
  f.emplace_back("X-Content-Type-Options", "nosniff");
  // Depends on the file having a gzip form, not on the form sent, so the plain answer carries Vary
  // too.
  if (!file.gzip.empty()) {
    // Caches in between must keep the two forms apart.
    f.emplace_back("Vary", "Accept-Encoding");
  }
  if (packed) {
    f.emplace_back("Content-Encoding", "gzip");
  }
  return Keep(200, std::move(f), packed ? file.gzip : file.body);
}

// Every answer Lookup gives, made once: a file's in its two forms, the
// refusals.
struct KeptAnswers {
  KeptAnswer not_found = PlainText(404, kNotFound);
  KeptAnswer not_allowed = PlainText(405, kNotAllowed, {{"Allow", "GET, HEAD"}});
  std::vector<KeptAnswer> plain;
  std::vector<KeptAnswer> packed;  // the gzip form, or the plain one when the file has none

  // Both lists get one entry for each file, even one without a gzip form, so a single index fits
  // either.
  KeptAnswers() {
    for (const StaticFile& f : Files()) {
      plain.push_back(FileAnswer(f, false));
      packed.push_back(FileAnswer(f, !f.gzip.empty()));
    }
  }
};

const KeptAnswers& Kept() {
  // Built on the first call; the language makes that initialization happen once even with
  // concurrent callers. It is const and lives until exit, so answers can refer to its text.
  static const KeptAnswers kept;
  return kept;
}

// The q-value of one Accept-Encoding element's parameters; 1 when absent.
double QValue(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    // Without a semicolon, find gives npos and substr takes all that is left; the next line then
    // ends the loop.
    std::string_view p = core::TrimSpace(params.substr(0, semi), kBlanks);
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string v(core::TrimSpace(p.substr(2), kBlanks));
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      // A q that does not start with a number counts as 0, which refuses the coding. "q=0.5" gives
      // 0.5.
      if (end == v.c_str()) {
        return 0;
      }
      return q;
    }
  }
  return 1;
}

}  // namespace

const StaticFile* Find(std::string_view path) {
  if (path == "/") {
    path = "/index.html";
  }
  auto files = Files();
  // Needs Files() in ascending byte order of path. The result is the first entry not less than the
  // path, so equality is still to be checked.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const StaticFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) {
    return nullptr;
  }
  return &*it;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semi = element.find(';');
    std::string_view coding = core::TrimSpace(element.substr(0, semi), kBlanks);
    std::string_view params = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    // Naming the coding is not enough: in "br, gzip;q=0" the gzip element has weight 0, and the
    // result is false. An empty header also gives false.
    if ((core::EqualFoldASCII(coding, "gzip") || coding == "*") && QValue(params) > 0) {
      return true;
    }
  }
  return false;
}

StaticAnswer Lookup(std::string_view method, std::string_view path, bool accept_gzip) {
  if (auto q = path.find('?'); q != std::string_view::npos) {
    path = path.substr(0, q);
  }
  const KeptAnswers& kept = Kept();
  const StaticFile* file = Find(path);
  // The path is checked before the method, so an unknown path answers 404 to a POST as well, and
  // 405 means that the file exists.
  if (file == nullptr) {
    return kept.not_found.Answer();
  }
  if (method != "GET" && method != "HEAD") {
    return kept.not_allowed.Answer();
  }
  // Find returns a pointer into the Files() table, so its distance from the start is the index
  // into both kept lists.
  const auto i = static_cast<std::size_t>(file - Files().data());
  return (accept_gzip ? kept.packed[i] : kept.plain[i]).Answer();
}

}  // namespace quenzo::web
