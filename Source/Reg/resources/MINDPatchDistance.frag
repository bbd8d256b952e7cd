// SPDX-License-Identifier: Apache-2.0
// MINDPatchDistance.frag: one channel of the MIND self-similarity descriptor before its normalisation: the patch
// distance between two neighbours of every output voxel, sampled in a (smoothed) full-resolution volume while the
// output may be a coarser grid over the same region.
//
// Uniforms:
//   volume       the image (linear filtering, clamped to the edge);
//   radius       half size of the cubic patch, in voxels of "volume";
//   kernelStep   one voxel of "volume" in texture coordinates, (1 / width, 1 / height, 1 / depth);
//   shiftA, shiftB  the two neighbours as positions in a 3 x 3 x 3 neighbourhood whose coordinates run 0, 1, 2
//                (centre 1), scaled by the neighbour distance s in voxels and by "kernelStep": a face neighbour
//                keeps the centre's coordinate s on two axes, so the middle of the three scaled coordinates of
//                "shiftA" is s, and the centre itself is s * kernelStep.
// Output: D = mean over the (2 radius + 1)^3 patch offsets p of (I(x + a + p) - I(x + b + p))^2, with a and b the
// neighbour offsets relative to the output voxel's position x.
#version 330 core

uniform sampler3D volume;
uniform int radius;
uniform vec3 kernelStep;
uniform vec3 shiftA;
uniform vec3 shiftB;

layout(location = 0) out vec4 result;

float middleOf(vec3 v)
{
  return max(min(v.x, v.y), min(max(v.x, v.y), v.z));
}

void main()
{
  float s = middleOf(shiftA / kernelStep);
  vec3 centre = texCoord - s * kernelStep;
  vec3 a = centre + shiftA;
  vec3 b = centre + shiftB;
  float sum = 0.0;
  for (int z = -radius; z <= radius; ++z)
  {
    for (int y = -radius; y <= radius; ++y)
    {
      for (int x = -radius; x <= radius; ++x)
      {
        vec3 p = vec3(x, y, z) * kernelStep;
        float d = texture(volume, a + p).r - texture(volume, b + p).r;
        sum += d * d;
      }
    }
  }
  float n = float(2 * radius + 1);
  result = vec4(sum / (n * n * n));
}
