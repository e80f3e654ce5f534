#pragma once
// An indicator series: one entry per input element, each a number or empty
// (not yet defined there). It reads and writes like a vector of optional
// numbers, but each entry is a plain double: an empty entry is one reserved
// bit pattern, a signalling NaN, which no arithmetic produces (operations on
// NaNs give quiet ones) and no number parser returns. A long series thus
// takes 8 bytes an entry instead of 16, and a kernel writes each entry once.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelmora::indicators {

// One entry of a series: an optional number in the space of a double.
class SeriesEntry {
 public:
  // The stored form of an empty entry.
  static constexpr std::uint64_t kEmptyBits = 0x7FF4'0000'0000'E3E7ull;
  static double empty_raw() noexcept { return std::bit_cast<double>(kEmptyBits); }

  // Empty.
  SeriesEntry() noexcept : raw_(empty_raw()) {}
  SeriesEntry(double v) noexcept : raw_(v) {}
  SeriesEntry(std::nullopt_t) noexcept : raw_(empty_raw()) {}
  explicit SeriesEntry(const std::optional<double>& v) noexcept : raw_(v ? *v : empty_raw()) {}

  SeriesEntry& operator=(double v) noexcept {
    raw_ = v;
    return *this;
  }
  SeriesEntry& operator=(std::nullopt_t) noexcept {
    raw_ = empty_raw();
    return *this;
  }
  SeriesEntry& operator=(const std::optional<double>& v) noexcept {
    raw_ = v ? *v : empty_raw();
    return *this;
  }

  bool has_value() const noexcept { return std::bit_cast<std::uint64_t>(raw_) != kEmptyBits; }
  explicit operator bool() const noexcept { return has_value(); }
  // The number; as with std::optional, only meaningful when there is one.
  double& operator*() noexcept { return raw_; }
  const double& operator*() const noexcept { return raw_; }
  double value() const {
    if (!has_value()) throw std::bad_optional_access();
    return raw_;
  }
  double value_or(double fallback) const noexcept { return has_value() ? raw_ : fallback; }
  void reset() noexcept { raw_ = empty_raw(); }
  std::optional<double> optional() const noexcept { return has_value() ? std::optional<double>(raw_) : std::nullopt; }
  operator std::optional<double>() const noexcept { return optional(); }

  // As optional numbers compare: empty equals empty, numbers by value.
  friend bool operator==(const SeriesEntry& a, const SeriesEntry& b) noexcept { return a.optional() == b.optional(); }
  friend bool operator==(const SeriesEntry& a, const std::optional<double>& b) noexcept { return a.optional() == b; }
  friend bool operator==(const SeriesEntry& a, std::nullopt_t) noexcept { return !a.has_value(); }
  friend bool operator==(const SeriesEntry& a, double b) noexcept { return a.has_value() && a.raw_ == b; }

 private:
  double raw_;
};
static_assert(sizeof(SeriesEntry) == sizeof(double) && std::is_trivially_copyable_v<SeriesEntry>);

// For test failure messages: the number, or "(nullopt)".
void PrintTo(const SeriesEntry& e, std::ostream* os);

namespace series_detail {
// Leaves default-constructed entries unwritten, so a series sized for a
// kernel that fills every entry is not written twice. The entry type has a
// trivial copy constructor and destructor, so its objects begin to exist
// with the storage the allocator hands out; an unwritten entry is only
// indeterminate until the kernel writes it.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U*) noexcept {
    static_assert(std::is_trivially_copy_constructible_v<U> && std::is_trivially_destructible_v<U>);
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace series_detail

class Series {
  using Store = std::vector<SeriesEntry, series_detail::UnfilledAllocator<SeriesEntry>>;

 public:
  using value_type = SeriesEntry;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = SeriesEntry&;
  using const_reference = const SeriesEntry&;
  using iterator = Store::iterator;
  using const_iterator = Store::const_iterator;

  Series() = default;
  // `n` empty entries.
  explicit Series(size_type n) : entries_(n, SeriesEntry()) {}
  Series(size_type n, const std::optional<double>& v) : entries_(n, SeriesEntry(v)) {}
  Series(std::initializer_list<std::optional<double>> values) {
    entries_.reserve(values.size());
    for (const auto& v : values) entries_.emplace_back(v);
  }
  template <class It>
    requires(!std::is_integral_v<It>)
  Series(It first, It last) {
    for (; first != last; ++first) entries_.emplace_back(*first);
  }

  // `n` entries left unwritten, for a kernel that writes every one before
  // the series is read.
  static Series unfilled(size_type n) {
    Series s;
    s.entries_.resize(n);
    return s;
  }

  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  size_type capacity() const noexcept { return entries_.capacity(); }
  void reserve(size_type n) { entries_.reserve(n); }
  void resize(size_type n) { entries_.resize(n, SeriesEntry(std::nullopt)); }
  void resize(size_type n, const std::optional<double>& v) { entries_.resize(n, SeriesEntry(v)); }
  void assign(size_type n, const std::optional<double>& v) { entries_.assign(n, SeriesEntry(v)); }
  void clear() noexcept { entries_.clear(); }
  void push_back(const std::optional<double>& v) { entries_.emplace_back(v); }
  void push_back(const SeriesEntry& v) { entries_.push_back(v); }
  void push_back(double v) { entries_.emplace_back(v); }
  void push_back(std::nullopt_t) { entries_.emplace_back(std::nullopt); }
  void emplace_back(double v) { entries_.emplace_back(v); }
  void pop_back() { entries_.pop_back(); }
  void swap(Series& other) noexcept { entries_.swap(other.entries_); }

  reference operator[](size_type i) noexcept { return entries_[i]; }
  const_reference operator[](size_type i) const noexcept { return entries_[i]; }
  reference at(size_type i) { return entries_.at(i); }
  const_reference at(size_type i) const { return entries_.at(i); }
  reference front() noexcept { return entries_.front(); }
  const_reference front() const noexcept { return entries_.front(); }
  reference back() noexcept { return entries_.back(); }
  const_reference back() const noexcept { return entries_.back(); }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.cbegin(); }
  const_iterator cend() const noexcept { return entries_.cend(); }

  // The entries in memory, for kernels.
  SeriesEntry* data() noexcept { return entries_.data(); }
  const SeriesEntry* data() const noexcept { return entries_.data(); }

  friend bool operator==(const Series& a, const Series& b) noexcept { return a.entries_ == b.entries_; }

 private:
  Store entries_;
};

// For test failure messages: "{ 1.5, (nullopt), ... }".
void PrintTo(const Series& s, std::ostream* os);

}  // namespace pelmora::indicators
