/*
 * Searches a JSON value depth first and stops at the first string holding a disallowed control
 * character, with Walk carrying down the path so far and whether line breaks and tabs may pass.
 */
#include "core/json_texts.h"

#include <algorithm>
#include <string>

#include "core/json.h"
#include "core/utf8.h"
#include "core/validate.h"

namespace quenzo::core::json {
namespace {

bool HasControlOtherThanLines(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A control character longer than one byte can be neither a line feed nor a tab.
    const std::size_t len = ControlAt(text, i);
    if (len > 1 || (len == 1 && text[i] != '\n' && text[i] != '\t')) {
      return true;
    }
  }
  return false;
}

Result<void> Walk(const Value& v, const std::string& path, bool multiline_allowed,
                  std::initializer_list<std::string_view> multiline) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (multiline_allowed ? HasControlOtherThanLines(text) : HasControlChars(text)) {
      return Fail(Invalid("%s must not contain control characters", path));
    }
    return {};
  }
  if (v.is_array()) {
    std::size_t i = 0;
    for (const Value& e : v) {
      if (auto r = Walk(e, path + "[" + std::to_string(i++) + "]", multiline_allowed, multiline); !r) {
        return r;
      }
    }
    return {};
  }
  if (v.is_object()) {
    for (const auto& [key, e] : v.items()) {
      // Decided anew for each key, while array entries inherit it: with "script" listed,
      // {"script": ["a\nb"]} passes, but {"script": {"x": "a\nb"}} fails because x is not listed.
      const bool lines = std::find(multiline.begin(), multiline.end(), key) != multiline.end();
      if (auto r = Walk(e, path.empty() ? key : path + "." + key, lines, multiline); !r) {
        return r;
      }
    }
  }
  return {};
}

}  // namespace

Result<void> CheckNoControlTexts(const Value& v, std::initializer_list<std::string_view> multiline) {
  return Walk(v, "", false, multiline);
}

}  // namespace quenzo::core::json
