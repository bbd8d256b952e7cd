// SPDX-License-Identifier: Apache-2.0
// Similarity-330.frag: per-pixel terms of the pixel-wise measures SAD (mode 0), SSD (1) and NCC (2) over one slice
// of the fixed image; the measure sums the slices by additive blending and averages the outputs.
//
// Defines: SIM_2D or SIM_3D (the fixed image), MOVING_3D, HAS_WEIGHTS1, HAS_WEIGHTS2.
// Intensities: f = fixed sample * fixedScale + fixedOffset, m = moving sample * movingScale + movingOffset (the
// measure chooses them so that both are the values in their images' units, stored / scale - shift, divided by the
// fixed type's normalisation, times an exact power of two that brings very large float values down; for NCC each
// less the mean of its image, so that the sums of squares keep the spread of values far from zero).
// A pixel enters when its fixed value is finite, it is inside the fixed mask, its moving position is inside the
// moving image (interpolated as on the CPU; a sample that reads a non-finite voxel is outside) and inside the
// moving mask; w is the product of the weights (1 without weight images).
// Outputs (zero for pixels that do not enter):
//   modes 0, 1: result1 = (w * term, w, 1, 0), term = |f - m| or (f - m)^2
//   mode 2:     result1 = (w f, w f^2, 1, w), result2 = (w m, w m^2, w f m, w)
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#include "TarvonixReg/ImageTransformations.glh"
#include "TarvonixReg/SimilarityMeasureMask.glh"

#ifdef SIM_3D
#define FIXED_SAMPLER_TYPE sampler3D
#define FIXED_FETCH(s, p) texelFetch(s, (p), 0).r
#define FIXED_SIZE(s) textureSize(s, 0)
#define FIXED_COORD(c) (c)
#else
#define FIXED_SAMPLER_TYPE sampler2D
#define FIXED_FETCH(s, p) texelFetch(s, (p).xy, 0).r
#define FIXED_SIZE(s) ivec3(textureSize(s, 0), 1)
#define FIXED_COORD(c) (c).xy
#endif
#ifdef MOVING_3D
#define MOVING_COORD(c) (c)
#else
#define MOVING_COORD(c) (c).xy
#endif

uniform FIXED_SAMPLER_TYPE fixedImg;
uniform MOVING_SAMPLER_TYPE movingImg;
#ifdef HAS_WEIGHTS1
uniform FIXED_SAMPLER_TYPE fixedWeightsImg;
#endif
#ifdef HAS_WEIGHTS2
uniform MOVING_SAMPLER_TYPE movingWeightsImg;
#endif
uniform int mode;
uniform float fixedScale;
uniform float movingScale;
uniform float fixedOffset;
uniform float movingOffset;

layout(location = 0) out vec4 result1;
layout(location = 1) out vec4 result2;

void main()
{
  result1 = vec4(0.0);
  result2 = vec4(0.0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 fixedSize = FIXED_SIZE(fixedImg);
  ivec3 movingSize = movingImageSize(movingImg);

  float fixedSample = FIXED_FETCH(fixedImg, p);
  // Non-finite voxels are outside the images, as on the CPU: a fixed one, or a moving one that the interpolation
  // reads (which turns the sample non-finite whatever its weight).
  if (isnan(fixedSample) || isinf(fixedSample))
    return;
  vec3 fixedCoord = (vec3(p) + 0.5) / vec3(fixedSize);
  if (!fixedPixelInsideMask(fixedCoord, fixedSample))
    return;
  vec3 q = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  float movingSample;
  if (!interpolateMovingPixel(movingImg, q, movingSample) || isnan(movingSample) || isinf(movingSample))
    return;
  if (!movingPixelInsideMask(movingVoxelTexCoord(q, movingSize), movingSample))
    return;

  float w = 1.0;
#ifdef HAS_WEIGHTS1
  w *= texture(fixedWeightsImg, FIXED_COORD(fixedCoord)).r;
#endif
#ifdef HAS_WEIGHTS2
  w *= texture(movingWeightsImg, MOVING_COORD((q + 0.5) / vec3(movingSize))).r;
#endif

  float f = fixedSample * fixedScale + fixedOffset;
  float m = movingSample * movingScale + movingOffset;
  if (mode == 2)
  {
    result1 = vec4(w * f, w * f * f, 1.0, w);
    result2 = vec4(w * m, w * m * m, w * f * m, w);
  }
  else if (mode == 0 || mode == 1)
  {
    float d = f - m;
    float term = mode == 0 ? abs(d) : d * d;
    result1 = vec4(w * term, w, 1.0, 0.0);
  }
}
