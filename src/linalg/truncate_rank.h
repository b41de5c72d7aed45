// Rank truncation: projection of a matrix onto a range of eigenvectors of its sample covariance,
// computed by cuBLAS and the cuSOLVER dense symmetric eigensolver on the context's handles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "core/tensor.h"
#include "vemto.h"

namespace vemto::detail {

// Checks, scratch buffers and the workspace query; then truncate_rank_execute.
template <typename T>
vemto_error_t truncate_rank_impl(vemto_context& context, const vemto_tensor_desc& input_desc, const T* input,
                                 const vemto_tensor_desc& output_desc, T* output, int32_t first,
                                 int32_t last);

// The library steps: covariance, eigen-decomposition (the call's one wait), projector, projection.
template <typename T, typename Real>
vemto_error_t truncate_rank_execute(vemto_context& context, int32_t m, int32_t n, int32_t first, int32_t last,
                                    const T* input, Real* eigenvalues, T* covariance, T* projector,
                                    void* device_workspace, uint64_t device_workspace_bytes,
                                    void* host_workspace, uint64_t host_workspace_bytes, T* output);

}  // namespace vemto::detail
