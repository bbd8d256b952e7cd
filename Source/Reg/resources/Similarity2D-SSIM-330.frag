// SPDX-License-Identifier: Apache-2.0
// Similarity2D-SSIM-330.frag: structural similarity of a 2-D fixed image with the moving image over a Gaussian
// window, in the two passes of the patch driver (SimilarityMeasurePatchBased_GL::compute2D), per channel (up to
// four).
//
// Defines: PATCHBASED, HAS_WEIGHTS1, HAS_WEIGHTS2 (weights are not used), MOVING_3D (a 3-D moving image).
// a is the fixed image at a pixel, b the moving image at the pixel's moving position (interpolated as the CPU
// measures do), each brought onto 0 … 1 by its normalisation uniform (x, y, z): (texel · x − z) · y.
// A pixel q enters, per channel c < channelSize, when it lies inside the fixed image and mask, its moving position
// inside the moving image and mask, and a and b are finite there: e(q) = 1, else 0 (and a = b = 0).
// g(i) = kernelImg texel i + patchSize, the normalised 1-D Gaussian.
// Pass 0 (targets aux1 ... aux6): sums over the row segment x - p ... x + p of w = g e:
//   aux1 = Σw a, aux2 = Σw b, aux3 = Σw a², aux4 = Σw b², aux5 = Σw a b, aux6 = Σw (per channel).
// Pass 1 (target aux0; the per-pixel map at location 1): the same sums over the column are the window's sums; a
// window sums over the pixels that enter only, so that its means and variances share one set of pixels (W = Σw,
// μ = Σw a / W, σ² = Σw a² / W − μ² at least 0, σ12 likewise), and the index is
//   (1 − (μ1 − μ2)² / (μ1² + μ2² + C1)) (1 − σd² / (σ1² + σ2² + C2)), σd² = σ1² + σ2² − 2 σ12 within 0 … 2 (σ1² + σ2²),
// two factors of [−1, 1], with C1 = 1e-4, C2 = 9e-4 (see SimilarityMeasureSSIM::structuralSimilarity). A pixel is
// evaluated in the channels in which it enters itself: aux0 = (Σ_c ssim, n, n / channelSize, 0) over those n
// channels; the per-pixel map (Σ_c ssim / n, 1, 0, 0). Other pixels write 0.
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
uniform vec3 fixedNormalisation;
uniform vec3 movingNormalisation;
uniform bool writePerPixel;

layout(location = 0) out vec4 out0;
layout(location = 1) out vec4 out1;
layout(location = 2) out vec4 out2;
layout(location = 3) out vec4 out3;
layout(location = 4) out vec4 out4;
layout(location = 5) out vec4 out5;

const float C1 = 1e-4;
const float C2 = 9e-4;

vec4 unitRange(vec4 texel, vec3 normalisation)
{
  return (texel * normalisation.x - normalisation.z) * normalisation.y;
}

bvec4 finite4(vec4 v)
{
  bvec4 nan = isnan(v);
  bvec4 inf = isinf(v);
  return bvec4(!(nan.x || inf.x), !(nan.y || inf.y), !(nan.z || inf.z), !(nan.w || inf.w));
}

// e, a and b of fixed pixel q (see above); a and b are 0 where e is.
vec4 pixelValues(ivec3 q, ivec3 fixedSize, ivec3 movingSize, out vec4 a, out vec4 b)
{
  a = vec4(0.0);
  b = vec4(0.0);
  if (any(lessThan(q.xy, ivec2(0))) || any(greaterThanEqual(q.xy, fixedSize.xy)))
    return vec4(0.0);
  vec4 f = texelFetch(fixedImg, q.xy, 0);
  vec3 position = fixedPixelToMovingPixel(q, fixedSize, movingSize);
  vec4 m;
  if (!fixedPixelInsideMask((vec3(q) + 0.5) / vec3(fixedSize), f.r) ||
      !interpolateMovingPixel4(movingImg, position, m) ||
      !movingPixelInsideMask(movingVoxelTexCoord(position, movingSize), m.r))
    return vec4(0.0);
  vec4 va = unitRange(f, fixedNormalisation);
  vec4 vb = unitRange(m, movingNormalisation);
  bvec4 fa = finite4(va);
  bvec4 fb = finite4(vb);
  bvec4 enters = bvec4(fa.x && fb.x && channelSize > 0, fa.y && fb.y && channelSize > 1,
                       fa.z && fb.z && channelSize > 2, fa.w && fb.w && channelSize > 3);
  // A selection, not a product: a non-finite value times 0 would stay not a number.
  a = mix(vec4(0.0), va, enters);
  b = mix(vec4(0.0), vb, enters);
  return vec4(enters);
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
      vec4 w = kernel(i) * pixelValues(p + ivec3(i, 0, 0), fixedSize, movingSize, a, b);
      out0 += w * a;
      out1 += w * b;
      out2 += w * a * a;
      out3 += w * b * b;
      out4 += w * a * b;
      out5 += w;
    }
    return;
  }

  vec4 s1 = vec4(0.0);
  vec4 s2 = vec4(0.0);
  vec4 s11 = vec4(0.0);
  vec4 s22 = vec4(0.0);
  vec4 s12 = vec4(0.0);
  vec4 weight = vec4(0.0);
  for (int j = -patchSize; j <= patchSize; ++j)
  {
    int y = p.y + j;
    if (y < 0 || y >= fixedSize.y)
      continue;
    float g = kernel(j);
    ivec2 q = ivec2(p.x, y);
    s1 += g * texelFetch(aux1, q, 0);
    s2 += g * texelFetch(aux2, q, 0);
    s11 += g * texelFetch(aux3, q, 0);
    s22 += g * texelFetch(aux4, q, 0);
    s12 += g * texelFetch(aux5, q, 0);
    weight += g * texelFetch(aux6, q, 0);
  }

  vec4 a;
  vec4 b;
  bvec4 evaluated = greaterThan(pixelValues(p, fixedSize, movingSize, a, b), vec4(0.5));
  // The pixel's own weight is in every channel it enters in.
  vec4 w = mix(vec4(1.0), weight, evaluated);
  vec4 mu1 = s1 / w;
  vec4 mu2 = s2 / w;
  vec4 var1 = max(s11 / w - mu1 * mu1, 0.0);
  vec4 var2 = max(s22 / w - mu2 * mu2, 0.0);
  vec4 cov = s12 / w - mu1 * mu2;
  vec4 spread = var1 + var2;
  vec4 differenceVariance = clamp(spread - 2.0 * cov, vec4(0.0), 2.0 * spread);
  vec4 meanDifference = mu1 - mu2;
  vec4 luminance = 1.0 - meanDifference * meanDifference / (mu1 * mu1 + mu2 * mu2 + C1);
  vec4 structure = 1.0 - differenceVariance / (spread + C2);
  vec4 ssim = mix(vec4(0.0), luminance * structure, evaluated);
  float n = dot(vec4(evaluated), vec4(1.0));
  float sum = dot(ssim, vec4(1.0));
  if (n == 0.0)
    return;
  out0 = vec4(sum, n, n / float(channelSize), 0.0);
  if (writePerPixel)
    out1 = vec4(sum / n, 1.0, 0.0, 0.0);
}
