// SPDX-License-Identifier: Apache-2.0
// Similarity3D-LNCC-330.frag: the sampling pass of the local normalized cross correlation of a 3-D fixed image with
// the moving image (SimilarityMeasureLNCC_GL::compute3D). The patch sums and the evaluation follow in the box passes
// of Similarity3D-LNCC-Sums-330.frag.
//
// Defines: PATCHBASED, HAS_WEIGHTS1, HAS_WEIGHTS2, MOVING_3D (a 3-D moving image).
// B is the fixed value, A the moving value at the voxel's moving position (through the transformer), both times their
// value scales; a voxel takes part in a patch when it lies inside the fixed image and the fixed mask, its moving
// position inside the moving image and the moving mask, A and B are finite and A is not 0, as in
// Similarity2D-LNCC-330.frag.
//
// Each voxel is sampled once here, instead of once for every patch that contains it, and writes
// (B, A, flags, moving weight): B and A are 0 unless the voxel takes part; flags is 1 when it takes part plus 2 when it
// overlaps (inside the fixed mask with its moving position inside the moving image, what the overlap count counts);
// the moving weight is the moving weight image at the moving position (HAS_WEIGHTS2), 1 otherwise.
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#include "TarvonixReg/ImageTransformations.glh"
#include "TarvonixReg/SimilarityMeasureMask.glh"

#ifdef MOVING_3D
#define MOVING_COORD(c) (c)
#else
#define MOVING_COORD(c) (c).xy
#endif

uniform sampler3D fixedImg;
uniform MOVING_SAMPLER_TYPE movingImg;
uniform float fixedValueScale;
uniform float movingValueScale;
uniform float fixedValueReference;
uniform float movingValueReference;
#ifdef HAS_WEIGHTS2
uniform MOVING_SAMPLER_TYPE movingWeightsImg;
#endif

layout(location = 0) out vec4 sampled;

void main()
{
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 fixedSize = textureSize(fixedImg, 0);
  ivec3 movingSize = movingImageSize(movingImg);

  float b = texelFetch(fixedImg, p, 0).r;
  bool insideFixedMask = fixedPixelInsideMask((vec3(p) + 0.5) / vec3(fixedSize), b);
  vec3 m = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  float a = 0.0;
  bool takesPart = insideFixedMask && interpolateMovingPixel(movingImg, m, a) &&
                   movingPixelInsideMask(movingVoxelTexCoord(m, movingSize), a) && a != 0.0;
  // Whether A is 0 is judged on the value itself; the sums take each value less its image's smallest value
  // (a reference), then scaled: values far from zero (1e4 + v) would leave a patch's variance to rounding.
  bool nonZero = a != 0.0;
  b = (b - fixedValueReference) * fixedValueScale;
  a = (a - movingValueReference) * movingValueScale;
  takesPart = takesPart && !isnan(a) && !isinf(a) && !isnan(b) && !isinf(b);
  bool overlaps = insideFixedMask && movingPixelInside(m, movingSize);
  float movingWeight = 1.0;
#ifdef HAS_WEIGHTS2
  movingWeight = texture(movingWeightsImg, MOVING_COORD((m + 0.5) / vec3(movingSize))).r;
#endif
  sampled = vec4(takesPart ? b : 0.0, takesPart ? a : 0.0, (takesPart ? 1.0 : 0.0) + (overlaps ? 2.0 : 0.0),
                 movingWeight);
}
