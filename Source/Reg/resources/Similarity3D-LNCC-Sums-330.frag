// SPDX-License-Identifier: Apache-2.0
// Similarity3D-LNCC-Sums-330.frag: the patch sums and the evaluation of the 3-D local normalized cross correlation
// (SimilarityMeasureLNCC_GL::compute3D), after the sampling pass of Similarity3D-LNCC-330.frag. Patches are cubes of
// side 2p + 1 summed separably, one axis per program (LNCC_SUM_AXIS 0, 1 or 2): each pass reads 2p + 1 texels of its
// inputs per voxel, whatever it costs to sample the images.
//
// Defines: LNCC_SUM_AXIS; HAS_WEIGHTS1 (the last pass).
// The sums are the moments of PatchMoments.glh, about the voxels' own means: out0 = (mean B, mean A, Σ(B − B̄)²,
// Σ(A − Ā)²), out1 = (Σ(B − B̄)(A − Ā), N, overlaps, moving weight), the last two the centre voxel's.
// - Axis 0 (input "sampled": B, A, flags, moving weight per voxel): the moments of x - p ... x + p of the voxels
//   taking part.
// - Axis 1 (inputs "sums0", "sums1": the outputs of axis 0): those of y - p ... y + p joined; the centre's overlap
//   and moving weight are passed on.
// - Axis 2 (inputs the outputs of axis 1): those of z - p ... z + p joined are the patch's moments. A voxel is
//   evaluated with N > floor((2p + 1)³ / 2), the whole cube inside the fixed image, B finite and not 0 at the centre
//   and neither B nor A constant over the patch (smallestDeviation, as in Similarity2D-LNCC-330.frag); the
//   correlation ncc and weight w are those of Similarity2D-LNCC-330.frag, w times the weight images. out0 = (ncc w, w,
//   1 / slices, 0) for evaluated voxels, (0, 0, overlaps ? 1 / slices : 0, 0) otherwise, so that channel 2 summed over
//   the slices and averaged over one slice is the overlapping fraction; the per-pixel map (location 3) (ncc, w, 0, 0).
#version 330 core

#include "TarvonixReg/PatchMoments.glh"

uniform sampler3D fixedImg;
#ifdef HAS_WEIGHTS1
uniform sampler3D fixedWeightsImg;
#endif
uniform sampler3D sampled;
uniform sampler3D sums0;
uniform sampler3D sums1;
uniform int patchSize;
uniform int weighting;
uniform int absCorr;
uniform vec2 smallestDeviation;
uniform bool writePerPixel;

layout(location = 0) out vec4 out0;
layout(location = 1) out vec4 out1;
layout(location = 3) out vec4 out3;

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

// The moments of the parts along `step` from `p` (clipped to [0, size)), joined: out0 and the first two channels of
// out1 as this file's header describes them.
void joinAlong(ivec3 p, ivec3 step, int size, int at, out vec4 moments, out vec2 productsAndCount)
{
  int first = max(at - patchSize, 0) - at;
  int last = min(at + patchSize, size - 1) - at;
  vec3 total = vec3(0.0);
  for (int i = first; i <= last; ++i)
    addToMean2(total, texelFetch(sums0, p + i * step, 0), texelFetch(sums1, p + i * step, 0).xy);
  vec2 mean = total.z > 0.0 ? total.xy / total.z : vec2(0.0);
  moments = vec4(mean, 0.0, 0.0);
  float products = 0.0;
  for (int i = first; i <= last; ++i)
    join2(moments, products, texelFetch(sums0, p + i * step, 0), texelFetch(sums1, p + i * step, 0).xy, mean);
  productsAndCount = vec2(products, total.z);
}

void main()
{
  out0 = vec4(0.0);
  out1 = vec4(0.0);
  out3 = vec4(0.0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 fixedSize = textureSize(fixedImg, 0);

#if LNCC_SUM_AXIS == 0
  vec4 s = vec4(0.0);
  vec2 t = vec2(0.0);
  vec2 shift = vec2(0.0);
  for (int i = -patchSize; i <= patchSize; ++i)
  {
    int x = p.x + i;
    if (x < 0 || x >= fixedSize.x)
      continue;
    vec4 v = texelFetch(sampled, ivec3(x, p.yz), 0);
    if (mod(v.z, 2.0) >= 0.5)
      addDeviation2(s, t, shift, v.xy);
  }
  vec4 centre = texelFetch(sampled, p, 0);
  vec4 moments;
  vec2 productsAndCount;
  centred2(s, t, shift, moments, productsAndCount);
  out0 = moments;
  out1 = vec4(productsAndCount, centre.z >= 2.0 ? 1.0 : 0.0, centre.w);
#elif LNCC_SUM_AXIS == 1
  vec4 moments;
  vec2 productsAndCount;
  joinAlong(p, ivec3(0, 1, 0), fixedSize.y, p.y, moments, productsAndCount);
  out0 = moments;
  out1 = vec4(productsAndCount, texelFetch(sums1, p, 0).zw);
#else
  vec4 moments;
  vec2 productsAndCount;
  joinAlong(p, ivec3(0, 0, 1), fixedSize.z, p.z, moments, productsAndCount);
  vec2 centre = texelFetch(sums1, p, 0).zw;
  bool overlaps = centre.x > 0.5;
  float b = texelFetch(fixedImg, p, 0).r;
  bool interior = all(greaterThanEqual(p, ivec3(patchSize))) && all(lessThan(p, fixedSize - patchSize));
  int side = 2 * patchSize + 1;
  float needed = float((side * side * side) / 2);
  float sliceShare = 1.0 / float(fixedSize.z);
  float ncc;
  float w;
  if (!overlaps || !interior || b == 0.0 || isnan(b) || isinf(b) ||
      !patchCorrelation(moments, productsAndCount, needed, ncc, w))
  {
    out0 = vec4(0.0, 0.0, overlaps ? sliceShare : 0.0, 0.0);
    return;
  }
#ifdef HAS_WEIGHTS1
  w *= texture(fixedWeightsImg, (vec3(p) + 0.5) / vec3(fixedSize)).r;
#endif
  w *= centre.y;
  out0 = vec4(ncc * w, w, sliceShare, 0.0);
  if (writePerPixel)
    out3 = vec4(ncc, w, 0.0, 0.0);
#endif
}
