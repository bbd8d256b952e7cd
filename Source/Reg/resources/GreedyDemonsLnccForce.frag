// SPDX-License-Identifier: Apache-2.0
// GreedyDemonsLnccForce.frag: the greedy demons force of the local normalized cross correlation of a 3-D fixed image
// with the warped moving image, from patch moments instead of similarity maps of shifted poses.
//
// A shift of the moving image by t probe steps along its axis k changes the sampled value A to A + t G_k, with G_k the
// central difference of the moving image over +-1 probe step along that axis. With the patch sums of B (fixed), A
// and G_k, the patch correlation r = cov / sqrt(vB vA) has, along each axis, the slope
//   r' = (cBG - cov cAG / vA) / sqrt(vB vA)
// and (the image's own curvature neglected) the curvature
//   r'' = (-2 cBG cAG / vA + 3 cov cAG^2 / vA^2 - cov vG / vA) / sqrt(vB vA),
// where cXY = sum XY - sum X sum Y / n and vX = cXX. The similarity is |r|, so both take the sign of r. The force
// along each axis is the damped Newton step slope / (max(-curvature, 0) + |slope|), in probe steps: the offset
// towards the peak of the local parabola, never more than one step, what GreedyDemonsGradient.frag makes of
// similarity maps probed at +-1 step.
//
// Patches are cubes of side 2 patchSize + 1, summed separably, one axis per pass (FORCE_PASS):
// - 0, sampling: out0 = (B, A, G_x, G_y), out1 = (G_z, flags, 0, 0) per voxel; flags is 1 when the voxel takes part
//   (moving position inside the moving image, A != 0, B finite; B, A and G are 0 otherwise) plus 2 when its moving
//   position is inside the moving image. G_k is 0 when a shifted position falls outside. A sample whose
//   interpolation reads a voxel that is not finite lies outside the image: the interpolation multiplies every voxel it
//   reads, so the sample is NaN or infinite exactly then (the CPU twin tests its samples alike); so does a fixed
//   voxel that is not finite. No value that is not finite reaches the sums.
// - 1, sums along x of the voxel products into five targets:
//   (ΣB, ΣA, ΣB², ΣA²), (ΣBA, n, ΣG_x, ΣG_y), (ΣG_z, ΣBG_x, ΣBG_y, ΣBG_z), (ΣAG_x, ΣAG_y, ΣAG_z, ΣG_x²),
//   (ΣG_y², ΣG_z², centre inside the moving image, 0).
// - 2, the same five along y; 3, along z, then the force and the similarity (out0 = (F_x, F_y, F_z, |r|)), whose
//   mean tells the iteration when to stop. A voxel gets a force when
//   its whole patch lies in the fixed image, B is finite and != 0 at its centre, its centre maps inside the moving
//   image, more than half the patch takes part and both patches vary; it gets 0 otherwise.
//
// Defines: FORCE_PASS; MOVING_3D (always set: the moving image is a volume).
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#if FORCE_PASS == 0
#include "TarvonixReg/ImageTransformations.glh"
uniform sampler3D fixedImg;
uniform MOVING_SAMPLER_TYPE movingImg;
// One probe step in moving pixels along each moving axis.
uniform vec3 probePixels;
layout(location = 0) out vec4 out0;
layout(location = 1) out vec4 out1;
#else
uniform sampler3D fixedImg;
uniform sampler3D in0;
uniform sampler3D in1;
uniform sampler3D in2;
uniform sampler3D in3;
uniform sampler3D in4;
uniform int patchSize;
layout(location = 0) out vec4 out0;
#if FORCE_PASS != 3
layout(location = 1) out vec4 out1;
layout(location = 2) out vec4 out2;
layout(location = 3) out vec4 out3;
layout(location = 4) out vec4 out4;
#endif
#endif

bool finiteValue(float value)
{
  return !isnan(value) && !isinf(value);
}

#if FORCE_PASS == 0
void main()
{
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 fixedSize = textureSize(fixedImg, 0);
  ivec3 movingSize = movingImageSize(movingImg);
  float b = texelFetch(fixedImg, p, 0).r;
  vec3 m = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  float a = 0.0;
  bool inside = interpolateMovingPixel(movingImg, m, a) && finiteValue(a);
  bool takesPart = inside && a != 0.0 && finiteValue(b);
  vec3 g = vec3(0.0);
  if (takesPart)
  {
    for (int k = 0; k < 3; ++k)
    {
      vec3 offset = vec3(0.0);
      offset[k] = probePixels[k];
      float plus;
      float minus;
      if (interpolateMovingPixel(movingImg, m + offset, plus) && interpolateMovingPixel(movingImg, m - offset, minus) &&
          finiteValue(plus) && finiteValue(minus))
        g[k] = 0.5 * (plus - minus);
    }
  }
  else
    b = 0.0;
  out0 = vec4(b, a * float(takesPart), g.xy);
  out1 = vec4(g.z, (takesPart ? 1.0 : 0.0) + (inside ? 2.0 : 0.0), 0.0, 0.0);
}
#else

