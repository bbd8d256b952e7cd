// SPDX-License-Identifier: Apache-2.0
// Similarity2D-SSIM-330.frag: structural similarity of a 2-D fixed image with the moving image over a Gaussian
// window, in the two passes of the patch driver (SimilarityMeasurePatchBased_GL::compute2D), per channel (up to
// four).
//
// Defines: PATCHBASED, HAS_WEIGHTS1, HAS_WEIGHTS2 (weights are not used), MOVING_3D (a 3-D moving image).
// a is the fixed image at a pixel, b the moving image at the pixel's moving position (interpolated as the CPU
// measures do), both times their scale uniform (1: values as the textures sample them, integer images on 0 … 1) and 0 in channels from channelSize on. A pixel
// outside the fixed image has a = 0, one whose moving position is outside the moving image b = 0, as the CPU
// measure pads the images. g(i) = kernelImg texel i + patchSize, the normalised 1-D Gaussian.
// Pass 0 (targets aux1 ... aux6): Gaussian-weighted sums over the row segment x - p ... x + p:
//   aux1 = Σg a, aux2 = Σg b, aux3 = Σg a², aux4 = Σg b², aux5 = Σg a b (per channel), aux6 = 0.
// Pass 1 (target aux0; the per-pixel map at location 1): the weighted column sums are the window sums μ1, μ2, s11,
// s22, s12; per channel ssim = ((2 μ1 μ2 + C1)(2 (s12 - μ1 μ2) + C2)) / ((μ1² + μ2² + C1)(s11 - μ1² + s22 - μ2² +
// C2)) with C1 = 1e-4, C2 = 9e-4. A pixel is evaluated when it is inside the fixed mask and its moving position is
// inside the moving image and its mask: aux0 = (Σ_c ssim, c, c / channelSize, 0) with c = min(channelSize, 4)
// channels; the per-pixel map (Σ_c ssim / c, 1, 0, 0). Other pixels write 0.
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#include "TarvonixReg/ImageTransformations.glh"
#include "TarvonixReg/SimilarityMeasureMask.glh"

uniform sampler2D fixedImg;
uniform MOVING_SAMPLER_TYPE movingImg;
uniform sampler2D kernelImg;
uniform sampler2D aux0;
uniform sampler2D aux1;
uniform sampler2D aux2;
uniform sampler2D aux3;
uniform sampler2D aux4;
uniform sampler2D aux5;
uniform sampler2D aux6;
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
layout(location = 4) out vec4 out4;
layout(location = 5) out vec4 out5;

const float C1 = 1e-4;
const float C2 = 9e-4;

vec4 channelMask()
{
  return vec4(lessThan(ivec4(0, 1, 2, 3), ivec4(channelSize)));
}

// a and b of fixed pixel q, zero where the images are padded.
void pixelValues(ivec3 q, ivec3 fixedSize, ivec3 movingSize, out vec4 a, out vec4 b)
{
  a = vec4(0.0);
  b = vec4(0.0);
  if (any(lessThan(q.xy, ivec2(0))) || any(greaterThanEqual(q.xy, fixedSize.xy)))
    return;
  a = texelFetch(fixedImg, q.xy, 0) * fixedScale * channelMask();
  vec4 v;
  if (interpolateMovingPixel4(movingImg, fixedPixelToMovingPixel(q, fixedSize, movingSize), v))
    b = v * movingScale * channelMask();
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
  out4 = vec4(0.0);
  out5 = vec4(0.0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), 0);
  ivec3 fixedSize = ivec3(textureSize(fixedImg, 0), 1);
  ivec3 movingSize = movingImageSize(movingImg);

  if (pass == 0)
  {
    for (int i = -patchSize; i <= patchSize; ++i)
    {
      vec4 a;
      vec4 b;
      pixelValues(p + ivec3(i, 0, 0), fixedSize, movingSize, a, b);
      float g = kernel(i);
      out0 += g * a;
      out1 += g * b;
      out2 += g * a * a;
      out3 += g * b * b;
      out4 += g * a * b;
    }
    return;
  }

  vec4 mu1 = vec4(0.0);
  vec4 mu2 = vec4(0.0);
  vec4 s11 = vec4(0.0);
  vec4 s22 = vec4(0.0);
  vec4 s12 = vec4(0.0);
  for (int j = -patchSize; j <= patchSize; ++j)
  {
    int y = p.y + j;
    if (y < 0 || y >= fixedSize.y)
      continue;
    float g = kernel(j);
    ivec2 q = ivec2(p.x, y);
    mu1 += g * texelFetch(aux1, q, 0);
    mu2 += g * texelFetch(aux2, q, 0);
    s11 += g * texelFetch(aux3, q, 0);
    s22 += g * texelFetch(aux4, q, 0);
    s12 += g * texelFetch(aux5, q, 0);
  }

  float f = texelFetch(fixedImg, p.xy, 0).r;
  vec3 position = fixedPixelToMovingPixel(p, fixedSize, movingSize);
  float m;
  if (!fixedPixelInsideMask((vec3(p) + 0.5) / vec3(fixedSize), f) ||
      !interpolateMovingPixel(movingImg, position, m) ||
      !movingPixelInsideMask(movingVoxelTexCoord(position, movingSize), m))
    return;

  vec4 ssim = ((2.0 * mu1 * mu2 + C1) * (2.0 * (s12 - mu1 * mu2) + C2)) /
              ((mu1 * mu1 + mu2 * mu2 + C1) * (s11 - mu1 * mu1 + s22 - mu2 * mu2 + C2));
  int channels = min(channelSize, 4);
  float sum = dot(ssim, channelMask());
  // A window that reaches a non-finite voxel lies partly outside the images: the pixel is left out, as on the CPU.
  if (isnan(sum) || isinf(sum))
    return;
  out0 = vec4(sum, float(channels), float(channels) / float(channelSize), 0.0);
  if (writePerPixel)
    out1 = vec4(sum / float(channels), 1.0, 0.0, 0.0);
}
