// SPDX-License-Identifier: Apache-2.0
// Similarity-NGF.frag: per-pixel term of the normalized-gradient-fields measure over one slice of the fixed image.
//
// Both gradients are central differences along the fixed image's axes, in intensity per millimetre: the fixed
// one on the fixed grid, the moving one from the moving image sampled at the mapped neighbours (so it is the
// gradient of the moving image as the fixed grid sees it). The term is
//   (gf . gm)^2 / ((|gf|^2 + epsF^2) (|gm|^2 + epsM^2)),
// 1 for parallel or opposite gradients, 0 for orthogonal ones or where either image is flat. Each image is read
// times its scale (an exact power of two that brings its texels near 1, whatever their magnitude), and its ε
// (fixedEpsilon, movingEpsilon) is the measure's ε on 0 ... 1 in those units: the term is that of both images on
// 0 ... 1, with no value leaving single precision.
// A pixel enters when it and its neighbours along every axis lie inside the fixed image and the pixel is inside
// the fixed mask: which pixels enter does not depend on the pose. Its term is 0 unless the mapped positions of the
// pixel and its neighbours lie inside the moving image and the pixel is inside the moving mask. The value is the
// mean term over the pixels that enter; were pixels mapped outside the moving image left out instead, every pose
// that pushed the flat background (term 0) out of the overlap would raise the mean, and the maximum would leave the
// true pose towards smaller overlaps. Non-finite moving voxels count as outside the moving image in the same way.
//
// Defines: SIM_2D or SIM_3D, MOVING_3D, HAS_WEIGHTS1, HAS_WEIGHTS2.
// Output: result1 = (w * term, w, 1, covered) for pixels that enter (w without the moving weight where the term
// is 0 for want of the moving image; covered 1 where the moving image gave the term), zero otherwise.
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#include "TarvonixReg/ImageTransformations.glh"
#include "TarvonixReg/SimilarityMeasureMask.glh"

#ifdef SIM_3D
#define FIXED_SAMPLER_TYPE sampler3D
#define FIXED_FETCH(s, p) texelFetch(s, (p), 0).r
#define FIXED_SIZE(s) textureSize(s, 0)
#define FIXED_COORD(c) (c)
#define AXES 3
#else
#define FIXED_SAMPLER_TYPE sampler2D
#define FIXED_FETCH(s, p) texelFetch(s, (p).xy, 0).r
#define FIXED_SIZE(s) ivec3(textureSize(s, 0), 1)
#define FIXED_COORD(c) (c).xy
#define AXES 2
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
uniform float fixedScale;
uniform float movingScale;
uniform vec3 fixedSpacing;
uniform float fixedEpsilon;
uniform float movingEpsilon;

layout(location = 0) out vec4 result1;

// The term's gradients at fixed pixel p; false where the moving image does not cover p and its neighbours.
bool gradients(ivec3 p, ivec3 fixedSize, ivec3 movingSize, out vec3 gf, out vec3 gm)
{
  gf = vec3(0.0);
  gm = vec3(0.0);
  for (int axis = 0; axis < AXES; ++axis)
  {
    ivec3 e = ivec3(0);
    e[axis] = 1;
    ivec3 a = p - e;
    ivec3 b = p + e;
    float ma;
    float mb;
    if (!interpolateMovingPixel(movingImg, fixedPixelToMovingPixel(a, fixedSize, movingSize), ma) ||
        !interpolateMovingPixel(movingImg, fixedPixelToMovingPixel(b, fixedSize, movingSize), mb))
      return false;
    float step = 2.0 * fixedSpacing[axis];
    // Scaled before the difference: the difference of two values near the largest float could overflow.
    gf[axis] = (FIXED_FETCH(fixedImg, b) * fixedScale - FIXED_FETCH(fixedImg, a) * fixedScale) / step;
    gm[axis] = (mb * movingScale - ma * movingScale) / step;
  }
  return true;
}

void main()
{
  result1 = vec4(0.0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  ivec3 fixedSize = FIXED_SIZE(fixedImg);
  ivec3 movingSize = movingImageSize(movingImg);

  for (int axis = 0; axis < AXES; ++axis)
    if (p[axis] < 1 || p[axis] + 1 >= fixedSize[axis])
      return;
  float fixedSample = FIXED_FETCH(fixedImg, p);
  vec3 fixedCoord = (vec3(p) + 0.5) / vec3(fixedSize);
  // Non-finite voxels are outside the images: a pixel whose sample or gradients read one does not enter.
  if (isnan(fixedSample) || isinf(fixedSample) || !fixedPixelInsideMask(fixedCoord, fixedSample))
    return;
  float w = 1.0;
#ifdef HAS_WEIGHTS1
  w *= texture(fixedWeightsImg, FIXED_COORD(fixedCoord)).r;
#endif
  result1 = vec4(0.0, w, 1.0, 0.0);

  vec3 q = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  float movingSample;
  if (!interpolateMovingPixel(movingImg, q, movingSample) ||
      !movingPixelInsideMask(movingVoxelTexCoord(q, movingSize), movingSample))
    return;
  vec3 gf;
  vec3 gm;
  if (!gradients(p, fixedSize, movingSize, gf, gm))
    return;
#ifdef HAS_WEIGHTS2
  w *= texture(movingWeightsImg, MOVING_COORD((q + 0.5) / vec3(movingSize))).r;
#endif

  float d = dot(gf, gm);
  float term = d * d / ((dot(gf, gf) + fixedEpsilon * fixedEpsilon) * (dot(gm, gm) + movingEpsilon * movingEpsilon));
  // A moving sample or gradient that reads a non-finite voxel is the moving image's outside: the pixel keeps its
  // term of 0. Left out of the mean instead, a background of such voxels would raise the mean wherever the pose
  // moves it over the fixed image's flat background.
  if (isnan(term) || isinf(term) || isnan(movingSample) || isinf(movingSample))
    return;
  result1 = vec4(w * term, w, 1.0, 1.0);
}
