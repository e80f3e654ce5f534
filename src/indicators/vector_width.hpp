#pragma once
// The vector instructions the indicator kernels may use. The engine runs on
// any x86-64 processor; where a kernel has wider forms, it picks once the
// widest the processor running it has. Every width gives the same values to
// the last bit (each lane rounds as the scalar steps do), which the tests
// hold by running each available width against the scalar one.

#include <span>

#include "indicators/indicators.hpp"

namespace pelmora::indicators {

enum class VectorWidth { scalar, sse2, avx2, avx512 };

// Whether the processor running the engine (and this build) has `width`.
bool vector_width_available(VectorWidth width);
// The widest available.
VectorWidth widest_vector_width();

// `sma` and `bollinger_bands` with the given width (which must be available).
Series sma_at(std::span<const double> values, int period, VectorWidth vectors);
BollingerBands bollinger_bands_at(std::span<const double> closes, int period, double width, VectorWidth vectors);

}  // namespace pelmora::indicators
