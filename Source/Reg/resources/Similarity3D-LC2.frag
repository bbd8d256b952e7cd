// SPDX-License-Identifier: Apache-2.0
// Similarity3D-LC2.frag: LC2 (linear correlation of a linear combination) of a 3-D fixed image with the moving
// image, in the three passes of the patch driver (SimilarityMeasurePatchBased_GL::compute3D).
//
// Defines, u, m, the value scales, the pixels taking part and the statistic as in Similarity2D-LC2.frag; patches are
// cubes.
// Before the scale, channel 0 of each image is less fixedValueReference or movingValueReference, the image's
// smallest finite value: values far from zero (1e4 + v) keep their digits, and the statistic does not depend on the
// values' offset.
// The sums are the moments of PatchMoments.glh (s1, s2, s3), about the voxels' own means.
// Pass 0 (targets aux0 ... aux2): the moments of x - p ... x + p.
// Pass 1 (targets aux3 ... aux5): the moments of pass 0 over y - p ... y + p joined.
// Pass 2 (target aux0; the per-pixel map at location 3): the moments of pass 1 over z - p ... z + p joined are the
// patch's, evaluated with N > floor((2p + 1)³ / 2) as in Similarity2D-LC2.frag: aux0 = (lc2 w, w, 1 / slices, 0); the
// per-pixel map (lc2, w, 0, 0). Other voxels write 0 (channel 2: 1 / slices when the voxel takes part).
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#include "TarvonixReg/ImageTransformations.glh"
#include "TarvonixReg/PatchMoments.glh"
#include "TarvonixReg/SimilarityMeasureMask.glh"

#ifdef MOVING_3D
#define MOVING_COORD(c) (c)
#else
#define MOVING_COORD(c) (c).xy
#endif

#ifdef MULTICHANNEL_IS_MOVING
uniform sampler3D singleChannel;
uniform MOVING_SAMPLER_TYPE multiChannel;
#define FIXED_TEXTURE singleChannel
#define MOVING_TEXTURE multiChannel
#else
uniform sampler3D multiChannel;
uniform MOVING_SAMPLER_TYPE singleChannel;
#define FIXED_TEXTURE multiChannel
#define MOVING_TEXTURE singleChannel
#endif
#ifdef HAS_WEIGHTS1
uniform sampler3D fixedWeightsImg;
#endif
#ifdef HAS_WEIGHTS2
uniform MOVING_SAMPLER_TYPE movingWeightsImg;
#endif
uniform sampler3D aux0;
uniform sampler3D aux1;
uniform sampler3D aux2;
uniform sampler3D aux3;
uniform sampler3D aux4;
uniform sampler3D aux5;
uniform int pass;
uniform vec3 kernelStep;
uniform int patchSize;
uniform bool writePerPixel;
uniform float fixedValueScale;
uniform float movingValueScale;
uniform float fixedValueReference;
uniform float movingValueReference;
uniform vec3 smallestDeviation;

layout(location = 0) out vec4 out0;
layout(location = 1) out vec4 out1;
layout(location = 2) out vec4 out2;
layout(location = 3) out vec4 out3;

// u and m of fixed voxel q, true when q takes part in a patch.
bool patchPixel(ivec3 q, ivec3 fixedSize, ivec3 movingSize, out float u, out vec2 m)
{
  u = 0.0;
  m = vec2(0.0);
  if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, fixedSize)))
    return false;
  vec4 f = texelFetch(FIXED_TEXTURE, q, 0);
  if (!fixedPixelInsideMask((vec3(q) + 0.5) / vec3(fixedSize), f.r))
    return false;
  vec3 position = fixedPixelToMovingPixel(q, fixedSize, movingSize);
  vec4 v;
  if (!interpolateMovingPixel4(MOVING_TEXTURE, position, v))
    return false;
  if (!movingPixelInsideMask(movingVoxelTexCoord(position, movingSize), v.r))
    return false;
  // Channel 0 (the intensity) less the image's smallest value, then scaled; the gradient magnitude needs no reference.
  f.r -= fixedValueReference;
  v.r -= movingValueReference;
  f *= fixedValueScale;
  v *= movingValueScale;
#ifdef MULTICHANNEL_IS_MOVING
  u = f.r;
  m = v.rg;
#else
  u = v.r;
  m = f.rg;
#endif
  // A non-finite value would spoil every sum it enters: the pixel is left out.
  vec3 values = vec3(u, m);
  if (any(isnan(values)) || any(isinf(values)))
  {
    u = 0.0;
    m = vec2(0.0);
    return false;
  }
  return true;
}

