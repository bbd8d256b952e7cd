// SPDX-License-Identifier: Apache-2.0
// Similarity2D-LNCC-330.frag: local normalized cross correlation of a 2-D fixed image with the moving image, in the
// two passes of the patch driver (SimilarityMeasurePatchBased_GL::compute2D).
//
// Defines: PATCHBASED, HAS_WEIGHTS1, HAS_WEIGHTS2, MOVING_3D (a 3-D moving image).
// B is channel 0 of the fixed image at a pixel, A channel 0 of the moving image at the pixel's moving position,
// interpolated as the CPU measures do, each less its image's smallest value (fixedValueReference,
// movingValueReference) and times fixedValueScale and movingValueScale: powers of two that keep their squares within
// single precision (the correlation depends neither on the values' offset nor on their scale). Pixel q takes part in
// a patch when it is inside the fixed image and its mask, its moving position is inside the moving image and its
// mask, A and B are finite and A != 0.
// The sums are the moments of PatchMoments.glh, about the pixels' own means.
// Pass 0 (targets aux1, aux2): the moments of the row segment x - p ... x + p of the pixels taking part:
//   aux1 = (mean B, mean A, Σ(B − B̄)², Σ(A − Ā)²), aux2 = (Σ(B − B̄)(A − Ā), N, 0, 0).
// Pass 1 (target aux0; the per-pixel map at location 1): the segments of the column joined are the patch's moments.
// The pixel *overlaps* when it is inside the fixed mask and its moving position inside the moving image. It is
// evaluated when it overlaps, its whole patch lies inside the fixed image, B is finite and not 0,
// N > floor((2p + 1)² / 2), and neither B nor A is constant over the patch: vB = Σ(B − B̄)² and vA = Σ(A − Ā)² exceed
// N times the square of smallestDeviation (B, A), a share of each image's range (PatchSpreadRule):
//   ncc = Σ(B − B̄)(A − Ā) / sqrt(vB vA), clamped to [-1, 1], its absolute value when absCorr != 0;
//   w = sqrt(vA) when weighting != 0, else 1, times the weight images at the pixel (fixed) and at its moving
//   position (moving) when they are set;
//   aux0 = (ncc w, w, 1, 0); the per-pixel map (ncc, w, 0, 0).
// Other pixels write (0, 0, overlaps ? 1 : 0, 0) and a zero map: channel 2 summed over the image, divided by the
// pixel count, is the overlapping fraction.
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

uniform sampler2D fixedImg;
uniform MOVING_SAMPLER_TYPE movingImg;
#ifdef HAS_WEIGHTS1
uniform sampler2D fixedWeightsImg;
#endif
#ifdef HAS_WEIGHTS2
uniform MOVING_SAMPLER_TYPE movingWeightsImg;
#endif
uniform sampler2D aux0;
uniform sampler2D aux1;
uniform sampler2D aux2;
uniform int pass;
uniform vec3 kernelStep;
uniform int patchSize;
uniform int weighting;
uniform int absCorr;
uniform bool writePerPixel;
uniform float fixedValueScale;
uniform float movingValueScale;
uniform float fixedValueReference;
uniform float movingValueReference;
uniform vec2 smallestDeviation;

layout(location = 0) out vec4 out0;
layout(location = 1) out vec4 out1;

// B and A of fixed pixel q, true when q takes part in a patch.
bool patchPixel(ivec3 q, ivec3 fixedSize, ivec3 movingSize, out float b, out float a)
{
  b = 0.0;
  a = 0.0;
  if (any(lessThan(q.xy, ivec2(0))) || any(greaterThanEqual(q.xy, fixedSize.xy)))
    return false;
  b = texelFetch(fixedImg, q.xy, 0).r;
  if (!fixedPixelInsideMask((vec3(q) + 0.5) / vec3(fixedSize), b))
    return false;
  vec3 m = fixedPixelToMovingPixel(q, fixedSize, movingSize);
  if (!interpolateMovingPixel(movingImg, m, a))
    return false;
  if (!movingPixelInsideMask(movingVoxelTexCoord(m, movingSize), a))
    return false;
  // Whether A is 0 is judged on the value itself; the sums take each value less its image's smallest value
  // (a reference), then scaled: values far from zero (1e4 + v) then keep their digits.
  bool nonZero = a != 0.0;
  b = (b - fixedValueReference) * fixedValueScale;
  a = (a - movingValueReference) * movingValueScale;
  // A non-finite value would spoil every sum it enters: the pixel is left out.
  if (isnan(a) || isinf(a) || isnan(b) || isinf(b))
  {
    a = 0.0;
    b = 0.0;
    return false;
  }
  return nonZero;
}

