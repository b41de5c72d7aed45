// Algorithm-2 kernels and launchers: complex-half read type (__half2 samples, float2 sums), 4 points per
// warp. The instances are spread over several units so that the device code compiles in parallel.
#include "das/das_alg2_launch.cuh"

namespace vemto::detail {

VEMTO_DAS_ALG2_SHAPES_WIDE(VEMTO_DAS_ALG2_KERNEL_PAIR, __half2, float2)
VEMTO_DAS_ALG2_SHAPES_WIDE(VEMTO_DAS_ALG2_LAUNCH_MEMBER, __half2, float2, __half2)
VEMTO_DAS_ALG2_SHAPES_WIDE(VEMTO_DAS_ALG2_LAUNCH_MEMBER, float2, float2, __half2)

}  // namespace vemto::detail
