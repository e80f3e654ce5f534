#pragma once
// Whole-file reads under the stated bounds of the engine's kept files.
//
// While a StatedBoundReads lives on a thread, every whole-file read of the
// file layer on that thread (read_regular_file and every reader built on it:
// read_text, read_json, the bounded JSON reader; read_text_into; the journal
// reader read_ndjson) refuses a file larger than the bound `bound_of` states
// for it, without reading it: the reader answers as for a file past its size
// limit (read_view_json leaves such a file where it is), with the error
// "<path>: past its bound of N bytes (M bytes); not read". A tail read within
// its own limit (read_journal_tail) is not refused. Scopes nest; the
// innermost holds. A thread the registry starts (base/named_thread.hpp)
// reads under the scope of the thread that started it, so work handed to the
// background keeps to the same bounds. The dashboard's routes run under one,
// so no route reads a kept file past its bound whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelmora::base {

// The bound (bytes) a file is stated to keep to; absent when none is stated
// for it. The table of kept files gives it (core/kept_files.hpp).
using StatedBoundOf = std::optional<std::uintmax_t> (*)(const std::filesystem::path& path);

class StatedBoundReads {
 public:
  explicit StatedBoundReads(StatedBoundOf bound_of);
  ~StatedBoundReads();
  StatedBoundReads(const StatedBoundReads&) = delete;
  StatedBoundReads& operator=(const StatedBoundReads&) = delete;

  // The first file refused under this scope (empty when none), the bound it
  // is past and its size then.
  const std::filesystem::path& refused() const { return refused_; }
  std::uintmax_t refused_bound() const { return refused_bound_; }
  std::uintmax_t refused_size() const { return refused_size_; }

 private:
  friend bool refuse_past_stated_bound(const std::filesystem::path& path, std::uintmax_t size, std::string* error);
  friend StatedBoundOf current_stated_bound_of();
  StatedBoundOf bound_of_;
  StatedBoundReads* outer_;
  std::filesystem::path refused_;
  std::uintmax_t refused_bound_ = 0;
  std::uintmax_t refused_size_ = 0;
};

// The bound of the innermost scope on this thread; null when none.
StatedBoundOf current_stated_bound_of();

// True when a scope on this thread states a bound for `path` that `size`
// exceeds; the refusal is then noted in the scope, logged once, and its error
// put in `error` (when given).
bool refuse_past_stated_bound(const std::filesystem::path& path, std::uintmax_t size, std::string* error = nullptr);

}  // namespace pelmora::base
