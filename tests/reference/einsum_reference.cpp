// Einsum as an odometer over every label: each combination of label values adds one product.
#include "reference/einsum_reference.h"

#include <algorithm>
#include <cstddef>

namespace vemto_reference {

namespace {

// Row-major offset of a tensor's element, given the value of every label (by position in `labels`).
std::int64_t offset_of(const std::vector<std::int32_t>& modes, const std::vector<std::int64_t>& dims,
                       const std::vector<std::int32_t>& labels, const std::vector<std::int64_t>& index) {
    std::int64_t offset = 0;
    for (std::size_t axis = 0; axis < modes.size(); ++axis) {
        const auto position =
            static_cast<std::size_t>(std::find(labels.begin(), labels.end(), modes[axis]) - labels.begin());
        offset = offset * dims[axis] + index[position];
    }
    return offset;
}

}  // namespace

einsum_result einsum(const einsum_tensor& a, const einsum_tensor& b, const std::vector<std::int32_t>& c_modes,
                     const std::vector<std::int64_t>& c_dims) {
    // Every label once, with its extent: C's first, then the summed ones.
    std::vector<std::int32_t> labels = c_modes;
    std::vector<std::int64_t> extents = c_dims;
    einsum_result result;
    for (const einsum_tensor* operand : {&a, &b}) {
        for (std::size_t axis = 0; axis < operand->modes.size(); ++axis) {
            if (std::find(labels.begin(), labels.end(), operand->modes[axis]) != labels.end()) continue;
            labels.push_back(operand->modes[axis]);
            extents.push_back(operand->dims[axis]);
            result.terms *= operand->dims[axis];
        }
    }
    std::int64_t c_count = 1;
    for (const std::int64_t extent : c_dims) c_count *= extent;
    result.values.assign(static_cast<std::size_t>(c_count), 0.0);
    result.magnitude_sums.assign(static_cast<std::size_t>(c_count), 0.0);

    std::vector<std::int64_t> index(labels.size(), 0);
    for (;;) {
        const auto x = a.values[static_cast<std::size_t>(offset_of(a.modes, a.dims, labels, index))];
        const auto y = b.values[static_cast<std::size_t>(offset_of(b.modes, b.dims, labels, index))];
        const auto target = static_cast<std::size_t>(offset_of(c_modes, c_dims, labels, index));
        result.values[target] += x * y;
        result.magnitude_sums[target] += std::abs(x) * std::abs(y);
        // Next combination, last label fastest.
        std::size_t position = labels.size();
        while (position > 0) {
            --position;
            if (++index[position] < extents[position]) break;
            index[position] = 0;
            if (position == 0) return result;
        }
        if (labels.empty()) return result;
    }
}

}  // namespace vemto_reference
