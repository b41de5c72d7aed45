// Algorithm-2 kernels and launchers: half read type (__half samples, float sums), 1 and 2 points per warp.
// The instances are spread over several units so that the device code compiles in parallel.
#include "das/das_alg2_launch.cuh"

namespace vemto::detail {

VEMTO_DAS_ALG2_SHAPES_NARROW(VEMTO_DAS_ALG2_KERNEL_PAIR, __half, float)
VEMTO_DAS_ALG2_SHAPES_NARROW(VEMTO_DAS_ALG2_LAUNCH_MEMBER, __half, float, __half)
VEMTO_DAS_ALG2_SHAPES_NARROW(VEMTO_DAS_ALG2_LAUNCH_MEMBER, float, float, __half)

}  // namespace vemto::detail
