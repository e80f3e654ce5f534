#pragma once
// The deepest nesting any reading of JSON text in the engine takes.

namespace pelmora::base {

// Arrays and objects inside each other, the outermost counting 1. Every
// reader of JSON text stops here: the general parser (`parse_json`, and the
// journal reader and lenient reader through it), the SIMD reader, and the
// bounded reader (its `max_depth` is capped at this). Deeper text is refused
// as damaged (a journal line skipped, a file read as a damaged file): every
// walk over a value (writing it, copying it, comparing it, redacting it) goes
// down one level a call, so a value nested past this would end the thread's
// stack.
inline constexpr int kJsonMaxDepth = 512;

}  // namespace pelmora::base
