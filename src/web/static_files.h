// The web interface's files as the build embedded them: the daemon reads no
// web file at run time. The table is generated from src/web/static/ by
// quenzo-web-embed (see this folder's CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

namespace quenzo::web {

struct StaticFile {
  std::string_view path;          // "/app.js": the site path, always with its leading slash
  std::string_view content_type;  // by the file's extension
  std::string_view body;          // the file's bytes
  std::string_view gzip;          // the same bytes gzip-compressed, or empty when that saves too little
};

// Every embedded file, sorted by path.
std::span<const StaticFile> Files();

}  // namespace quenzo::web
