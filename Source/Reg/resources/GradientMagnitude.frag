// SPDX-License-Identifier: Apache-2.0
// GradientMagnitude.frag: the two-channel operand of the LC2 measures from one image "tex", rendered onto a target
// of the same size: channel 0 the intensity, channel 1 its gradient magnitude per pixel step.
//
// Defines: IS_VOLUME (a 3-D texture; otherwise 2-D).
// Uniforms:
//   mode            1: normalised units, the values a shader reads from "tex", times valueScale (what
//                      LC2Preprocessing uses: with a valueScale of 1 a float output holds the same numbers that the GPU
//                      measures read from the input);
//                   0: original units, normalised / intensityScale - intensityShift.
//   valueScale      mode 1: a power of two that brings values near the float limits into a range where the
//                   gradient's squares neither overflow nor underflow.
//   intensityShift, intensityScale: normalised = (original + intensityShift) * intensityScale.
//   weighting       (a, b, c): smoothing weights across the other axes of each derivative, (1, 2, 1) for the Sobel
//                   form; normalised by their sum (squared in 3-D), so a linear ramp of slope s gives magnitude |s|.
// Derivative along x: (I(x + 1) - I(x - 1)) / 2 at each neighbour row (and slice) j, k in -1 ... 1, weighted by
// weighting[j + 1] (* weighting[k + 1]); likewise along y and z. Neighbours outside the image repeat the border
// pixel, so at a border the difference is one-sided and halved; a neighbour that is not finite counts as the centre
// pixel, so that it spoils no gradient (a pixel that is not finite itself keeps it in both channels).
#version 330 core

#ifdef IS_VOLUME
uniform sampler3D tex;
#else
uniform sampler2D tex;
#endif
uniform int mode;
uniform float intensityShift;
uniform float intensityScale;
uniform vec3 weighting;
uniform float valueScale;

layout(location = 0) out vec4 result;

float valueOf(float normalised)
{
  return mode == 0 ? normalised / intensityScale - intensityShift : normalised * valueScale;
}

float g_centre;

// A neighbour's value for the gradient: the centre's where the neighbour is not finite.
float finiteOrCentre(float value)
{
  return isnan(value) || isinf(value) ? g_centre : value;
}

#ifdef IS_VOLUME
ivec3 g_size;

float intensityAt(ivec3 p)
{
  return valueOf(texelFetch(tex, clamp(p, ivec3(0), g_size - 1), 0).r);
}

float neighbourAt(ivec3 p)
{
  return finiteOrCentre(intensityAt(p));
}

void main()
{
  g_size = textureSize(tex, 0);
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
  g_centre = intensityAt(p);
  vec3 gradient = vec3(0.0);
  for (int k = -1; k <= 1; ++k)
  {
    for (int j = -1; j <= 1; ++j)
    {
      float w = weighting[j + 1] * weighting[k + 1];
      gradient.x += w * (neighbourAt(p + ivec3(1, j, k)) - neighbourAt(p + ivec3(-1, j, k)));
      gradient.y += w * (neighbourAt(p + ivec3(j, 1, k)) - neighbourAt(p + ivec3(j, -1, k)));
      gradient.z += w * (neighbourAt(p + ivec3(j, k, 1)) - neighbourAt(p + ivec3(j, k, -1)));
    }
  }
  float sum = weighting.x + weighting.y + weighting.z;
  gradient /= 2.0 * sum * sum;
  result = vec4(g_centre, length(gradient), 0.0, 0.0);
}
#else
ivec2 g_size;

float intensityAt(ivec2 p)
{
  return valueOf(texelFetch(tex, clamp(p, ivec2(0), g_size - 1), 0).r);
}

float neighbourAt(ivec2 p)
{
  return finiteOrCentre(intensityAt(p));
}

void main()
{
  g_size = textureSize(tex, 0);
  ivec2 p = ivec2(gl_FragCoord.xy);
  g_centre = intensityAt(p);
  vec2 gradient = vec2(0.0);
  for (int j = -1; j <= 1; ++j)
  {
    float w = weighting[j + 1];
    gradient.x += w * (neighbourAt(p + ivec2(1, j)) - neighbourAt(p + ivec2(-1, j)));
    gradient.y += w * (neighbourAt(p + ivec2(j, 1)) - neighbourAt(p + ivec2(j, -1)));
  }
  gradient /= 2.0 * (weighting.x + weighting.y + weighting.z);
  result = vec4(g_centre, length(gradient), 0.0, 0.0);
}
#endif
