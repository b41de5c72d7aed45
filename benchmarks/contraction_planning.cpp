// Planning time of vemto_create_contraction (with the plan's destruction): the worked examples, a
// three-mode case that copies an operand, the largest searches below the exhaustive bound (16 x 8!
// candidates: eight contracted labels, or fourteen labels in groups of 5, 4, 3 and 2), and a case
// past the bound, where only the orders of appearance are tried.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vemto.h"

namespace {

struct tensor {
    std::vector<int32_t> modes;
    std::vector<int64_t> dims;
};

struct contraction {
    tensor a, b, c;
};

// Labels: batch 100+, contracted 200+, free in A 300+, free in B 400+; extents alternate 2 and 1 so
// that every block stays small.
contraction grouped(int batch, int contracted, int free_a, int free_b) {
    contraction made;
    const auto add = [](tensor& t, int32_t label, int64_t extent) {
        t.modes.push_back(label);
        t.dims.push_back(extent);
    };
    for (int i = 0; i < batch; ++i) {
        add(made.a, 100 + i, 1 + i % 2);
        add(made.b, 100 + i, 1 + i % 2);
        add(made.c, 100 + i, 1 + i % 2);
    }
    for (int i = 0; i < free_a; ++i) {
        add(made.a, 300 + i, 1 + i % 2);
        add(made.c, 300 + i, 1 + i % 2);
    }
    for (int i = 0; i < contracted; ++i) add(made.a, 200 + i, 1 + i % 2);
    // B lists its contracted labels in reverse, so that some operand must move.
    for (int i = contracted; i-- > 0;) add(made.b, 200 + i, 1 + i % 2);
    for (int i = 0; i < free_b; ++i) {
        add(made.b, 400 + i, 1 + i % 2);
        add(made.c, 400 + i, 1 + i % 2);
    }
    return made;
}

void plan_contraction(benchmark::State& state, const contraction& shape) {
    vemto_context* context = nullptr;
    if (vemto_create(&context) != VEMTO_STATUS_SUCCESS) {
        state.SkipWithError("no context");
        return;
    }
    vemto_tensor_desc *a = nullptr, *b = nullptr, *c = nullptr;
    vemto_create_tensor_desc(&a, static_cast<int64_t>(shape.a.dims.size()), shape.a.dims.data(), nullptr,
                             VEMTO_TYPE_FLOAT32);
    vemto_create_tensor_desc(&b, static_cast<int64_t>(shape.b.dims.size()), shape.b.dims.data(), nullptr,
                             VEMTO_TYPE_FLOAT32);
    vemto_create_tensor_desc(&c, static_cast<int64_t>(shape.c.dims.size()), shape.c.dims.data(), nullptr,
                             VEMTO_TYPE_FLOAT32);
    for (auto _ : state) {
        vemto_contraction_plan* plan = nullptr;
        const vemto_error_t status = vemto_create_contraction(context, &plan, a, shape.a.modes.data(), b,
                                                              shape.b.modes.data(), c, shape.c.modes.data());
        if (status != VEMTO_STATUS_SUCCESS) {
            state.SkipWithError(vemto_error_string(status));
            break;
        }
        benchmark::DoNotOptimize(plan);
        vemto_destroy_contraction(context, plan);
    }
    vemto_destroy_tensor_desc(a);
    vemto_destroy_tensor_desc(b);
    vemto_destroy_tensor_desc(c);
    vemto_destroy(context);
}

}  // namespace

// (i, k)(k, j) -> (i, j), 64 x 64 x 64.
BENCHMARK_CAPTURE(plan_contraction, matrix_product,
                  contraction{{{1, 3}, {64, 64}}, {{3, 2}, {64, 64}}, {{1, 2}, {64, 64}}})
    ->Unit(benchmark::kMicrosecond);
// (b, i, k)(b, k, j) -> (b, i, j), batch 8.
BENCHMARK_CAPTURE(plan_contraction, batched_product,
                  contraction{{{5, 1, 3}, {8, 32, 32}}, {{5, 3, 2}, {8, 32, 32}}, {{5, 1, 2}, {8, 32, 32}}})
    ->Unit(benchmark::kMicrosecond);
// (i, k, l)(k, j) -> (i, l, j): A is copied.
BENCHMARK_CAPTURE(plan_contraction, three_modes_permuted,
                  contraction{{{1, 3, 4}, {16, 8, 4}}, {{3, 2}, {8, 16}}, {{1, 4, 2}, {16, 4, 16}}})
    ->Unit(benchmark::kMicrosecond);
// 4 labels per group: 16 x (4!)^4 = 5308416 candidates would be past the bound; 3 per group are not.
BENCHMARK_CAPTURE(plan_contraction, groups_3_3_3_3, grouped(3, 3, 3, 3))->Unit(benchmark::kMillisecond);
// The largest searches below the bound.
BENCHMARK_CAPTURE(plan_contraction, eight_contracted_at_the_bound, grouped(0, 8, 1, 1))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(plan_contraction, groups_5_4_3_2_below_the_bound, grouped(5, 4, 3, 2))
    ->Unit(benchmark::kMillisecond);
// Past the bound: orders of appearance only.
BENCHMARK_CAPTURE(plan_contraction, nine_contracted_past_the_bound, grouped(0, 9, 1, 1))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plan_contraction, groups_6_6_6_6_past_the_bound, grouped(6, 6, 6, 6))
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
