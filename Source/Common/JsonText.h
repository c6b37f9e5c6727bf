#pragma once

// The one way to read JSON text that came from outside the process (frames, payloads, notification
// bodies, service answers). Every such text is read with the same nesting limit, so that nothing
// that later walks a parsed value recursively (dump, copy, comparison, the JSON model) can be driven
// deep enough to overflow the stack, and the whole text must be the one JSON value: only white space
// may follow it (a NUL byte is not white space and ends nothing). Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumo {

/// The deepest nesting of arrays and objects accepted in JSON text from outside. A value at the top
/// level is at depth 0; `[[1]]` reaches depth 2.
constexpr std::size_t MAX_JSON_DEPTH = 256;

/// The value that `text` holds. Throws `nlohmann::json::parse_error` when the text is not exactly
/// one JSON value or nests deeper than MAX_JSON_DEPTH; a number too large for a double throws the
/// JSON library's `out_of_range`, as its own parser does.
nlohmann::json parseJsonText(std::string_view text);

/// The same without exceptions: false (and `out` unchanged) when `parseJsonText` would throw.
bool tryParseJsonText(std::string_view text, nlohmann::json& out);

/// `value.dump()` byte for byte (compact, members in key order, invalid UTF-8 refused with the JSON
/// library's type error), faster for the plain ASCII text that frame headers and notification bodies
/// are mostly made of: such text is copied whole instead of character by character.
std::string dumpJsonText(const nlohmann::json& value);

/// Appends `text` as a JSON string, exactly as `dumpJsonText` writes it (invalid UTF-8 refused with
/// the JSON library's type error): for writers that compose a frame header's text themselves.
void appendJsonString(std::string& out, const std::string& text);

}  // namespace lumo
