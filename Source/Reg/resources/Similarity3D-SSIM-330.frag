// SPDX-License-Identifier: Apache-2.0
// Similarity3D-SSIM-330.frag: structural similarity of a 3-D fixed image with the moving image over a Gaussian
// window, in the three passes of the patch driver (SimilarityMeasurePatchBased_GL::compute3D), for channel 0.
//
// a, b, g, padding, evaluation and C1, C2 as in Similarity2D-SSIM-330.frag, for channel 0 only (the four
// intermediate targets hold the five window sums of one channel).
// Pass 0 (targets aux0, aux1): sums over x - p ... x + p: aux0 = (Σg a, Σg b, Σg a², Σg b²), aux1 = (Σg a b, 0, 0, 0).
// Pass 1 (targets aux2, aux3): the weighted sums of pass 0 over y - p ... y + p.
// Pass 2 (target aux0; the per-pixel map at location 3): the weighted sums of pass 1 over z - p ... z + p are the
// window sums; an evaluated voxel writes aux0 = (ssim, 1, 1 / (slices · channelSize), 0), so that channel 2 summed
// over the slices and averaged over one slice, times the element count, counts the evaluated elements; the
// per-pixel map (ssim, 1, 0, 0). Other voxels write 0.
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
uniform float fixedScale;
uniform float movingScale;
uniform bool writePerPixel;

layout(location = 0) out vec4 out0;
layout(location = 1) out vec4 out1;
layout(location = 2) out vec4 out2;
layout(location = 3) out vec4 out3;

const float C1 = 1e-4;
const float C2 = 9e-4;

// a and b (channel 0) of fixed voxel q, zero where the images are padded.
void voxelValues(ivec3 q, ivec3 fixedSize, ivec3 movingSize, out float a, out float b)
{
  a = 0.0;
  b = 0.0;
  if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, fixedSize)))
    return;
  a = texelFetch(fixedImg, q, 0).r * fixedScale;
  float v;
  if (interpolateMovingPixel(movingImg, fixedPixelToMovingPixel(q, fixedSize, movingSize), v))
    b = v * movingScale;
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
      voxelValues(p + ivec3(i, 0, 0), fixedSize, movingSize, a, b);
      float g = kernel(i);
      out0 += g * vec4(a, b, a * a, b * b);
      out1.x += g * a * b;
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
  float s12 = 0.0;
  for (int k = -patchSize; k <= patchSize; ++k)
  {
    int z = p.z + k;
    if (z < 0 || z >= fixedSize.z)
      continue;
    float g = kernel(k);
    s += g * texelFetch(aux2, ivec3(p.xy, z), 0);
    s12 += g * texelFetch(aux3, ivec3(p.xy, z), 0).x;
  }

  float f = texelFetch(fixedImg, p, 0).r;
  vec3 position = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  float m;
  if (!fixedPixelInsideMask((vec3(p) + 0.5) / vec3(fixedSize), f) ||
      !interpolateMovingPixel(movingImg, position, m) ||
      !movingPixelInsideMask(movingVoxelTexCoord(position, movingSize), m))
    return;

  float mu1 = s.x;
  float mu2 = s.y;
  float ssim = ((2.0 * mu1 * mu2 + C1) * (2.0 * (s12 - mu1 * mu2) + C2)) /
               ((mu1 * mu1 + mu2 * mu2 + C1) * (s.z - mu1 * mu1 + s.w - mu2 * mu2 + C2));
  // A window that reaches a non-finite voxel lies partly outside the images: the pixel is left out, as on the CPU.
  if (isnan(ssim) || isinf(ssim))
    return;
  out0 = vec4(ssim, 1.0, 1.0 / (float(fixedSize.z) * float(channelSize)), 0.0);
  if (writePerPixel)
    out3 = vec4(ssim, 1.0, 0.0, 0.0);
}
