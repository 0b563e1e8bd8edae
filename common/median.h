// SPDX-License-Identifier: Apache-2.0
// The median of a set of measures: the middle one, or the mean of the two
// middle ones of an even count; 0 for none.
#ifndef COMMON_MEDIAN_H
#define COMMON_MEDIAN_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace common {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace common

#endif
