// SPDX-License-Identifier: Apache-2.0
// DemonsReg.frag: one demons step of one channel pair, run over every voxel of the displacement field's grid. It
// writes the update u, in world millimetres, that added to (or composed with) the current field moves the moving
// image towards the fixed one:
//
//   u = -s (m - f) g / (|g|^2 + (alpha (m - f) / (2 h))^2)
//
// f the fixed ("reference") value at the voxel's world position w, m the moving value at the deformed position
// w + d(w), both original intensities; g the driving gradient in world axes (per millimetre); s the step scaling
// ("damping"); h the field's mean spacing. |u| <= s h / alpha. A vanishing denominator gives u = 0. The C++ twin is
// `DemonsForce` (Reg/dense/DemonsForce.h).
//
// Gradients, by "gradientType": 0 the fixed image's ("texGradientReference", per millimetre along the fixed image's
// axes, turned into world axes by "referenceGradientToWorld"), 1 the moving image's at the deformed position
// (central differences of one voxel along the moving image's axes, turned into world axes by
// "movingPixelGradientToWorld"), 2 their mean. Images are read by linear interpolation computed here (hardware
// filtering weights are too coarse), clamped to the edge.
//
// Voxels whose fixed position is outside the fixed mask ("maskRef") or whose deformed position is outside the moving
// mask ("maskMoving") get u = 0; with "restrictToInputs", so do voxels whose fixed position lies outside the fixed
// image or whose deformed position lies outside the moving image. A sample whose interpolation reads a voxel that is
// not finite lies outside its image, whatever "restrictToInputs" says: mix() multiplies every voxel it reads, zero
// weights included, so the sample is NaN or infinite exactly then, and the test is on the sample (the CPU twin tests
// its samples alike). So do the gradients: a gradient that read such a voxel gives u = 0.
//
// Defines: the generic sampler defines of the image program (SAMPLER, IMAGE_3D for volumes).

uniform mat4 fieldToReference;
uniform mat4 fieldToMoving;
uniform mat4 textureToWorld;
uniform int gradientType;
uniform SAMPLER texGradientReference;
uniform SAMPLER texReference;
uniform SAMPLER texMoving;
uniform float parameterAlpha;
uniform float parameterStepScaling;
uniform bool restrictToInputs;
uniform vec2 referenceShiftScale; // original = normalised / scale - shift
uniform vec2 movingShiftScale;
uniform mat3 referenceGradientToWorld;
uniform mat3 movingPixelGradientToWorld;
uniform float fieldSpacingMm;

layout(location = 0) out vec4 demonsUpdate;

#ifdef IMAGE_3D
ivec3 demonsSize(SAMPLER s)
{
  return textureSize(s, 0);
}
vec4 demonsFetch(SAMPLER s, ivec3 p)
{
  return texelFetch(s, p, 0);
}
#else
ivec3 demonsSize(SAMPLER s)
{
  return ivec3(textureSize(s, 0), 1);
}
vec4 demonsFetch(SAMPLER s, ivec3 p)
{
  return texelFetch(s, p.xy, 0);
}
#endif

// Linear interpolation at pixel position p (voxel centres at integers), clamped to the border voxels.
vec4 demonsLinear(SAMPLER s, vec3 p)
{
  ivec3 last = demonsSize(s) - ivec3(1);
  vec3 q = clamp(p, vec3(0.0), vec3(last));
  ivec3 lo = ivec3(floor(q));
  ivec3 hi = min(lo + ivec3(1), last);
  vec3 f = q - vec3(lo);
  vec4 c00 = mix(demonsFetch(s, ivec3(lo.x, lo.y, lo.z)), demonsFetch(s, ivec3(hi.x, lo.y, lo.z)), f.x);
  vec4 c10 = mix(demonsFetch(s, ivec3(lo.x, hi.y, lo.z)), demonsFetch(s, ivec3(hi.x, hi.y, lo.z)), f.x);
  vec4 c01 = mix(demonsFetch(s, ivec3(lo.x, lo.y, hi.z)), demonsFetch(s, ivec3(hi.x, lo.y, hi.z)), f.x);
  vec4 c11 = mix(demonsFetch(s, ivec3(lo.x, hi.y, hi.z)), demonsFetch(s, ivec3(hi.x, hi.y, hi.z)), f.x);
  return mix(mix(c00, c10, f.y), mix(c01, c11, f.y), f.z);
}

