// The check that no text of a record holds a control character, over the
// record's JSON form, so that every text member is covered, list entries
// and members added later included, without a list of members to keep.
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/error.h"
#include "core/json_decl.h"

namespace quenzo::core::json {

// Every string of v (object members and array entries at any depth): "%s
// must not contain control characters" naming the key path ("comment",
// "communities[1]") of the first that holds one. The keys in multiline may
// hold line breaks and tabs (a program text), no other control character.
Result<void> CheckNoControlTexts(const Value& v, std::initializer_list<std::string_view> multiline = {});

}  // namespace quenzo::core::json
