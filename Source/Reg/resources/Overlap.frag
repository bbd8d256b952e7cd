// SPDX-License-Identifier: Apache-2.0
// Overlap.frag: per-pixel indicators of two label maps over one slice of label map 1; the label-overlap
// algorithm sums the slices by additive blending and reduces the result to three totals.
//
// Inside a label means a non-zero finite value: NaN and ±infinity (in float maps) are unlabelled. Map 1 is read at the pixel; map 2 at the nearest voxel of the pixel's
// position in map 2 (through the poses and map 2's deformation), zero outside map 2. A pixel excluded by the mask
// of map 1 counts for neither map; a position excluded by the mask of map 2 is outside label 2.
//
// Defines: IMG_2D (2-D maps), FIXED_3D (map 1 is a 3-D texture), MOVING_3D (map 2 is a 3-D texture),
// LABEL1_INT / LABEL1_UINT and LABEL2_INT / LABEL2_UINT for maps stored in integer textures (32-bit labels).
// Output: (inside 1, inside 2, inside both, 0), each 0 or 1.
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#include "TarvonixReg/ImageTransformations.glh"
#include "TarvonixReg/SimilarityMeasureMask.glh"

#if defined(FIXED_3D) && !defined(IMG_2D)
#define FIXED_SIZE(s) textureSize(s, 0)
#define FIXED_TEXEL(p) (p)
#else
#define FIXED_SIZE(s) ivec3(textureSize(s, 0), 1)
#define FIXED_TEXEL(p) (p).xy
#endif

#ifdef MOVING_3D
#define MOVING_TEXEL(p) (p)
#else
#define MOVING_TEXEL(p) (p).xy
#endif

// The sampler type of each map follows its texture: float for normalised integers, isampler/usampler for
// 32-bit integers.
#if defined(FIXED_3D) && !defined(IMG_2D)
#if defined(LABEL1_INT)
uniform isampler3D fixedImg;
#elif defined(LABEL1_UINT)
uniform usampler3D fixedImg;
#else
uniform sampler3D fixedImg;
#endif
#else
#if defined(LABEL1_INT)
uniform isampler2D fixedImg;
#elif defined(LABEL1_UINT)
uniform usampler2D fixedImg;
#else
uniform sampler2D fixedImg;
#endif
#endif

#ifdef MOVING_3D
#if defined(LABEL2_INT)
uniform isampler3D movingImg;
#elif defined(LABEL2_UINT)
uniform usampler3D movingImg;
#else
uniform sampler3D movingImg;
#endif
#else
#if defined(LABEL2_INT)
uniform isampler2D movingImg;
#elif defined(LABEL2_UINT)
uniform usampler2D movingImg;
#else
uniform sampler2D movingImg;
#endif
#endif

layout(location = 0) out vec4 result;

ivec3 movingSize()
{
#ifdef MOVING_3D
  return textureSize(movingImg, 0);
#else
  return ivec3(textureSize(movingImg, 0), 1);
#endif
}

bool isLabel(float value)
{
  return value != 0.0 && !isnan(value) && !isinf(value);
}

void main()
{
  result = vec4(0.0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 fixedSize = FIXED_SIZE(fixedImg);
  // Channel 0 exactly as stored (integer textures) or normalised (a non-zero integer stays non-zero).
  float label1 = float(texelFetch(fixedImg, FIXED_TEXEL(p), 0).r);
  if (!fixedPixelInsideMask((vec3(p) + 0.5) / vec3(fixedSize), label1))
    return;

  // Nearest voxel of map 2: voxel centres lie at integer pixel positions.
  ivec3 size2 = movingSize();
  vec3 q = fixedPixelToMovingPixel(p, fixedSize, size2);
  ivec3 v = ivec3(floor(q + 0.5));
#ifndef MOVING_3D
  v.z = 0;
#endif
  float label2 = 0.0;
  if (all(greaterThanEqual(v, ivec3(0))) && all(lessThan(v, size2)))
  {
    label2 = float(texelFetch(movingImg, MOVING_TEXEL(v), 0).r);
    if (!movingPixelInsideMask((vec3(v) + 0.5) / vec3(size2), label2))
      label2 = 0.0;
  }

  float in1 = isLabel(label1) ? 1.0 : 0.0;
  float in2 = isLabel(label2) ? 1.0 : 0.0;
  result = vec4(in1, in2, in1 * in2, 0.0);
}
