// SPDX-License-Identifier: Apache-2.0
// Similarity-MI.comp: joint histogram of the mutual-information measure. One invocation per fixed pixel (8 x 8
// pixels of one slice per work group) adds one count at (fixed bin, moving bin) of "histogramJoint" when the pair
// enters; the measure reads the counts back and evaluates them on the CPU.
//
// Defines: SIM_2D or SIM_3D (the fixed image), MOVING_3D (the moving image is a 3-D texture).
// Intensities: v = sample * scale + offset with the (scale, offset) pairs "fixedImgScaleOffset" and
// "movingImgScaleOffset", which map each image's intensity range onto [0, 1]; bin = floor(v * bins) clamped to the
// bins, as the CPU measure bins over a range. With "parzenUnit" above 0 (the smooth histogram) each value is spread
// instead over the four bins of the cubic B-spline Parzen window at t = v * bins - 0.5 (bin k centred at t = k, t
// clamped to -1 ... bins, bins beyond the ends folded onto the end bins), and a pair adds
// round(w1 * parzenUnit) * round(w2 * parzenUnit) to each cell of the two windows, as on the CPU.
// A pair enters when the fixed pixel is finite and inside the fixed mask, its moving position p satisfies
// 0 <= p < size along x and y (and z for a 3-D moving image), and the moving voxel holding p is inside the moving
// mask. Where the mapping is affine, p is the fixed pixel index times "fixedPixelToMovingPixelMatrix" in double
// precision, and the inside test is taken in double precision, as on the CPU: the round trip through texture
// coordinates ((i + 0.5) / size, mapped, times size, minus 0.5) is exact at no pixel, and at coinciding grids put
// the first column a hair below 0, outside, where the CPU counts it. The moving image is interpolated as the CPU image interpolates: linearly, with positions and neighbours
// clamped to the image; a sample whose interpolation reads a non-finite voxel (of any weight) is outside.
#version 430 core
#extension GL_ARB_gpu_shader_fp64 : enable

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "TarvonixReg/ImageTransformations.glh"
#include "TarvonixReg/SimilarityMeasureMask.glh"

#ifdef SIM_3D
uniform sampler3D fixedImg;
#define FIXED_FETCH(p) texelFetch(fixedImg, (p), 0).r
#else
uniform sampler2D fixedImg;
#define FIXED_FETCH(p) texelFetch(fixedImg, (p).xy, 0).r
#endif
uniform MOVING_SAMPLER_TYPE movingImg;

uniform vec3 fixedImgSize;
uniform ivec2 numBinsJoint;
#ifdef GL_ARB_gpu_shader_fp64
// Binning in double precision, as on the CPU, so that both devices agree on the bin of a value.
uniform dvec2 fixedImgScaleOffset;
uniform dvec2 movingImgScaleOffset;
#define BIN_REAL double
#else
uniform vec2 fixedImgScaleOffset;
uniform vec2 movingImgScaleOffset;
#define BIN_REAL float
#endif

uniform int parzenUnit;

#ifdef GL_ARB_gpu_shader_fp64
// Fixed pixel index -> moving pixel position (voxel centres at integers) when the mapping is affine; without it
// (a deformed moving image) the include's mapping through texture coordinates is taken.
uniform bool hasPixelMapping;
uniform dmat4 fixedPixelToMovingPixelMatrix;
#define POSITION_REAL dvec3
#else
#define POSITION_REAL vec3
#endif

layout(r32ui) uniform coherent uimage2D histogramJoint;

// The first bin of the Parzen window of a sample and the window's four weights in units of parzenUnit.
int parzenWindow(float sampleValue, BIN_REAL scale, BIN_REAL offset, int bins, out uint counts[4])
{
  BIN_REAL t = (BIN_REAL(sampleValue) * scale + offset) * BIN_REAL(bins) - BIN_REAL(0.5);
  if (scale == BIN_REAL(0.0))
  {
    // An empty range: everything in the first bin, as with hard bins.
    counts[0] = uint(parzenUnit);
    counts[1] = 0u;
    counts[2] = 0u;
    counts[3] = 0u;
    return 0;
  }
  if (!(t > BIN_REAL(-1.0)))
    t = BIN_REAL(-1.0);
  else if (t > BIN_REAL(bins))
    t = BIN_REAL(bins);
  BIN_REAL base = floor(t);
  BIN_REAL u = t - base;
  BIN_REAL s = BIN_REAL(1.0) - u;
  BIN_REAL u2 = u * u;
  BIN_REAL u3 = u2 * u;
  BIN_REAL w[4];
  w[0] = s * s * s / BIN_REAL(6.0);
  w[1] = (BIN_REAL(3.0) * u3 - BIN_REAL(6.0) * u2 + BIN_REAL(4.0)) / BIN_REAL(6.0);
  w[2] = (BIN_REAL(-3.0) * u3 + BIN_REAL(3.0) * u2 + BIN_REAL(3.0) * u + BIN_REAL(1.0)) / BIN_REAL(6.0);
  w[3] = u3 / BIN_REAL(6.0);
  for (int k = 0; k < 4; ++k)
    counts[k] = uint(floor(w[k] * BIN_REAL(parzenUnit) + BIN_REAL(0.5)));
  return int(base) - 1;
}

