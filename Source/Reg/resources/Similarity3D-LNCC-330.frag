// SPDX-License-Identifier: Apache-2.0
// Similarity3D-LNCC-330.frag: local normalized cross correlation of a 3-D fixed image with the moving image, in the
// three passes of the patch driver (SimilarityMeasurePatchBased_GL::compute3D).
//
// Defines: PATCHBASED, HAS_WEIGHTS1, HAS_WEIGHTS2, MOVING_3D (a 3-D moving image).
// B, A and the pixels taking part in a patch as in Similarity2D-LNCC-330.frag; patches are cubes.
// Pass 0 (targets aux0, aux1): sums over x - p ... x + p: aux0 = (ΣB, ΣA, ΣB², ΣA²), aux1 = (ΣBA, N, 0, 0).
// Pass 1 (targets aux2, aux3): the sums of pass 0 over y - p ... y + p.
// Pass 2 (target aux0; the per-pixel map at location 3): the sums of pass 1 over z - p ... z + p are the patch
// sums; overlap, evaluation (with N > floor((2p + 1)³ / 2) and the whole cube inside the fixed image), ncc and w as
// in 2-D. aux0 = (ncc w, w, 1 / slices, 0) for evaluated voxels, (0, 0, overlaps ? 1 / slices : 0, 0) otherwise,
// so that channel 2 summed over the slices and averaged over one slice is the overlapping fraction; the per-pixel
// map (ncc, w, 0, 0).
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
uniform int pass;
uniform vec3 kernelStep;
uniform int patchSize;
uniform int weighting;
uniform int absCorr;
uniform bool writePerPixel;

layout(location = 0) out vec4 out0;
layout(location = 1) out vec4 out1;
layout(location = 2) out vec4 out2;
layout(location = 3) out vec4 out3;

// B and A of fixed voxel q, true when q takes part in a patch.
bool patchPixel(ivec3 q, ivec3 fixedSize, ivec3 movingSize, out float b, out float a)
{
  b = 0.0;
  a = 0.0;
  if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, fixedSize)))
    return false;
  b = texelFetch(fixedImg, q, 0).r;
  if (!fixedPixelInsideMask((vec3(q) + 0.5) / vec3(fixedSize), b))
    return false;
  vec3 m = fixedPixelToMovingPixel(q, fixedSize, movingSize);
  if (!interpolateMovingPixel(movingImg, m, a))
    return false;
  if (!movingPixelInsideMask(movingVoxelTexCoord(m, movingSize), a))
    return false;
  return a != 0.0;
}

// The correlation and weight of a patch from its sums s = (ΣB, ΣA, ΣB², ΣA²), t = (ΣBA, N); false when it does not
// count.
bool patchCorrelation(vec4 s, vec2 t, float needed, out float ncc, out float w)
{
  ncc = 0.0;
  w = 0.0;
  float n = t.y;
  if (!(n > needed))
    return false;
  float vB = s.z - s.x * s.x / n;
  float vA = s.w - s.y * s.y / n;
  if (!(vB > 1e-5 * s.z) || !(vA > 1e-5 * s.w))
    return false;
  ncc = clamp((t.x - s.x * s.y / n) / sqrt(vB * vA), -1.0, 1.0);
  if (absCorr != 0)
    ncc = abs(ncc);
  w = weighting != 0 ? sqrt(vA) : 1.0;
  return true;
}

void main()
{
  out0 = vec4(0.0);
  out1 = vec4(0.0);
  out2 = vec4(0.0);
  out3 = vec4(0.0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 fixedSize = textureSize(fixedImg, 0);
  ivec3 movingSize = movingImageSize(movingImg);

  if (pass == 0)
  {
    vec4 s = vec4(0.0);
    vec2 t = vec2(0.0);
    for (int i = -patchSize; i <= patchSize; ++i)
    {
      float b;
      float a;
      if (!patchPixel(p + ivec3(i, 0, 0), fixedSize, movingSize, b, a))
        continue;
      s += vec4(b, a, b * b, a * a);
      t += vec2(b * a, 1.0);
    }
    out0 = s;
    out1 = vec4(t, 0.0, 0.0);
    return;
  }

  if (pass == 1)
  {
    vec4 s = vec4(0.0);
    vec4 t = vec4(0.0);
    for (int j = -patchSize; j <= patchSize; ++j)
    {
      int y = p.y + j;
      if (y < 0 || y >= fixedSize.y)
        continue;
      s += texelFetch(aux0, ivec3(p.x, y, p.z), 0);
      t += texelFetch(aux1, ivec3(p.x, y, p.z), 0);
    }
    out0 = s;
    out1 = t;
    return;
  }

  vec4 s = vec4(0.0);
  vec2 t = vec2(0.0);
  for (int k = -patchSize; k <= patchSize; ++k)
  {
    int z = p.z + k;
    if (z < 0 || z >= fixedSize.z)
      continue;
    s += texelFetch(aux2, ivec3(p.xy, z), 0);
    t += texelFetch(aux3, ivec3(p.xy, z), 0).xy;
  }

  float b = texelFetch(fixedImg, p, 0).r;
  vec3 fixedCoord = (vec3(p) + 0.5) / vec3(fixedSize);
  vec3 m = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  bool overlaps = fixedPixelInsideMask(fixedCoord, b) && movingPixelInside(m, movingSize);
  bool interior = all(greaterThanEqual(p, ivec3(patchSize))) && all(lessThan(p, fixedSize - patchSize));
  int side = 2 * patchSize + 1;
  float needed = float((side * side * side) / 2);
  float sliceShare = 1.0 / float(fixedSize.z);
  float ncc;
  float w;
  if (!overlaps || !interior || b == 0.0 || !patchCorrelation(s, t, needed, ncc, w))
  {
    out0 = vec4(0.0, 0.0, overlaps ? sliceShare : 0.0, 0.0);
    return;
  }
#ifdef HAS_WEIGHTS1
  w *= texture(fixedWeightsImg, fixedCoord).r;
#endif
#ifdef HAS_WEIGHTS2
  w *= texture(movingWeightsImg, MOVING_COORD((m + 0.5) / vec3(movingSize))).r;
#endif
  out0 = vec4(ncc * w, w, sliceShare, 0.0);
  if (writePerPixel)
    out3 = vec4(ncc, w, 0.0, 0.0);
}
