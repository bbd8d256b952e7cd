// SPDX-License-Identifier: Apache-2.0
// Similarity-MI.comp: joint histogram of the mutual-information measure. One invocation per fixed pixel (8 x 8
// pixels of one slice per work group) adds one count at (fixed bin, moving bin) of "histogramJoint" when the pair
// enters; the measure reads the counts back and evaluates them on the CPU.
//
// Defines: SIM_2D or SIM_3D (the fixed image), MOVING_3D (the moving image is a 3-D texture).
// Intensities: v = sample * scale + offset with the (scale, offset) pairs "fixedImgScaleOffset" and
// "movingImgScaleOffset", which map each image's intensity range onto [0, 1]; bin = floor(v * bins) clamped to the
// bins, as the CPU measure bins over a range.
// A pair enters when the fixed pixel is finite and inside the fixed mask, its moving position p satisfies
// 0 <= p < size along x and y (and z for a 3-D moving image), and the moving voxel holding p is inside the moving
// mask. The moving image is interpolated as the CPU image interpolates: linearly, with positions and neighbours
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

layout(r32ui) uniform coherent uimage2D histogramJoint;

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

bool insideMoving(vec3 p, ivec3 size)
{
  if (p.x < 0.0 || !(p.x < float(size.x)) || p.y < 0.0 || !(p.y < float(size.y)))
    return false;
#ifdef MOVING_3D
  if (p.z < 0.0 || !(p.z < float(size.z)))
    return false;
#endif
  return true;
}

void main()
{
  ivec3 fixedSize = ivec3(fixedImgSize + 0.5);
  ivec3 p = ivec3(gl_GlobalInvocationID.xy, gl_WorkGroupID.z);
  if (p.x >= fixedSize.x || p.y >= fixedSize.y || p.z >= fixedSize.z)
    return;
  ivec3 movingSize = movingImageSize(movingImg);

  vec3 q = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  if (!insideMoving(q, movingSize))
    return;
  float fixedSample = FIXED_FETCH(p);
  float movingSample = interpolateMoving(q, movingSize);
  // Non-finite voxels are outside the images: a fixed one, or a moving one that the interpolation reads.
  if (isnan(fixedSample) || isinf(fixedSample) || isnan(movingSample) || isinf(movingSample))
    return;
  if (!fixedPixelInsideMask((vec3(p) + 0.5) / vec3(fixedSize), fixedSample))
    return;
  if (!movingPixelInsideMask(movingVoxelTexCoord(q, movingSize), movingSample))
    return;

  int b1 = binOf(fixedSample, fixedImgScaleOffset.x, fixedImgScaleOffset.y, numBinsJoint.x);
  int b2 = binOf(movingSample, movingImgScaleOffset.x, movingImgScaleOffset.y, numBinsJoint.y);
  imageAtomicAdd(histogramJoint, ivec2(b1, b2), 1u);
}