int binOf(float sampleValue, BIN_REAL scale, BIN_REAL offset, int bins)
{
  BIN_REAL bin = floor((BIN_REAL(sampleValue) * scale + offset) * BIN_REAL(bins));
  // Below the range (and not-a-number) counts in the first bin, above it in the last.
  if (!(bin > BIN_REAL(0.0)))
    return 0;
  return bin >= BIN_REAL(bins - 1) ? bins - 1 : int(bin);
}

float movingTexel(ivec3 p)
{
#ifdef MOVING_3D
  return texelFetch(movingImg, p, 0).r;
#else
  return texelFetch(movingImg, p.xy, 0).r;
#endif
}

// Linear interpolation of channel 0 at pixel position p with p and the upper neighbours clamped to the image.
float interpolateMoving(vec3 p, ivec3 size)
{
  vec3 c = clamp(p, vec3(0.0), vec3(size - 1));
  ivec3 lo = ivec3(floor(c));
  ivec3 hi = min(lo + 1, size - 1);
  vec3 w = c - vec3(lo);
#ifndef MOVING_3D
  lo.z = 0;
  hi.z = 0;
  w.z = 0.0;
#endif
  float result = 0.0;
  for (int corner = 0; corner < 8; ++corner)
  {
    bvec3 high = bvec3((corner & 1) != 0, (corner & 2) != 0, (corner & 4) != 0);
    vec3 f = mix(vec3(1.0) - w, w, high);
    float weight = f.x * f.y * f.z;
    // Every corner adds, also of weight 0 (adding 0 changes no bit), so that a non-finite one makes the sample
    // non-finite, as on the CPU.
    result += weight * movingTexel(ivec3(high.x ? hi.x : lo.x, high.y ? hi.y : lo.y, high.z ? hi.z : lo.z));
  }
  return result;
}

bool insideMoving(POSITION_REAL p, ivec3 size)
{
  if (p.x < 0.0 || !(p.x < size.x) || p.y < 0.0 || !(p.y < size.y))
    return false;
#ifdef MOVING_3D
  if (p.z < 0.0 || !(p.z < size.z))
    return false;
#endif
  return true;
}

// The moving pixel position of fixed pixel p, in double precision where the GPU has it.
POSITION_REAL movingPosition(ivec3 p, ivec3 fixedSize, ivec3 movingSize)
{
#ifdef GL_ARB_gpu_shader_fp64
  if (hasPixelMapping)
    return (fixedPixelToMovingPixelMatrix * dvec4(dvec3(p), 1.0)).xyz;
#endif
  return POSITION_REAL(fixedPixelToMovingPixel(p, fixedSize, movingSize));
}

void main()
{
  ivec3 fixedSize = ivec3(fixedImgSize + 0.5);
  ivec3 p = ivec3(gl_GlobalInvocationID.xy, gl_WorkGroupID.z);
  if (p.x >= fixedSize.x || p.y >= fixedSize.y || p.z >= fixedSize.z)
    return;
  ivec3 movingSize = movingImageSize(movingImg);

  POSITION_REAL exactPosition = movingPosition(p, fixedSize, movingSize);
  if (!insideMoving(exactPosition, movingSize))
    return;
  vec3 q = vec3(exactPosition);
  float fixedSample = FIXED_FETCH(p);
  float movingSample = interpolateMoving(q, movingSize);
  // Non-finite voxels are outside the images: a fixed one, or a moving one that the interpolation reads.
  if (isnan(fixedSample) || isinf(fixedSample) || isnan(movingSample) || isinf(movingSample))
    return;
  if (!fixedPixelInsideMask((vec3(p) + 0.5) / vec3(fixedSize), fixedSample))
    return;
  if (!movingPixelInsideMask(movingVoxelTexCoord(q, movingSize), movingSample))
    return;

  if (parzenUnit <= 0)
  {
    int b1 = binOf(fixedSample, fixedImgScaleOffset.x, fixedImgScaleOffset.y, numBinsJoint.x);
    int b2 = binOf(movingSample, movingImgScaleOffset.x, movingImgScaleOffset.y, numBinsJoint.y);
    imageAtomicAdd(histogramJoint, ivec2(b1, b2), 1u);
    return;
  }
  uint counts1[4];
  uint counts2[4];
  int first1 = parzenWindow(fixedSample, fixedImgScaleOffset.x, fixedImgScaleOffset.y, numBinsJoint.x, counts1);
  int first2 = parzenWindow(movingSample, movingImgScaleOffset.x, movingImgScaleOffset.y, numBinsJoint.y, counts2);
  for (int j = 0; j < 4; ++j)
  {
    if (counts1[j] == 0u)
      continue;
    int b1 = clamp(first1 + j, 0, numBinsJoint.x - 1);
    for (int k = 0; k < 4; ++k)
      if (counts2[k] != 0u)
        imageAtomicAdd(histogramJoint, ivec2(b1, clamp(first2 + k, 0, numBinsJoint.y - 1)), counts1[j] * counts2[k]);
  }
}
