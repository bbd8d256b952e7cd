// SPDX-License-Identifier: Apache-2.0
// SimilarityMeasureDotProduct.frag: one group of four feature channels of the dot-product measure over one slice of
// the fixed image; the measure sums the slices by additive blending, averages the output and sums the groups.
//
// Defines: SIM_2D or SIM_3D (the fixed group), MOVING_3D (the moving group), HAS_WEIGHTS (a fixed weight image).
// Inputs: fixedImg and movingImg (4-channel float groups, unused channels zero), weightImg (channel 0 is the
// weight, sampled at the fixed pixel's texture coordinate), overlapShare (1 / (channels × groups)).
// A pixel enters when it is inside the fixed mask, its moving position lies inside the moving image
// (interpolated as the CPU measures do) and inside the moving mask, and both feature vectors are finite (a
// non-finite voxel that the interpolation reads makes the moving one non-finite whatever its weight).
// Output (zero for pixels that do not enter):
//   result = (w * dot(f, m), w, overlapShare, 0)
// channel 0 is the pixel's contribution to the value, channel 2 its share of the overlap count; channel 1 is not read.
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#include "TarvonixReg/ImageTransformations.glh"
#include "TarvonixReg/SimilarityMeasureMask.glh"

#ifdef SIM_3D
#define FIXED_SAMPLER_TYPE sampler3D
#define FIXED_FETCH(s, p) texelFetch(s, (p), 0)
#define FIXED_SIZE(s) textureSize(s, 0)
#define FIXED_COORD(c) (c)
#else
#define FIXED_SAMPLER_TYPE sampler2D
#define FIXED_FETCH(s, p) texelFetch(s, (p).xy, 0)
#define FIXED_SIZE(s) ivec3(textureSize(s, 0), 1)
#define FIXED_COORD(c) (c).xy
#endif

uniform FIXED_SAMPLER_TYPE fixedImg;
uniform MOVING_SAMPLER_TYPE movingImg;
#ifdef HAS_WEIGHTS
uniform FIXED_SAMPLER_TYPE weightImg;
#endif
uniform float overlapShare;

layout(location = 0) out vec4 result;

void main()
{
  result = vec4(0.0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 fixedSize = FIXED_SIZE(fixedImg);
  ivec3 movingSize = movingImageSize(movingImg);

  vec4 f = FIXED_FETCH(fixedImg, p);
  if (any(isnan(f)) || any(isinf(f)))
    return;
  vec3 fixedCoord = (vec3(p) + 0.5) / vec3(fixedSize);
  if (!fixedPixelInsideMask(fixedCoord, f.r))
    return;
  vec3 q = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  vec4 m;
  if (!interpolateMovingPixel4(movingImg, q, m) || any(isnan(m)) || any(isinf(m)))
    return;
  if (!movingPixelInsideMask(movingVoxelTexCoord(q, movingSize), m.r))
    return;

  float w = 1.0;
#ifdef HAS_WEIGHTS
  w = texture(weightImg, FIXED_COORD(fixedCoord)).r;
#endif
  result = vec4(w * dot(f, m), w, overlapShare, 0.0);
}
