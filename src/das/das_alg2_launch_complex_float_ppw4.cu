// Algorithm-2 kernels and launchers: complex-float read type, 4 points per warp (no four-frame loads).
// The instances are spread over several units so that the device code compiles in parallel.
#include "das/das_alg2_launch.cuh"

namespace vemto::detail {

VEMTO_DAS_ALG2_SHAPES_WIDE_NO_QUAD(VEMTO_DAS_ALG2_KERNEL_PAIR, float2, float2)
VEMTO_DAS_ALG2_SHAPES_WIDE_NO_QUAD(VEMTO_DAS_ALG2_LAUNCH_MEMBER, float2, float2, float2)

}  // namespace vemto::detail