// lc2 and its weight from the patch's moments (PatchMoments.glh); false when the patch does not count.
bool patchLc2(vec4 s1, vec4 s2, vec4 s3, float needed, out float lc2, out float w)
{
  lc2 = 0.0;
  w = 0.0;
  float n = s1.w;
  if (!(n > needed))
    return false;
  vec3 floors = n * smallestDeviation * smallestDeviation;
  float suu = s2.w;
  if (!(suu > floors.z))
    return false;
  float s00 = s2.x;
  float s01 = s2.y;
  float s11 = s2.z;
  float s0u = s3.x;
  float s1u = s3.y;
  float explained = 0.0;
  float l10 = 0.0;
  float z0 = 0.0;
  if (s00 > floors.x)
  {
    float l00 = sqrt(s00);
    l10 = s01 / l00;
    z0 = s0u / l00;
    explained += z0 * z0;
  }
  if (s11 > floors.y)
  {
    float residual = s11 - l10 * l10;
    if (residual > 1e-4 * s11)
    {
      float z1 = (s1u - l10 * z0) / sqrt(residual);
      explained += z1 * z1;
    }
  }
  lc2 = clamp(explained / suu, 0.0, 1.0);
  w = sqrt(suu / n);
  return true;
}

// The moments of the parts in textures t1 ... t3 (s1, s2, s3 of PatchMoments.glh) at q + i · step for i from
// `first` to `last`, joined.
void joinParts(sampler3D t1, sampler3D t2, sampler3D t3, ivec3 q, ivec3 step, int first, int last, out vec4 s1,
               out vec4 s2, out vec4 s3)
{
  vec4 total = vec4(0.0);
  for (int i = first; i <= last; ++i)
    addToMean3(total, texelFetch(t1, q + i * step, 0));
  vec3 mean = total.w > 0.0 ? total.xyz / total.w : vec3(0.0);
  s1 = vec4(mean, total.w);
  s2 = vec4(0.0);
  s3 = vec4(0.0);
  for (int i = first; i <= last; ++i)
    join3(s2, s3, texelFetch(t1, q + i * step, 0), texelFetch(t2, q + i * step, 0), texelFetch(t3, q + i * step, 0),
          mean);
}

void main()
{
  out0 = vec4(0.0);
  out1 = vec4(0.0);
  out2 = vec4(0.0);
  out3 = vec4(0.0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 fixedSize = textureSize(FIXED_TEXTURE, 0);
  ivec3 movingSize = movingImageSize(MOVING_TEXTURE);

  if (pass == 0)
  {
    vec4 a1 = vec4(0.0);
    vec4 a2 = vec4(0.0);
    vec2 a3 = vec2(0.0);
    vec3 shift = vec3(0.0);
    for (int i = -patchSize; i <= patchSize; ++i)
    {
      float u;
      vec2 m;
      if (patchPixel(p + ivec3(i, 0, 0), fixedSize, movingSize, u, m))
        addDeviation3(a1, a2, a3, shift, vec3(m, u));
    }
    centred3(a1, a2, a3, shift, out0, out1, out2);
    return;
  }

  if (pass == 1)
  {
    joinParts(aux0, aux1, aux2, p, ivec3(0, 1, 0), max(-patchSize, -p.y), min(patchSize, fixedSize.y - 1 - p.y), out0,
              out1, out2);
    return;
  }

  vec4 s1;
  vec4 s2;
  vec4 s3;
  joinParts(aux3, aux4, aux5, p, ivec3(0, 0, 1), max(-patchSize, -p.z), min(patchSize, fixedSize.z - 1 - p.z), s1, s2,
            s3);

  float u;
  vec2 m;
  bool takesPart = patchPixel(p, fixedSize, movingSize, u, m);
  int side = 2 * patchSize + 1;
  float sliceShare = 1.0 / float(fixedSize.z);
  float lc2;
  float w;
  if (!takesPart || !patchLc2(s1, s2, s3, float((side * side * side) / 2), lc2, w))
  {
    out0 = vec4(0.0, 0.0, takesPart ? sliceShare : 0.0, 0.0);
    return;
  }
#ifdef HAS_WEIGHTS1
  w *= texture(fixedWeightsImg, (vec3(p) + 0.5) / vec3(fixedSize)).r;
#endif
#ifdef HAS_WEIGHTS2
  vec3 position = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  w *= texture(movingWeightsImg, MOVING_COORD((position + 0.5) / vec3(movingSize))).r;
#endif
  out0 = vec4(lc2 * w, w, sliceShare, 0.0);
  if (writePerPixel)
    out3 = vec4(lc2, w, 0.0, 0.0);
}
