// Random calls of vemto_gather and vemto_scatter: ranks 1 to 4 (now and then 17), any axis, strided
// tensors with zero and negative strides, indices in and out of range, repeats, every listed type
// pair and now and then an unlisted one, a null, misaligned or mismatched argument. The header
// fixes the order of the checks, so the expected status is known wherever the draw decides it;
// a call that succeeds must match the reference conversions exactly.
//
// Both operations fill index tables that belong to the device, and the header forbids calls on two
// streams of one device at the same time: the family runs only when its case runs alone.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/random_api.h"
#include "layout/copy_test_support.h"

namespace {

using random_api::call_kind;
using random_api::call_site;

struct type_pair {
    vemto_data_type_t source;
    vemto_data_type_t destination;
};

constexpr type_pair listed_pairs[] = {
    {VEMTO_TYPE_FLOAT32, VEMTO_TYPE_FLOAT32},
    {VEMTO_TYPE_FLOAT32, VEMTO_TYPE_FLOAT16},
    {VEMTO_TYPE_FLOAT16, VEMTO_TYPE_FLOAT16},
    {VEMTO_TYPE_FLOAT16, VEMTO_TYPE_FLOAT32},
    {VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT32},
    {VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT16},
    {VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT16},
    {VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32},
    {VEMTO_TYPE_INT16, VEMTO_TYPE_INT16},
    {VEMTO_TYPE_INT16, VEMTO_TYPE_FLOAT32},
    {VEMTO_TYPE_COMPLEX_INT16, VEMTO_TYPE_COMPLEX_INT16},
    {VEMTO_TYPE_COMPLEX_INT16, VEMTO_TYPE_COMPLEX_FLOAT32},
    {VEMTO_TYPE_FLOAT64, VEMTO_TYPE_FLOAT64},
    {VEMTO_TYPE_COMPLEX_FLOAT64, VEMTO_TYPE_COMPLEX_FLOAT64},
};

// Linear search over listed_pairs that needs both members to match exactly, so a reversed pair
// such as int16 to complex-float32 counts as unlisted; the expected-status cascade uses it to
// predict VEMTO_STATUS_UNSUPPORTED_DATA_TYPE.
bool is_listed(vemto_data_type_t source, vemto_data_type_t destination) {
    return std::any_of(std::begin(listed_pairs), std::end(listed_pairs), [&](const type_pair& pair) {
        return pair.source == source && pair.destination == destination;
    });
}

// With 4% chance a raw integer is cast to the enum, so the value may name no type at all;
// otherwise one of ten named types, two of which (INT32 and COMPLEX_INT32) appear in no listed
// pair, so even the named draws can form an unsupported pair.
vemto_data_type_t draw_type(call_site& site) {
    if (site.chance(0.04)) {
        return static_cast<vemto_data_type_t>(site.pick<int>({1, 3, 5, 12, 99, -1}));
    }
    return site.pick({VEMTO_TYPE_FLOAT32, VEMTO_TYPE_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32,
                      VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_INT32, VEMTO_TYPE_COMPLEX_INT32,
                      VEMTO_TYPE_INT16, VEMTO_TYPE_COMPLEX_INT16, VEMTO_TYPE_FLOAT64,
                      VEMTO_TYPE_COMPLEX_FLOAT64});
}

// Destroys the descriptor when the call's scope ends, on every return path, including the early
// return after a failed call; desc stays null when no descriptor was created.
struct desc_holder {
    vemto_tensor_desc* desc = nullptr;
    ~desc_holder() { (void)vemto_destroy_tensor_desc(desc); }
};

// Everything one drawn call needs to be checked after it succeeded.
struct drawn_call {
    // Gather reads the strided tensor and writes the dense one; scatter reads the dense tensor and
    // writes the strided one.
    bool gather = true;
    // Set to -1 or to the rank when bad_axis is drawn, so no dimension is on the axis then.
    std::int32_t axis = 0;
    std::vector<std::int64_t> dense_dims;  // the traversed tensor
    std::vector<std::int64_t> strided_dims, strided_strides;
    // One entry per dense position along the axis, but at least one even when that extent is zero,
    // so the device copy is never empty.
    std::vector<std::int32_t> indices;
    // lowest is the sum of the negative reaches and highest the sum of the positive ones, so
    // lowest <= 0 <= highest and highest - lowest + 1 cells cover every reachable element.
    std::int64_t lowest = 0, highest = 0;  // reachable offsets of the strided tensor
};

// An empty list gives 1 and any zero extent gives 0.
std::int64_t count_of(const std::vector<std::int64_t>& dims) {
    std::int64_t count = 1;
    for (const std::int64_t extent : dims) count *= extent;
    return count;
}

// The strided offset that dense element `linear` pairs with, or nothing when its index is out of
// range.
std::optional<std::int64_t> paired_offset(const drawn_call& c, std::int64_t linear) {
    // Splits linear row-major, last axis fastest; off the axis the dense coordinate is reused
    // under the strided stride, on it the coordinate is replaced by its index. Example: dense
    // {2,3}, axis 1, indices {2,0,1}, strides {4,-1}, linear 4: the last axis gives coordinate 1,
    // index 0, contributing 0; axis 0 gives coordinate 1 and 1*4, so the offset is 4.
    std::int64_t offset = 0;
    for (std::size_t axis = c.dense_dims.size(); axis-- > 0;) {
        std::int64_t coordinate = linear % c.dense_dims[axis];
        linear /= c.dense_dims[axis];
        if (axis == static_cast<std::size_t>(c.axis)) {
            coordinate = c.indices[static_cast<std::size_t>(coordinate)];
            // The range is checked against the strided extent on the axis, not the dense one, so
            // an index equal to that extent or negative yields nothing.
            if (coordinate < 0 || coordinate >= c.strided_dims[axis]) return std::nullopt;
        }
        offset += coordinate * c.strided_strides[axis];
    }
    return offset;
}

template <typename T>
T element_at(const std::vector<unsigned char>& bytes, std::size_t index) {
    T value;
    // memcpy reads an element of any alignment out of a byte vector; index counts elements of T,
    // not bytes.
    std::memcpy(static_cast<void*>(&value), bytes.data() + index * sizeof(T), sizeof(T));
    return value;
}

// Gather: every destination element is the converted source element its index names, or zero
// bits; scatter: every named destination cell holds the conversion of one of the source elements
// that name it (several may, through repeated indices or aliasing strides), every other cell its
// pattern.
template <typename Tin, typename Tout>
void check_result(const drawn_call& c, const std::vector<unsigned char>& source,
                  const std::vector<unsigned char>& before, const std::vector<unsigned char>& after) {
    using copy_test::matches_converted;
    using copy_test::reference_convert;
    using copy_test::same_bits;
    // Same-type pairs must be bit-identical, including NaN payloads; converting pairs go through
    // matches_converted.
    const auto matches = [](const Tout& expected, const Tout& actual) {
        return std::is_same_v<Tin, Tout> ? same_bits(expected, actual) : matches_converted(expected, actual);
    };
    const std::int64_t count = count_of(c.dense_dims);
    if (c.gather) {
        // One guard element on each side of the dense destination.
        for (std::int64_t linear = -1; linear <= count; ++linear) {
            // Cell 0 is the leading guard, so dense element linear sits at cell linear + 1.
            const auto cell = static_cast<std::size_t>(linear + 1);
            const Tout actual = element_at<Tout>(after, cell);
            Tout expected = element_at<Tout>(before, cell);
            if (linear >= 0 && linear < count) {
                const std::optional<std::int64_t> offset = paired_offset(c, linear);
                // source_bytes starts at the lowest reachable offset, so offset lowest maps to
                // byte element 0; an out-of-range index expects Tout{}, compared by bits.
                expected = offset ? reference_convert<Tin, Tout>(
                                        element_at<Tin>(source, static_cast<std::size_t>(*offset - c.lowest)))
                                  : Tout{};
                if (offset ? !matches(expected, actual) : !same_bits(expected, actual)) {
                    ADD_FAILURE() << "gather element " << linear << ": expected "
                                  << copy_test::hex_of(expected) << ", got " << copy_test::hex_of(actual);
                    return;
                }
            } else if (!same_bits(expected, actual)) {
                ADD_FAILURE() << "gather wrote outside its destination";
                return;
            }
        }
        return;
    }
    // The strided region has one guard element on each side.
    const auto cells = static_cast<std::size_t>(c.highest - c.lowest + 3);
    std::vector<std::vector<Tout>> candidates(cells);
    for (std::int64_t linear = 0; linear < count; ++linear) {
        if (const std::optional<std::int64_t> offset = paired_offset(c, linear)) {
            // Shifted by -lowest for the base and +1 for the leading guard; the scatter source is
            // dense, so its element is simply linear.
            candidates[static_cast<std::size_t>(*offset - c.lowest + 1)].push_back(
                reference_convert<Tin, Tout>(element_at<Tin>(source, static_cast<std::size_t>(linear))));
        }
    }
    for (std::size_t cell = 0; cell < cells; ++cell) {
        const Tout actual = element_at<Tout>(after, cell);
        // A cell that no in-range index names, whether a guard, a gap between strides or a cell
        // only out-of-range indices would reach, must keep its 0x5c pattern bit for bit.
        const bool ok = candidates[cell].empty()
                            ? same_bits(element_at<Tout>(before, cell), actual)
                            : std::any_of(candidates[cell].begin(), candidates[cell].end(),
                                          [&](const Tout& expected) { return matches(expected, actual); });
        if (!ok) {
            // Reports the offset relative to the strided tensor's start by undoing the guard and
            // base shift.
            ADD_FAILURE() << "scatter cell " << static_cast<std::int64_t>(cell) + c.lowest - 1
                          << (candidates[cell].empty() ? " (named by no index)" : "") << ": got "
                          << copy_test::hex_of(actual);
            return;
        }
    }
}

// Turns the runtime pair into C++ element types by calling visit with typed null pointers used
// only as tags; the fourteen entries follow listed_pairs in order, and a pair outside them calls
// nothing.
template <typename Visit>
void with_pair(vemto_data_type_t source, vemto_data_type_t destination, Visit&& visit) {
#define VEMTO_RANDOM_PAIR(Tin, Tout)                                    \
    if (source == copy_test::element_traits<Tin>::type &&               \
        destination == copy_test::element_traits<Tout>::type) {         \
        visit(static_cast<Tin*>(nullptr), static_cast<Tout*>(nullptr)); \
        return;                                                         \
    }
    VEMTO_RANDOM_PAIR(float, float)
    VEMTO_RANDOM_PAIR(float, __half)
    VEMTO_RANDOM_PAIR(__half, __half)
    VEMTO_RANDOM_PAIR(__half, float)
    VEMTO_RANDOM_PAIR(float2, float2)
    VEMTO_RANDOM_PAIR(float2, __half2)
    VEMTO_RANDOM_PAIR(__half2, __half2)
    VEMTO_RANDOM_PAIR(__half2, float2)
    VEMTO_RANDOM_PAIR(short, short)
    VEMTO_RANDOM_PAIR(short, float)
    VEMTO_RANDOM_PAIR(short2, short2)
    VEMTO_RANDOM_PAIR(short2, float2)
    VEMTO_RANDOM_PAIR(double, double)
    VEMTO_RANDOM_PAIR(double2, double2)
#undef VEMTO_RANDOM_PAIR
}

void gather_scatter_call(call_site& site) {
    if (!site.single_thread()) return;
    drawn_call c;
    c.gather = site.chance(0.5);

    // ---- shapes: the dense (traversed) tensor and the strided one ----
    const bool rank_17 = site.chance(0.02);
    // A rank-17 draw keeps every dense extent at 1, which keeps the tensors small; the call then
    // expects INVALID_DIMENSIONS, unless an earlier check already decides the status.
    const std::int64_t rank = rank_17 ? 17 : site.uniform(1, 4);
    const auto axes = static_cast<std::size_t>(rank);
    c.axis = static_cast<std::int32_t>(site.uniform(0, rank - 1));
    const bool bad_axis = site.chance(0.03);
    // -1 and rank are the two nearest out-of-range axes; on_axis is then false everywhere.
    if (bad_axis) c.axis = site.chance(0.5) ? -1 : static_cast<std::int32_t>(rank);
    const auto on_axis = [&](std::size_t k) { return static_cast<std::int32_t>(k) == c.axis; };

    c.dense_dims.assign(axes, 1);
    c.strided_dims.assign(axes, 1);
    c.strided_strides.assign(axes, 0);
    for (std::size_t k = 0; k < axes; ++k) {
        if (!rank_17) c.dense_dims[k] = site.uniform(1, 4);
        // Off the axis the strided tensor is at least as large; on it, any extent (0 included).
        c.strided_dims[k] = on_axis(k) ? site.uniform(0, 5) : c.dense_dims[k] + (site.chance(0.2) ? 1 : 0);
        // Strides from -9 to 9 include zero and negative values, so several positions may alias
        // one cell or run backwards.
        c.strided_strides[k] = site.uniform(-9, 9);
    }
    const bool empty_first = site.chance(0.03);
    // A zero first extent makes the dense tensor empty; a call that gets through every earlier
    // check is expected to fail on the empty launch grid.
    if (empty_first) c.dense_dims[0] = 0;
    bool too_small = false;  // the strided tensor smaller than the dense one off the axis
    if (site.chance(0.04)) {
        const auto k = static_cast<std::size_t>(site.uniform(0, rank - 1));
        // The axis is skipped because any extent is allowed there, and a zero extent cannot
        // shrink; if this draw fails, too_small stays false and the shapes are left as they were.
        if (!on_axis(k) && c.dense_dims[k] > 0) {
            c.strided_dims[k] = c.dense_dims[k] - 1;
            too_small = true;
        }
    }
    const bool ranks_differ = site.chance(0.03);
    // Filled only when maybe_not_dense is drawn, and unused when ranks_differ, since it has only
    // rank entries while the dense descriptor then has one more.
    std::vector<std::int64_t> dense_strides;  // empty: dense
    const bool maybe_not_dense = rank > 1 && site.chance(0.04);
    if (maybe_not_dense) dense_strides.assign(axes, 1);  // dense only in special cases

    // ---- indices: one per dense position on the axis, mostly in range ----
    const std::int64_t index_count = bad_axis ? 3 : c.dense_dims[static_cast<std::size_t>(c.axis)];
    const std::int64_t index_limit = bad_axis ? 3 : c.strided_dims[static_cast<std::size_t>(c.axis)];
    for (std::int64_t j = 0; j < std::max<std::int64_t>(index_count, 1); ++j) {
        std::int32_t index =
            index_limit > 0 ? static_cast<std::int32_t>(site.uniform(0, index_limit - 1)) : 0;
        // When the axis extent is zero every index is out of range; otherwise 10% of them take -1,
        // the extent, INT32_MIN (written as -2147483647 - 1 so the literal stays in range) or
        // INT32_MAX.
        if (index_limit == 0 || site.chance(0.1)) {
            index = site.pick<std::int32_t>(
                {-1, static_cast<std::int32_t>(index_limit), -2147483647 - 1, 2147483647});
        }
        c.indices.push_back(index);
    }
    // The count handed to vemto_gather is the dense extent on the axis, which can be zero while
    // one index still exists; scatter takes no count.
    std::size_t count = static_cast<std::size_t>(std::max<std::int64_t>(index_count, 0));
    const bool count_differs = c.gather && site.chance(0.03);
    if (count_differs) count += 1;

    // ---- types and descriptors ----
    vemto_data_type_t source_type, destination_type;
    // 85% of calls take a listed pair; the other 15% draw the two types independently and may
    // still land on a listed pair, which is_listed settles.
    if (site.chance(0.85)) {
        const type_pair pair =
            listed_pairs[site.uniform(0, static_cast<std::int64_t>(std::size(listed_pairs)) - 1)];
        source_type = pair.source;
        destination_type = pair.destination;
    } else {
        source_type = draw_type(site);
        destination_type = draw_type(site);
    }
    const vemto_data_type_t dense_type = c.gather ? destination_type : source_type;
    const vemto_data_type_t strided_type = c.gather ? source_type : destination_type;
    std::vector<std::int64_t> dense_desc_dims = c.dense_dims;
    if (ranks_differ) dense_desc_dims.push_back(1);
    desc_holder dense_desc, strided_desc;
    // A type of size zero gets no descriptor, so its holder stays null and the call is expected to
    // end in NULL_POINTER unless the context is null.
    if (vemto_type_size(dense_type) != 0) {
        // Creation is expected to succeed for every drawn shape, including rank 17, zero extents
        // and negative strides; those are judged by the call itself.
        EXPECT_EQ(
            vemto_create_tensor_desc(
                &dense_desc.desc, static_cast<std::int64_t>(dense_desc_dims.size()), dense_desc_dims.data(),
                dense_strides.empty() || ranks_differ ? nullptr : dense_strides.data(), dense_type),
            VEMTO_STATUS_SUCCESS);
    }
    if (vemto_type_size(strided_type) != 0) {
        EXPECT_EQ(vemto_create_tensor_desc(&strided_desc.desc, rank, c.strided_dims.data(),
                                           c.strided_strides.data(), strided_type),
                  VEMTO_STATUS_SUCCESS);
    }
    const bool null_dense_desc = dense_desc.desc == nullptr || site.chance(0.02);
    const bool null_strided_desc = strided_desc.desc == nullptr || site.chance(0.02);

    // ---- device arrays ----
    for (std::size_t k = 0; k < axes; ++k) {
        if (c.strided_dims[k] > 1) {
            // Only extents above 1 move the bounds. Example: dims {3,2}, strides {-4,5} give
            // reaches -8 and 5, so lowest -8 and highest 5.
            const std::int64_t reach = (c.strided_dims[k] - 1) * c.strided_strides[k];
            (reach < 0 ? c.lowest : c.highest) += reach;
        }
    }
    // A sizeless type is counted as one byte so the buffers and pointer arithmetic stay nonzero.
    const std::size_t source_size = std::max<std::size_t>(vemto_type_size(source_type), 1);
    const std::size_t destination_size = std::max<std::size_t>(vemto_type_size(destination_type), 1);
    const auto dense_count = static_cast<std::size_t>(count_of(c.dense_dims));
    const auto strided_cells = static_cast<std::size_t>(c.highest - c.lowest + 1);

    std::vector<unsigned char> source_bytes(
        (c.gather ? strided_cells : std::max<std::size_t>(dense_count, 1)) * source_size);
    // Every source byte is random, so a reference conversion also sees NaN and infinity patterns.
    for (unsigned char& byte : source_bytes) byte = static_cast<unsigned char>(site.rng()());
    unsigned char* source_block = site.device_copy(source_bytes);
    // The destination with one guard element on each side.
    const std::size_t destination_cells =
        (c.gather ? std::max<std::size_t>(dense_count, 1) : strided_cells) + 2;
    // The 0x5c pattern lets the checks spot any write into guard cells or unnamed cells.
    unsigned char* destination_block =
        static_cast<unsigned char*>(site.device_bytes(destination_cells * destination_size, 0x5c));
    const std::int32_t* indices = site.device_copy(c.indices);

    // Shifting by -lowest makes offset lowest land on the first byte of the block, so negative
    // strides stay inside it.
    const void* source = c.gather ? source_block + static_cast<std::size_t>(-c.lowest) * source_size
                                  : static_cast<const void*>(source_block);
    void* destination = c.gather
                            ? destination_block + destination_size
                            : destination_block + static_cast<std::size_t>(1 - c.lowest) * destination_size;
    const bool null_source = site.chance(0.02), null_destination = site.chance(0.02),
               null_indices = site.chance(0.02);
    // The source, the destination or the indices short of its element's alignment.
    const bool misaligned = site.chance(0.03);
    // 0 picks the source, 1 the destination and 2 the indices.
    const int64_t misaligned_array = misaligned ? site.uniform(0, 2) : -1;
    // (A type without a size is refused before the alignment: any offset does there.)
    if (misaligned_array == 0) source = site.misaligned(source, std::max<std::size_t>(source_size, 2));
    if (misaligned_array == 1)
        destination = site.misaligned(destination, std::max<std::size_t>(destination_size, 2));
    if (misaligned_array == 2) indices = site.misaligned(indices, sizeof(std::int32_t));
    // Nulls are applied after misalignment, and the expected status checks nulls first, so a null
    // wins over a misaligned pointer.
    if (null_source) source = nullptr;
    if (null_destination) destination = nullptr;
    if (null_indices) indices = nullptr;
    vemto_context* context = site.chance(0.02) ? nullptr : site.context();
    const vemto_tensor_desc* source_desc = c.gather ? strided_desc.desc : dense_desc.desc;
    const vemto_tensor_desc* destination_desc = c.gather ? dense_desc.desc : strided_desc.desc;
    // The two flags follow the roles: in a gather the strided descriptor is the source, in a
    // scatter the dense one is.
    if (c.gather ? null_strided_desc : null_dense_desc) source_desc = nullptr;
    if (c.gather ? null_dense_desc : null_strided_desc) destination_desc = nullptr;

    // ---- the status the documented order gives, where the draw fixes it ----
    std::optional<vemto_error_t> expected;
    if (context == nullptr) {
        expected = VEMTO_STATUS_INVALID_HANDLE;
    } else if (source_desc == nullptr || destination_desc == nullptr || source == nullptr ||
               destination == nullptr || indices == nullptr) {
        expected = VEMTO_STATUS_NULL_POINTER;
    } else if (!is_listed(source_type, destination_type)) {
        expected = VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
    } else if (misaligned) {
        expected = VEMTO_STATUS_INVALID_ARGUMENT;
    } else if (ranks_differ) {
        expected = VEMTO_STATUS_INVALID_DIMENSIONS;
    } else if (bad_axis) {
        expected = VEMTO_STATUS_INVALID_ARGUMENT;
    } else if (count_differs) {
        expected = VEMTO_STATUS_INVALID_DIMENSIONS;
    } else if (!maybe_not_dense) {
        if (rank_17 || too_small) {
            expected = VEMTO_STATUS_INVALID_DIMENSIONS;
        } else if (empty_first) {
            expected = VEMTO_STATUS_CUDA_RUNTIME_ERROR;  // an empty grid
        } else {
            expected = VEMTO_STATUS_SUCCESS;
        }
    }

    // Taken after all device setup and before the call, so it also holds the guard pattern that
    // the checks compare against.
    const std::vector<unsigned char> before =
        site.read(destination_block, destination_cells * destination_size);
    site.watch_device(destination_block, destination_cells * destination_size);
    const random_api::status_list documented = {
        VEMTO_STATUS_SUCCESS,          VEMTO_STATUS_INVALID_HANDLE,     VEMTO_STATUS_DEVICE_MISMATCH,
        VEMTO_STATUS_INVALID_STATE,    VEMTO_STATUS_NULL_POINTER,       VEMTO_STATUS_UNSUPPORTED_DATA_TYPE,
        VEMTO_STATUS_INVALID_ARGUMENT, VEMTO_STATUS_INVALID_DIMENSIONS, VEMTO_STATUS_CUDA_RUNTIME_ERROR,
        VEMTO_STATUS_ALLOCATION_FAILED};
    const vemto_error_t status =
        c.gather ? site.call("vemto_gather", documented, call_kind::launching,
                             [&] {
                                 return vemto_gather(context, source_desc, source, destination_desc,
                                                     destination, c.axis, count, indices);
                             })
                 : site.call("vemto_scatter", documented, call_kind::launching, [&] {
                       return vemto_scatter(context, source_desc, source, destination_desc, destination,
                                            c.axis, indices);
                   });
    // When the site left an error pending, only statuses decided by checks that come before that
    // test are still compared; success and the empty-grid runtime error are then left unchecked.
    if (expected &&
        !(site.left_error_pending() && *expected != VEMTO_STATUS_INVALID_HANDLE &&
          *expected != VEMTO_STATUS_NULL_POINTER && *expected != VEMTO_STATUS_UNSUPPORTED_DATA_TYPE &&
          *expected != VEMTO_STATUS_INVALID_ARGUMENT && *expected != VEMTO_STATUS_INVALID_DIMENSIONS)) {
        EXPECT_EQ(status, *expected) << (c.gather ? "gather" : "scatter") << ", rank " << rank << ", axis "
                                     << c.axis << ", types " << source_type << " -> " << destination_type;
    }
    // A failed call ends the case with no check of the destination contents.
    if (status != VEMTO_STATUS_SUCCESS) return;

    const std::vector<unsigned char> after =
        site.read(destination_block, destination_cells * destination_size);
    // Dispatches to the typed check; a successful call on an unlisted pair finds no entry in
    // with_pair and runs no check.
    with_pair(source_type, destination_type, [&](auto* in_tag, auto* out_tag) {
        using Tin = std::remove_pointer_t<decltype(in_tag)>;
        using Tout = std::remove_pointer_t<decltype(out_tag)>;
        check_result<Tin, Tout>(c, source_bytes, before, after);
    });
    site.record_result(destination_block, destination_cells * destination_size);
}

}  // namespace

// Registers gather_scatter_call as the body of the gather_scatter family.
VEMTO_RANDOM_API_FAMILY(gather_scatter, 3, gather_scatter_call);
