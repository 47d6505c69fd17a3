// JSON text exactly as Python's json.dumps writes it with its defaults and as
// json.loads reads it: ", " and ": " separators, non-ASCII as \uXXXX escapes,
// NaN, Infinity and -Infinity as bare tokens, floats in Python's repr.
#pragma once

#include <string>
#include <string_view>

#include "common/value.hpp"

namespace pelorix {

// Dictionaries become objects in their order, lists and arrays (nested by
// shape, elements as plain numbers) arrays. TypeError "Object of type complex
// is not JSON serializable" for a complex value; ValueError for text that is
// not UTF-8.
std::string json_dumps(const Value& value);
// The same as json.dumps(value, indent=n) writes it: every element and member
// on its own line, indented n blanks per level, "," at line ends, ": " after
// keys; empty containers stay "[]" and "{}".
std::string json_dumps(const Value& value, int indent);

// Objects become ordered dictionaries (a repeated key keeps its first place and
// the last value), numbers without fraction or exponent integers, others
// floats. ValueError with json.loads's message ("Expecting value: line 1
// column 1 (char 0)") for text that is not JSON.
Value json_loads(std::string_view text);
// json_loads for a text's outline: objects and arrays nested deeper than
// `depth` (the text's own value is at depth 0) become None, their brackets
// and strings followed but nothing in them decoded. Plain values are read
// at any depth.
Value json_loads_outline(std::string_view text, int depth);

}  // namespace pelorix
