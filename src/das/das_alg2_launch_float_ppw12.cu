// Algorithm-2 kernels and launchers: float read type, 1 and 2 points per warp.
// The instances are spread over several units so that the device code compiles in parallel.
#include "das/das_alg2_launch.cuh"

namespace vemto::detail {

VEMTO_DAS_ALG2_SHAPES_NARROW(VEMTO_DAS_ALG2_KERNEL_PAIR, float, float)
VEMTO_DAS_ALG2_SHAPES_NARROW(VEMTO_DAS_ALG2_LAUNCH_MEMBER, float, float, float)

}  // namespace vemto::detail