ivec3 forceAxis()
{
#if FORCE_PASS == 1
  return ivec3(1, 0, 0);
#elif FORCE_PASS == 2
  return ivec3(0, 1, 0);
#else
  return ivec3(0, 0, 1);
#endif
}

void main()
{
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 size = textureSize(fixedImg, 0);
  ivec3 axis = forceAxis();
  int extent = size[FORCE_PASS - 1];
  int centre = p[FORCE_PASS - 1];
  vec4 s0 = vec4(0.0);
  vec4 s1 = vec4(0.0);
  vec4 s2 = vec4(0.0);
  vec4 s3 = vec4(0.0);
  vec4 s4 = vec4(0.0);
  for (int i = -patchSize; i <= patchSize; ++i)
  {
    if (centre + i < 0 || centre + i >= extent)
      continue;
    ivec3 q = p + i * axis;
#if FORCE_PASS == 1
    vec4 v = texelFetch(in0, q, 0);
    vec4 w = texelFetch(in1, q, 0);
    if (mod(w.y, 2.0) < 0.5)
      continue;
    float b = v.x;
    float a = v.y;
    vec3 g = vec3(v.zw, w.x);
    s0 += vec4(b, a, b * b, a * a);
    s1 += vec4(b * a, 1.0, g.xy);
    s2 += vec4(g.z, b * g);
    s3 += vec4(a * g, g.x * g.x);
    s4.xy += g.yz * g.yz;
#else
    s0 += texelFetch(in0, q, 0);
    s1 += texelFetch(in1, q, 0);
    s2 += texelFetch(in2, q, 0);
    s3 += texelFetch(in3, q, 0);
    s4.xy += texelFetch(in4, q, 0).xy;
#endif
  }
#if FORCE_PASS == 1
  s4.z = texelFetch(in1, p, 0).y >= 2.0 ? 1.0 : 0.0;
#else
  s4.z = texelFetch(in4, p, 0).z;
#endif

#if FORCE_PASS != 3
  out0 = s0;
  out1 = s1;
  out2 = s2;
  out3 = s3;
  out4 = s4;
#else
  out0 = vec4(0.0);
  int side = 2 * patchSize + 1;
  float needed = float((side * side * side) / 2);
  bool interior = all(greaterThanEqual(p, ivec3(patchSize))) && all(lessThan(p, size - patchSize));
  float n = s1.y;
  float fixedCentre = texelFetch(fixedImg, p, 0).r;
  if (s4.z < 0.5 || !interior || fixedCentre == 0.0 || !finiteValue(fixedCentre) || !(n > needed))
    return;
  float vB = s0.z - s0.x * s0.x / n;
  float vA = s0.w - s0.y * s0.y / n;
  if (!(vB > 1e-5 * s0.z) || !(vA > 1e-5 * s0.w))
    return;
  float cov = s1.x - s0.x * s0.y / n;
  // In ratios of like powers of the intensities, so that no product of moments underflows for small values.
  float norm = sqrt(vB) * sqrt(vA);
  float r = cov / norm;
  float orientation = cov >= 0.0 ? 1.0 : -1.0;
  vec3 sumG = vec3(s1.zw, s2.x);
  vec3 bg = (s2.yzw - s0.x * sumG / n) / norm;              // cBG / sqrt(vB vA)
  vec3 ag = (s3.xyz - s0.y * sumG / n) / vA;                // cAG / vA
  vec3 gg = (vec3(s3.w, s4.xy) - sumG * sumG / n) / vA;     // vG / vA
  vec3 slope = orientation * (bg - r * ag);
  vec3 curvature = orientation * (-2.0 * bg * ag + 3.0 * r * ag * ag - r * gg);
  vec3 denominator = max(-curvature, vec3(0.0)) + abs(slope);
  vec3 force = vec3(0.0);
  for (int k = 0; k < 3; ++k)
    force[k] = denominator[k] > 1e-7 ? slope[k] / denominator[k] : 0.0;
  if (any(isnan(force)) || any(isinf(force)))
    return;
  out0 = vec4(force, abs(r));
#endif
}
#endif
