// SPDX-License-Identifier: Apache-2.0
// GreedyDemonsReg.frag: the greedy demons update, run over every voxel of the displacement field's grid. It writes the
// update u in world millimetres that, added to (or composed with) the current field, moves the moving image towards
// higher local similarity:
//
//   u = 0.5 * weighting * probeStepMm * probeAxesToWorld * F
//
// F the force of "GreedyDemonsGradient.frag" ("texGradient", on the fixed grid, in probe steps along the moving
// image's axes), read by linear interpolation at the voxel's fixed position. A probe moved the moving image's world ->
// image translation by one step along an image axis, which samples the moving image as a displacement of that step
// along the axis's world direction: "probeAxesToWorld" is the inverse of the linear part of the moving world -> image
// matrix of the probes.
//
// The half step: F is each voxel's own damped Newton step, found as if its whole patch moved with it. Neighbours whose
// patches overlap move together (the field is smoothed after every update), so whole steps overshoot and the field
// oscillates about the optimum; half steps settle into it (on a brain pair, NCC 0.996 instead of 0.989).
//
// Voxels whose fixed position is outside the fixed image, outside the fixed mask ("maskRef") or whose deformed
// position is outside the moving mask ("maskMoving") get u = 0, and so do voxels whose fixed sample read a voxel that
// is not finite: such a sample lies outside the image (mix() multiplies every voxel it reads, zero weights included,
// so the sample is NaN or infinite exactly then). Defines: the generic sampler defines of the image
// program (SAMPLER, IMAGE_3D for volumes).

uniform mat4 fieldToReference;
uniform mat4 fieldToMoving;
uniform mat4 textureToWorld;
uniform SAMPLER texGradient;
uniform SAMPLER texReference;
uniform SAMPLER texMoving;
uniform float weighting;
uniform float probeStepMm;
uniform mat3 probeAxesToWorld;

layout(location = 0) out vec4 greedyUpdate;

#ifdef IMAGE_3D
ivec3 greedySize(SAMPLER s)
{
  return textureSize(s, 0);
}
vec4 greedyFetch(SAMPLER s, ivec3 p)
{
  return texelFetch(s, p, 0);
}
#else
ivec3 greedySize(SAMPLER s)
{
  return ivec3(textureSize(s, 0), 1);
}
vec4 greedyFetch(SAMPLER s, ivec3 p)
{
  return texelFetch(s, p.xy, 0);
}
#endif

// Linear interpolation at texture coordinate t, clamped to the border voxels (hardware weights are too coarse).
vec4 greedyLinear(SAMPLER s, vec3 t)
{
  ivec3 last = greedySize(s) - ivec3(1);
  vec3 q = clamp(t * vec3(greedySize(s)) - vec3(0.5), vec3(0.0), vec3(last));
  ivec3 lo = ivec3(floor(q));
  ivec3 hi = min(lo + ivec3(1), last);
  vec3 f = q - vec3(lo);
  vec4 c00 = mix(greedyFetch(s, ivec3(lo.x, lo.y, lo.z)), greedyFetch(s, ivec3(hi.x, lo.y, lo.z)), f.x);
  vec4 c10 = mix(greedyFetch(s, ivec3(lo.x, hi.y, lo.z)), greedyFetch(s, ivec3(hi.x, hi.y, lo.z)), f.x);
  vec4 c01 = mix(greedyFetch(s, ivec3(lo.x, lo.y, hi.z)), greedyFetch(s, ivec3(hi.x, lo.y, hi.z)), f.x);
  vec4 c11 = mix(greedyFetch(s, ivec3(lo.x, hi.y, hi.z)), greedyFetch(s, ivec3(hi.x, hi.y, hi.z)), f.x);
  return mix(mix(c00, c10, f.y), mix(c01, c11, f.y), f.z);
}

bool greedyInside(vec3 t)
{
#ifdef IMAGE_3D
  return all(greaterThanEqual(t, vec3(0.0))) && all(lessThanEqual(t, vec3(1.0)));
#else
  return all(greaterThanEqual(t.xy, vec2(0.0))) && all(lessThanEqual(t.xy, vec2(1.0)));
#endif
}

void main()
{
  greedyUpdate = vec4(0.0);
  vec4 fieldCoordinate = vec4(texCoord, 1.0);
  vec3 referenceCoordinate = (fieldToReference * fieldCoordinate).xyz;
  vec3 movingCoordinate = (fieldToMoving * fieldCoordinate).xyz;
#ifdef INCLUDE_DEFORMATION
  movingCoordinate = deformDeformCoord(movingCoordinate);
#endif
  if (!greedyInside(referenceCoordinate))
    return;
  float referenceSample = greedyLinear(texReference, referenceCoordinate).r;
  if (isnan(referenceSample) || isinf(referenceSample))
    return;
#ifdef INCLUDE_maskRef
  if (!maskRefIsInside(referenceCoordinate, referenceSample))
    return;
#endif
#ifdef INCLUDE_maskMoving
  if (!maskMovingIsInside(movingCoordinate, greedyLinear(texMoving, movingCoordinate).r))
    return;
#endif
  vec3 force = greedyLinear(texGradient, referenceCoordinate).xyz;
#ifndef IMAGE_3D
  force.z = 0.0;
#endif
  vec3 u = (0.5 * weighting * probeStepMm) * (probeAxesToWorld * force);
  if (any(isnan(u)) || any(isinf(u)))
    return;
  greedyUpdate = vec4(u, 0.0);
}