vec3 demonsPixel(SAMPLER s, vec3 textureCoordinate)
{
  return textureCoordinate * vec3(demonsSize(s)) - vec3(0.5);
}

bool demonsInside(vec3 textureCoordinate)
{
#ifdef IMAGE_3D
  return all(greaterThanEqual(textureCoordinate, vec3(0.0))) && all(lessThanEqual(textureCoordinate, vec3(1.0)));
#else
  return all(greaterThanEqual(textureCoordinate.xy, vec2(0.0))) &&
         all(lessThanEqual(textureCoordinate.xy, vec2(1.0)));
#endif
}

void main()
{
  demonsUpdate = vec4(0.0);
  vec4 fieldCoordinate = vec4(texCoord, 1.0);

  vec3 referenceCoordinate = (fieldToReference * fieldCoordinate).xyz;
  vec3 movingCoordinate = (fieldToMoving * fieldCoordinate).xyz;
#ifdef INCLUDE_DEFORMATION
  movingCoordinate = deformDeformCoord(movingCoordinate);
#endif
  if (restrictToInputs && !(demonsInside(referenceCoordinate) && demonsInside(movingCoordinate)))
    return;

  vec3 referencePixel = demonsPixel(texReference, referenceCoordinate);
  vec3 movingPixel = demonsPixel(texMoving, movingCoordinate);
  float referenceSample = demonsLinear(texReference, referencePixel).r;
  float movingSample = demonsLinear(texMoving, movingPixel).r;
  if (isnan(referenceSample) || isinf(referenceSample) || isnan(movingSample) || isinf(movingSample))
    return;
#ifdef INCLUDE_maskRef
  if (!maskRefIsInside(referenceCoordinate, referenceSample))
    return;
#endif
#ifdef INCLUDE_maskMoving
  if (!maskMovingIsInside(movingCoordinate, movingSample))
    return;
#endif

  float f = referenceSample / referenceShiftScale.y - referenceShiftScale.x;
  float m = movingSample / movingShiftScale.y - movingShiftScale.x;

  vec3 referenceGradient = vec3(0.0);
  if (gradientType != 1)
    referenceGradient = referenceGradientToWorld * demonsLinear(texGradientReference, referencePixel).xyz;
  vec3 movingGradient = vec3(0.0);
  if (gradientType != 0)
  {
    vec3 differences = vec3(0.0);
    for (int axis = 0; axis < 3; ++axis)
    {
#ifndef IMAGE_3D
      if (axis == 2)
        break;
#endif
      vec3 step = vec3(0.0);
      step[axis] = 1.0;
      differences[axis] =
          0.5 * (demonsLinear(texMoving, movingPixel + step).r - demonsLinear(texMoving, movingPixel - step).r);
    }
    movingGradient = movingPixelGradientToWorld * (differences / movingShiftScale.y);
  }
  vec3 g = gradientType == 0 ? referenceGradient : (gradientType == 1 ? movingGradient
                                                                       : 0.5 * (referenceGradient + movingGradient));
  if (any(isnan(g)) || any(isinf(g)))
    return;

  float difference = m - f;
  float bound = parameterAlpha * difference / (2.0 * fieldSpacingMm);
  float denominator = dot(g, g) + bound * bound;
  if (!(denominator > 1e-20) || isinf(denominator))
    return;
  vec3 u = (-parameterStepScaling * difference / denominator) * g;
  if (any(isnan(u)) || any(isinf(u)))
    return;
  demonsUpdate = vec4(u, 0.0);
}
