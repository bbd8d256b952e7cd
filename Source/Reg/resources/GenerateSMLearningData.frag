// SPDX-License-Identifier: Apache-2.0
// GenerateSMLearningData.frag: what a learned similarity measure sees of an image pair, one texel of the value image
// (and, for training samples, of the label image) per fragment.
//
// Coordinates: p = texCoord (value image texture coordinate); the reference is sampled at r = transformRef * p and the
// moving image at m = transformMov * r (texture coordinates; linear interpolation). A moving position outside
// [0, 1]^3 (in x and y for a 2-D moving image) reads 0.
//
// Value image (output 0), intensities as the textures read them times `scaling`:
//   channel 0  reference intensity at r
//   channel 1  moving intensity at m, plus simWeight * simImg(r) under USE_SIM (the local similarity map, on the
//              reference grid)
//   channel 2  |gradient| of the moving image at m per texel step, times gradientScaling: under MOV_GRADIENT (a moving
//              image of two channels or more, the LC2-preprocessed form) its channel 1, otherwise central differences
//              of one texel; written always, kept only by value images of 3 channels
// MASK_ZERO_PIXELS: a texel whose reference intensity is exactly 0 (no data) is written as 0 in every channel.
//
// Label image (output 1, absent under IMAGES_ONLY). groundTruth maps reference to moving texture coordinates under the
// true alignment, so r' = inverse(groundTruth) * m is the reference point whose true moving position was sampled, and
// d = (r' - r) * extent the displacement between the two in reference millimetres (extent: the reference's physical
// extent times the extent factor):
//   USE_DISPLACEMENTS_AS_LABELS                  (d, 0)
//   CLASSIFICATION                               class 1 when |d| <= classThreshold (aligned), else 0
//   CLASSIFICATION + USE_DISPLACEMENTS_AS_LABELS channel k: class 1 when |d_k| <= classThreshold, else 0
//   neither                                      |d|
// Classes are written as class / 255, which an unsigned 8-bit label image stores as 0 or 1.
//
// Defines: REF_3D and MOV_3D select 3-D samplers for the reference and the moving image.
#version 330 core

#ifdef REF_3D
uniform sampler3D refImg;
#define REF_SAMPLE(c) texture(refImg, (c)).r
#else
uniform sampler2D refImg;
#define REF_SAMPLE(c) texture(refImg, (c).xy).r
#endif
#ifdef MOV_3D
uniform sampler3D movImg;
#define MOV_SAMPLE(c) texture(movImg, (c)).r
#define MOV_GRADIENT_SAMPLE(c) texture(movImg, (c)).g
#define MOV_SIZE vec3(textureSize(movImg, 0))
#else
uniform sampler2D movImg;
#define MOV_SAMPLE(c) texture(movImg, (c).xy).r
#define MOV_GRADIENT_SAMPLE(c) texture(movImg, (c).xy).g
#define MOV_SIZE vec3(textureSize(movImg, 0), 1.0)
#endif

uniform mat4 transformRef;
uniform mat4 transformMov;
uniform float scaling;
uniform float gradientScaling;

#ifndef IMAGES_ONLY
uniform mat4 groundTruth;
uniform vec3 extent;
#ifdef USE_SIM
#ifdef REF_3D
uniform sampler3D simImg;
#define SIM_SAMPLE(c) texture(simImg, (c)).r
#else
uniform sampler2D simImg;
#define SIM_SAMPLE(c) texture(simImg, (c).xy).r
#endif
uniform float simWeight;
#endif
#ifdef CLASSIFICATION
uniform float classThreshold;
#endif
layout(location = 1) out vec4 label;
#endif

layout(location = 0) out vec4 value;

bool insideMoving(vec3 c)
{
#ifdef MOV_3D
  return all(greaterThanEqual(c, vec3(0.0))) && all(lessThanEqual(c, vec3(1.0)));
#else
  return all(greaterThanEqual(c.xy, vec2(0.0))) && all(lessThanEqual(c.xy, vec2(1.0)));
#endif
}

float moving(vec3 c)
{
  return insideMoving(c) ? MOV_SAMPLE(c) : 0.0;
}

float movingGradientMagnitude(vec3 c)
{
#ifdef MOV_GRADIENT
  return insideMoving(c) ? MOV_GRADIENT_SAMPLE(c) : 0.0;
#else
  vec3 h = 1.0 / MOV_SIZE;
  vec3 g = vec3(moving(c + vec3(h.x, 0.0, 0.0)) - moving(c - vec3(h.x, 0.0, 0.0)),
                moving(c + vec3(0.0, h.y, 0.0)) - moving(c - vec3(0.0, h.y, 0.0)), 0.0);
#ifdef MOV_3D
  g.z = moving(c + vec3(0.0, 0.0, h.z)) - moving(c - vec3(0.0, 0.0, h.z));
#endif
  return 0.5 * length(g);
#endif
}

void main()
{
  vec3 r = (transformRef * vec4(texCoord, 1.0)).xyz;
  vec3 m = (transformMov * vec4(r, 1.0)).xyz;
  float reference = REF_SAMPLE(r) * scaling;
  float movingValue = moving(m) * scaling;
#ifdef USE_SIM
  movingValue += simWeight * SIM_SAMPLE(r);
#endif
  value = vec4(reference, movingValue, movingGradientMagnitude(m) * scaling * gradientScaling, 0.0);
#ifdef MASK_ZERO_PIXELS
  if (REF_SAMPLE(r) == 0.0)
    value = vec4(0.0);
#endif

#ifndef IMAGES_ONLY
  vec4 trueReference = inverse(groundTruth) * vec4(m, 1.0);
  vec3 d = (trueReference.xyz / trueReference.w - r) * extent;
#if defined(CLASSIFICATION) && defined(USE_DISPLACEMENTS_AS_LABELS)
  label = vec4(vec3(lessThanEqual(abs(d), vec3(classThreshold))) / 255.0, 0.0);
#elif defined(USE_DISPLACEMENTS_AS_LABELS)
  label = vec4(d, 0.0);
#elif defined(CLASSIFICATION)
  label = vec4(length(d) <= classThreshold ? 1.0 / 255.0 : 0.0);
#else
  label = vec4(length(d));
#endif
#endif
}
