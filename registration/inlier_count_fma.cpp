// The inlier count's vector body built for FMA hardware. On x86 hosts whose baseline has
// no FMA this file alone is compiled with it (see CMakeLists.txt), so that vfmaq_f32 is
// one instruction; ransac_homography.cpp calls it only where the processor has FMA.
// Nothing here may use an inline function with external linkage: a copy built with FMA
// instructions could be chosen by the linker for callers on any processor.
#include "registration/inlier_count_kernel.h"

namespace clarivex {

#if !CLARIVEX_NATIVE_NEON && defined(__x86_64__) && defined(__FMA__)
uint32_t countInlierGroupsOfFourFma(const HomographyFitInput& input, const float h[9],
                                    uint16_t* outList, uint32_t* outCount, float threshold) {
    return countInlierGroupsOfFour(input, h, outList, outCount, threshold);
}
#endif

}  // namespace clarivex
