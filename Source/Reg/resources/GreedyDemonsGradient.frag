// SPDX-License-Identifier: Apache-2.0
// GreedyDemonsGradient.frag: turns the local similarity maps of the greedy demons probes into a force, per voxel of
// the fixed grid. The moving image was probed at its pose ("texC") and with its world -> image translation moved by
// +s and -s along each of its image axes ("texX1"/"texX_1", "texY1"/"texY_1" and, for volumes, "texZ1"/"texZ_1");
// channel 0 of each map is the local similarity (higher is better).
//
// Along each axis the three values S-, S0, S+ give the slope a = (S+ - S-) / 2 and the curvature c = S+ + S- - 2 S0,
// both per probe step. The force component is the damped Newton step a / (max(-c, 0) + |a|): the offset, in probe
// steps, towards the peak of the parabola through the three values where it has one, never more than one step, and
// a full step uphill where the similarity is linear or curves upwards. Voxels without similarity (flat patches,
// outside the images) have a = 0 and get no force; neither does an axis one of whose three values is not finite (a
// patch that read a voxel that is not finite has no similarity: taking it as 0 would push the field away from it).
//
// Output: the force along the moving image's axes x, y (and z for volumes), in probe steps; the update program turns
// it into world millimetres. The probe step itself is not needed here. For 2-D images "texZ1" and "texZ_1" are not
// read. Defines: the generic sampler defines of the image program (SAMPLER, IMAGE_3D for volumes).

uniform SAMPLER texC;
uniform SAMPLER texX1;
uniform SAMPLER texX_1;
uniform SAMPLER texY1;
uniform SAMPLER texY_1;
uniform SAMPLER texZ1;
uniform SAMPLER texZ_1;

layout(location = 0) out vec4 force;

float similarityAt(SAMPLER map)
{
#ifdef IMAGE_3D
  return texture(map, texCoord).r;
#else
  return texture(map, texCoord.xy).r;
#endif
}

bool finiteValues(float minus, float centre, float plus)
{
  vec3 values = vec3(minus, centre, plus);
  return !any(isnan(values)) && !any(isinf(values));
}

float dampedNewtonStep(float minus, float centre, float plus)
{
  if (!finiteValues(minus, centre, plus))
    return 0.0;
  float slope = 0.5 * (plus - minus);
  float curvature = plus + minus - 2.0 * centre;
  float denominator = max(-curvature, 0.0) + abs(slope);
  return denominator > 1e-7 ? slope / denominator : 0.0;
}

void main()
{
  float centre = similarityAt(texC);
  force = vec4(0.0);
  force.x = dampedNewtonStep(similarityAt(texX_1), centre, similarityAt(texX1));
  force.y = dampedNewtonStep(similarityAt(texY_1), centre, similarityAt(texY1));
#ifdef IMAGE_3D
  force.z = dampedNewtonStep(similarityAt(texZ_1), centre, similarityAt(texZ1));
#endif
}
