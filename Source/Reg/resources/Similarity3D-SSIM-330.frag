// SPDX-License-Identifier: Apache-2.0
// Similarity3D-SSIM-330.frag: structural similarity of a 3-D fixed image with the moving image over a Gaussian
// window, in the three passes of the patch driver (SimilarityMeasurePatchBased_GL::compute3D), for channel 0.
//
// a, b, e (whether a voxel enters), g, the windows and the index as in Similarity2D-SSIM-330.frag, for channel 0
// only (the four intermediate targets hold the six window sums of one channel).
// Pass 0 (targets aux0, aux1): sums of w = g e over x - p ... x + p: aux0 = (Σw a, Σw b, Σw a², Σw b²),
// aux1 = (Σw a b, Σw, 0, 0).
// Pass 1 (targets aux2, aux3): the weighted sums of pass 0 over y - p ... y + p.
// Pass 2 (target aux0; the per-pixel map at location 3): the weighted sums of pass 1 over z - p ... z + p are the
// window sums; a voxel that enters itself writes aux0 = (ssim, 1, 1 / (slices · channelSize), 0), so that
// channel 2 summed over the slices and averaged over one slice, times the element count, counts the evaluated
// elements; the per-pixel map (ssim, 1, 0, 0). Other voxels write 0.
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#include "TarvonixReg/ImageTransformations.glh"
#include "TarvonixReg/SimilarityMeasureMask.glh"

uniform sampler3D fixedImg;
uniform MOVING_SAMPLER_TYPE movingImg;
uniform sampler2D kernelImg;
uniform sampler3D aux0;
uniform sampler3D aux1;
uniform sampler3D aux2;
uniform sampler3D aux3;
uniform int pass;
uniform vec3 kernelStep;
uniform int patchSize;
uniform int channelSize;
uniform vec3 fixedNormalisation;
uniform vec3 movingNormalisation;
uniform bool writePerPixel;

layout(location = 0) out vec4 out0;
layout(location = 1) out vec4 out1;
layout(location = 2) out vec4 out2;
layout(location = 3) out vec4 out3;

const float C1 = 1e-4;
const float C2 = 9e-4;

float unitRange(float texel, vec3 normalisation)
{
  return (texel * normalisation.x - normalisation.z) * normalisation.y;
}

bool isFinite(float v)
{
  return !(isnan(v) || isinf(v));
}

// Whether fixed voxel q enters (see above), with its a and b (channel 0).
bool voxelValues(ivec3 q, ivec3 fixedSize, ivec3 movingSize, out float a, out float b)
{
  a = 0.0;
  b = 0.0;
  if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, fixedSize)))
    return false;
  float f = texelFetch(fixedImg, q, 0).r;
  vec3 position = fixedPixelToMovingPixel(q, fixedSize, movingSize);
  float m;
  if (!fixedPixelInsideMask((vec3(q) + 0.5) / vec3(fixedSize), f) ||
      !interpolateMovingPixel(movingImg, position, m) ||
      !movingPixelInsideMask(movingVoxelTexCoord(position, movingSize), m))
    return false;
  float va = unitRange(f, fixedNormalisation);
  float vb = unitRange(m, movingNormalisation);
  if (!isFinite(va) || !isFinite(vb))
    return false;
  a = va;
  b = vb;
  return true;
}

float kernel(int i)
{
  return texelFetch(kernelImg, ivec2(i + patchSize, 0), 0).r;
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
    for (int i = -patchSize; i <= patchSize; ++i)
    {
      float a;
      float b;
      if (!voxelValues(p + ivec3(i, 0, 0), fixedSize, movingSize, a, b))
        continue;
      float w = kernel(i);
      out0 += w * vec4(a, b, a * a, b * b);
      out1.xy += w * vec2(a * b, 1.0);
    }
    return;
  }

  if (pass == 1)
  {
    for (int j = -patchSize; j <= patchSize; ++j)
    {
      int y = p.y + j;
      if (y < 0 || y >= fixedSize.y)
        continue;
      float g = kernel(j);
      out0 += g * texelFetch(aux0, ivec3(p.x, y, p.z), 0);
      out1 += g * texelFetch(aux1, ivec3(p.x, y, p.z), 0);
    }
    return;
  }

  vec4 s = vec4(0.0);
  vec4 t = vec4(0.0);
  for (int k = -patchSize; k <= patchSize; ++k)
  {
    int z = p.z + k;
    if (z < 0 || z >= fixedSize.z)
      continue;
    float g = kernel(k);
    s += g * texelFetch(aux2, ivec3(p.xy, z), 0);
    t += g * texelFetch(aux3, ivec3(p.xy, z), 0);
  }

  float a;
  float b;
  // The voxel's own weight is in its window's.
  if (!voxelValues(p, fixedSize, movingSize, a, b) || !(t.y > 0.0))
    return;
  float w = t.y;
  float mu1 = s.x / w;
  float mu2 = s.y / w;
  float var1 = max(s.z / w - mu1 * mu1, 0.0);
  float var2 = max(s.w / w - mu2 * mu2, 0.0);
  float cov = t.x / w - mu1 * mu2;
  float spread = var1 + var2;
  float differenceVariance = clamp(spread - 2.0 * cov, 0.0, 2.0 * spread);
  float meanDifference = mu1 - mu2;
  float luminance = 1.0 - meanDifference * meanDifference / (mu1 * mu1 + mu2 * mu2 + C1);
  float structure = 1.0 - differenceVariance / (spread + C2);
  float ssim = luminance * structure;
  out0 = vec4(ssim, 1.0, 1.0 / (float(fixedSize.z) * float(channelSize)), 0.0);
  if (writePerPixel)
    out3 = vec4(ssim, 1.0, 0.0, 0.0);
}
