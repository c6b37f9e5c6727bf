#pragma once

// The one place that hides secrets in log lines. Every log line that shows a frame, a frame header, a
// JSON text that may hold credentials, or the diagnostic information of a protocol exception (which
// carries the received frame) passes that text through maskSecrets first.
//
// Masked: the values of the members "token", "continuation_token" and "tweak_key", and of the header
// "X-Orvalo-Token" (its name compared without regard to letter case, a string or an array of strings)
// wherever they occur as JSON members in the text, however the key is escaped. Each masked value
// becomes "***"; in an array each element is masked, at any depth; null stays null. Every bracketed
// piece of the text that parses as JSON (with the nesting limit of outside text) is masked on its
// parsed value and written out again compactly, keys sorted. The rest is scanned as text: anything
// that is not JSON (the frame's first line, binary payload bytes) is copied unchanged, and a text cut
// off inside a secret (a log line cut at its length limit) is masked up to its end. Pure function;
// any thread.

#include <string>
#include <string_view>
#include <vector>

namespace lumo::pellwire {

/// The text that replaces every secret value.
extern const std::string& SECRET_MASK;  // "***"

std::string maskSecrets(std::string_view text);
std::string maskSecrets(const std::vector<char>& frame);

}  // namespace lumo::pellwire
