#pragma once

// The statistics every benchmark here reports the same way, for the C++ benchmarks (the Python
// ones use bench_stats.py): contenders take turns in an order that rotates each round, and a
// ratio is the median of the per-round paired ratios, printed with its range, so that one slow
// round moves neither the figure nor hides in it.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemar::bench {

// The contenders 0 … count - 1, starting at a different one each round.
inline std::vector<std::size_t> rotated(std::size_t count, std::size_t round) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < count; ++i)
    order.push_back((round + i) % count);
  return order;
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

// All zero for an empty list.
inline Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0)
    return {};
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// Each round's figure of one contender over the same round's figure of the other. Lists of
// different lengths are not rounds of one run: they pair to nothing.
inline std::vector<double> paired_ratios(const std::vector<double> &numerators,
                                         const std::vector<double> &denominators) {
  std::vector<double> ratios;
  if (numerators.size() != denominators.size())
    return ratios;
  for (std::size_t i = 0; i < numerators.size(); ++i)
    ratios.push_back(numerators[i] / denominators[i]);
  return ratios;
}

// "median`unit` [min–max]" with `digits` decimals; "none" for no figures.
inline std::string format_spread(const std::vector<double> &values, int digits = 2,
                                 const char *unit = "") {
  if (values.empty())
    return "none";
  const Spread s = spread(values);
  char text[96];
  std::snprintf(text, sizeof text, "%.*f%s [%.*f–%.*f]", digits, s.median, unit, digits, s.min,
                digits, s.max);
  return text;
}

// `text` right-aligned in a column `width` characters wide (UTF-8 characters, not bytes: the
// figures hold "–", "×" and "µ").
inline std::string align_right(std::string_view text, std::size_t width) {
  const auto characters = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  return std::string(width > characters ? width - characters : 0, ' ') + std::string(text);
}

} // namespace brindlemar::bench