// The correlation and weight of a patch from its moments (m, c); false when it does not count.
bool patchCorrelation(vec4 m, vec2 c, float needed, out float ncc, out float w)
{
  ncc = 0.0;
  w = 0.0;
  float n = c.y;
  if (!(n > needed))
    return false;
  vec2 floors = n * smallestDeviation * smallestDeviation;
  if (!(m.z > floors.x) || !(m.w > floors.y))
    return false;
  ncc = clamp(c.x / sqrt(m.z * m.w), -1.0, 1.0);
  if (absCorr != 0)
    ncc = abs(ncc);
  w = weighting != 0 ? sqrt(m.w) : 1.0;
  return true;
}

void main()
{
  out0 = vec4(0.0);
  out1 = vec4(0.0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), 0);
  ivec3 fixedSize = ivec3(textureSize(fixedImg, 0), 1);
  ivec3 movingSize = movingImageSize(movingImg);

  if (pass == 0)
  {
    vec4 s = vec4(0.0);
    vec2 t = vec2(0.0);
    vec2 shift = vec2(0.0);
    for (int i = -patchSize; i <= patchSize; ++i)
    {
      float b;
      float a;
      if (patchPixel(p + ivec3(i, 0, 0), fixedSize, movingSize, b, a))
        addDeviation2(s, t, shift, vec2(b, a));
    }
    vec4 m;
    vec2 c;
    centred2(s, t, shift, m, c);
    out0 = m;
    out1 = vec4(c, 0.0, 0.0);
    return;
  }

  int y0 = max(p.y - patchSize, 0);
  int y1 = min(p.y + patchSize, fixedSize.y - 1);
  vec3 total = vec3(0.0);
  for (int y = y0; y <= y1; ++y)
    addToMean2(total, texelFetch(aux1, ivec2(p.x, y), 0), texelFetch(aux2, ivec2(p.x, y), 0).xy);
  vec2 mean = total.z > 0.0 ? total.xy / total.z : vec2(0.0);
  vec4 moments = vec4(mean, 0.0, 0.0);
  float products = 0.0;
  for (int y = y0; y <= y1; ++y)
    join2(moments, products, texelFetch(aux1, ivec2(p.x, y), 0), texelFetch(aux2, ivec2(p.x, y), 0).xy, mean);
  vec2 productsAndCount = vec2(products, total.z);

  float b = texelFetch(fixedImg, p.xy, 0).r;
  vec3 fixedCoord = (vec3(p) + 0.5) / vec3(fixedSize);
  vec3 m = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  bool overlaps = fixedPixelInsideMask(fixedCoord, b) && movingPixelInside(m, movingSize);
  bool interior = all(greaterThanEqual(p.xy, ivec2(patchSize))) && all(lessThan(p.xy, fixedSize.xy - patchSize));
  int side = 2 * patchSize + 1;
  float needed = float((side * side) / 2);
  float ncc;
  float w;
  if (!overlaps || !interior || b == 0.0 || isnan(b) || isinf(b) ||
      !patchCorrelation(moments, productsAndCount, needed, ncc, w))
  {
    out0 = vec4(0.0, 0.0, overlaps ? 1.0 : 0.0, 0.0);
    return;
  }
#ifdef HAS_WEIGHTS1
  w *= texture(fixedWeightsImg, fixedCoord.xy).r;
#endif
#ifdef HAS_WEIGHTS2
  w *= texture(movingWeightsImg, MOVING_COORD((m + 0.5) / vec3(movingSize))).r;
#endif
  out0 = vec4(ncc * w, w, 1.0, 0.0);
  if (writePerPixel)
    out1 = vec4(ncc, w, 0.0, 0.0);
}
