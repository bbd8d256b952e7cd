// SPDX-License-Identifier: Apache-2.0
// DescriptorsRegistrationFeatureImportanceWeight.cl: how much a descriptor image changes around each voxel, as the
// weight of that voxel in a descriptor registration. A voxel whose descriptors stay the same in every direction
// (flat background, the inside of a uniform region) cannot steer a registration; one whose descriptors change
// (an edge, a corner) can.
//
// Defines: CH, the number of descriptor channels.
// Buffers are interleaved like CPU images: channel fastest, then x, y, z.
//
// importance(v) = (1 / N if normalise, else 1) * sum over the N directions d of |F(v + r d) - F(v)|, with F the
// CH-channel descriptor (trilinear between voxels, clamped to the edge), r the sampling distance in voxels and
// |.| the Euclidean norm over the channels. Voxels outside the mask (when one is given) get 0.

float sampleChannel(__global const float* features, int3 size, float3 p, int c)
{
  float3 f = floor(p);
  float3 t = p - f;
  int3 base = convert_int3(f);
  float value = 0.0f;
  for (int k = 0; k < 2; ++k)
  {
    for (int j = 0; j < 2; ++j)
    {
      for (int i = 0; i < 2; ++i)
      {
        int3 q = clamp(base + (int3)(i, j, k), (int3)(0), size - 1);
        float w = (i ? t.x : 1.0f - t.x) * (j ? t.y : 1.0f - t.y) * (k ? t.z : 1.0f - t.z);
        value += w * features[((q.z * size.y + q.y) * size.x + q.x) * CH + c];
      }
    }
  }
  return value;
}

__kernel void featureImportance(__global float* importance, __global const float* features,
                                __global const uchar* mask, __global const float4* directions,
                                __global const float* samplingDistance, int3 size, int directionCount, int normalise)
{
  int index = get_global_id(0);
  if (index >= size.x * size.y * size.z)
    return;
  if (mask && mask[index] == 0)
  {
    importance[index] = 0.0f;
    return;
  }
  int3 v = (int3)(index % size.x, (index / size.x) % size.y, index / (size.x * size.y));
  float3 centre = convert_float3(v);
  float r = samplingDistance[0];
  float sum = 0.0f;
  for (int d = 0; d < directionCount; ++d)
  {
    float3 p = centre + r * directions[d].xyz;
    float change = 0.0f;
    for (int c = 0; c < CH; ++c)
    {
      float difference = sampleChannel(features, size, p, c) - features[index * CH + c];
      change += difference * difference;
    }
    sum += sqrt(change);
  }
  importance[index] = normalise ? sum / (float)directionCount : sum;
}
