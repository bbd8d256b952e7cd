// SPDX-License-Identifier: Apache-2.0
// DescriptorsRegistrationWeight.frag: the "Image Variance" weight of a descriptor registration: per output voxel the
// standard deviation of the intensities of "ultrasound" in the cube of (2 radius + 1)^3 samples, "kernelStep" apart,
// around the same texture position. The output may be coarser than "ultrasound" (the descriptor grid over the same
// region).
//
// Defines: MASK: only samples whose voxel of "mask" is non-zero count, and an output voxel whose own position lies
// outside the mask gets 0.
// Uniforms:
//   ultrasound   the preprocessed volume (linear filtering, clamped to the edge);
//   mask         the mask on the same grid as "ultrasound" (read per voxel), under MASK only;
//   radius       half size of the cube in samples;
//   kernelStep   one voxel of "ultrasound" in texture coordinates.
// Sums are taken about the centre sample to keep the difference of squares well conditioned in float.
#version 330 core

uniform sampler3D ultrasound;
#ifdef MASK
uniform sampler3D mask;
#endif
uniform int radius;
uniform vec3 kernelStep;

layout(location = 0) out vec4 result;

#ifdef MASK
bool inside(vec3 p)
{
  ivec3 size = textureSize(mask, 0);
  ivec3 voxel = ivec3(floor(p * vec3(size)));
  if (any(lessThan(voxel, ivec3(0))) || any(greaterThanEqual(voxel, size)))
    return false;
  return texelFetch(mask, voxel, 0).r > 0.0;
}
#endif

void main()
{
#ifdef MASK
  if (!inside(texCoord))
  {
    result = vec4(0.0);
    return;
  }
#endif
  float centre = texture(ultrasound, texCoord).r;
  float count = 0.0;
  float sum = 0.0;
  float sumOfSquares = 0.0;
  for (int z = -radius; z <= radius; ++z)
  {
    for (int y = -radius; y <= radius; ++y)
    {
      for (int x = -radius; x <= radius; ++x)
      {
        vec3 p = texCoord + vec3(x, y, z) * kernelStep;
#ifdef MASK
        if (!inside(p))
          continue;
#endif
        float v = texture(ultrasound, p).r - centre;
        sum += v;
        sumOfSquares += v * v;
        count += 1.0;
      }
    }
  }
  float mean = count > 0.0 ? sum / count : 0.0;
  float variance = count > 0.0 ? max(sumOfSquares / count - mean * mean, 0.0) : 0.0;
  result = vec4(sqrt(variance));
}
