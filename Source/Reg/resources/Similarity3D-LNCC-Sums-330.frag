// SPDX-License-Identifier: Apache-2.0
// Similarity3D-LNCC-Sums-330.frag: the patch sums and the evaluation of the 3-D local normalized cross correlation
// (SimilarityMeasureLNCC_GL::compute3D), after the sampling pass of Similarity3D-LNCC-330.frag. Patches are cubes of
// side 2p + 1 summed separably, one axis per program (LNCC_SUM_AXIS 0, 1 or 2): each pass reads 2p + 1 texels of its
// inputs per voxel, whatever it costs to sample the images.
//
// Defines: LNCC_SUM_AXIS; HAS_WEIGHTS1 (the last pass).
// - Axis 0 (input "sampled": B, A, flags, moving weight per voxel): sums over x - p ... x + p of the voxels taking
//   part, out0 = (ΣB, ΣA, ΣB², ΣA²), out1 = (ΣBA, N, overlaps, moving weight), the last two the centre voxel's.
// - Axis 1 (inputs "sums0", "sums1": the outputs of axis 0): the same sums over y - p ... y + p; the centre's
//   overlap and moving weight are passed on.
// - Axis 2 (inputs the outputs of axis 1): the sums over z - p ... z + p are the patch sums. A voxel is evaluated
//   with N > floor((2p + 1)³ / 2), the whole cube inside the fixed image and B finite and not 0 at the centre; the
//   correlation ncc and weight w are those of Similarity2D-LNCC-330.frag, w times the weight images. out0 = (ncc w, w,
//   1 / slices, 0) for evaluated voxels, (0, 0, overlaps ? 1 / slices : 0, 0) otherwise, so that channel 2 summed over
//   the slices and averaged over one slice is the overlapping fraction; the per-pixel map (location 3) (ncc, w, 0, 0).
#version 330 core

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
uniform bool writePerPixel;

layout(location = 0) out vec4 out0;
layout(location = 1) out vec4 out1;
layout(location = 3) out vec4 out3;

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
  out3 = vec4(0.0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 fixedSize = textureSize(fixedImg, 0);

#if LNCC_SUM_AXIS == 0
  vec4 s = vec4(0.0);
  vec2 t = vec2(0.0);
  for (int i = -patchSize; i <= patchSize; ++i)
  {
    int x = p.x + i;
    if (x < 0 || x >= fixedSize.x)
      continue;
    vec4 v = texelFetch(sampled, ivec3(x, p.yz), 0);
    if (mod(v.z, 2.0) < 0.5)
      continue;
    float b = v.x;
    float a = v.y;
    s += vec4(b, a, b * b, a * a);
    t += vec2(b * a, 1.0);
  }
  vec4 centre = texelFetch(sampled, p, 0);
  out0 = s;
  out1 = vec4(t, centre.z >= 2.0 ? 1.0 : 0.0, centre.w);
#elif LNCC_SUM_AXIS == 1
  vec4 s = vec4(0.0);
  vec2 t = vec2(0.0);
  for (int j = -patchSize; j <= patchSize; ++j)
  {
    int y = p.y + j;
    if (y < 0 || y >= fixedSize.y)
      continue;
    s += texelFetch(sums0, ivec3(p.x, y, p.z), 0);
    t += texelFetch(sums1, ivec3(p.x, y, p.z), 0).xy;
  }
  out0 = s;
  out1 = vec4(t, texelFetch(sums1, p, 0).zw);
#else
  vec4 s = vec4(0.0);
  vec2 t = vec2(0.0);
  for (int k = -patchSize; k <= patchSize; ++k)
  {
    int z = p.z + k;
    if (z < 0 || z >= fixedSize.z)
      continue;
    s += texelFetch(sums0, ivec3(p.xy, z), 0);
    t += texelFetch(sums1, ivec3(p.xy, z), 0).xy;
  }
  vec2 centre = texelFetch(sums1, p, 0).zw;
  bool overlaps = centre.x > 0.5;
  float b = texelFetch(fixedImg, p, 0).r;
  bool interior = all(greaterThanEqual(p, ivec3(patchSize))) && all(lessThan(p, fixedSize - patchSize));
  int side = 2 * patchSize + 1;
  float needed = float((side * side * side) / 2);
  float sliceShare = 1.0 / float(fixedSize.z);
  float ncc;
  float w;
  if (!overlaps || !interior || b == 0.0 || isnan(b) || isinf(b) || !patchCorrelation(s, t, needed, ncc, w))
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
