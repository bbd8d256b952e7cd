// SPDX-License-Identifier: Apache-2.0
// Weighted similarity of two multi-channel feature images, with its gradient with respect to the transformation
// parameters, for a batch of parameter vectors in one launch.
//
// Defines given by the host:
//   SSD             squared distance (minimised); without it the dot product (maximised)
//   QUANTIZED       the feature images hold signed 8-bit values; the host rescales the sums
//   BLOCK_SIZE      work-group size, a power of two
//   CH              channels per voxel of both feature images
//   OUT_CH          1 + number of parameters: cost, then one derivative per parameter
//   DEF_GRAD_INDEX  first output channel of the deformation's parameters
//   NUM_MAT         matrices per parameter vector: W, F and one derivative matrix per pose parameter
//
// Layout: one work group handles one share of the voxel list for one parameter vector; the groups of vector b
// are b * groups .. b * groups + groups - 1, and group g writes its partial sums to output[(b * groups + g) *
// OUT_CH + k]. The host adds the groups up.
//
// Fixed features are interpolated trilinearly at the mapped voxel position, with the analytic spatial gradient of
// the interpolant. Outside the fixed image:
//   - squared distance samples at the position clamped to the image (edge values continue outwards, and the
//     gradient along a clamped axis is zero): leaving the overlap compares against edge features, never against
//     a free zero;
//   - dot product treats voxels outside as zero features: positions outside add nothing, so moving out of the
//     overlap only drops terms, with a continuous fade over the last half voxel.
//
// Deformation hooks: $DEFORMATION_CODE may change `deformedPos` (world position after the pose) using
// `batchIndex` and its own arguments ($DEFORMATION_ARGUMENTS, kernel arguments from index 10);
// $DEFORMATION_GRADIENT_CODE adds its parameters' derivatives to `acc[DEF_GRAD_INDEX + l]` from `dTermdWorld`,
// the derivative of this voxel's weighted term with respect to `deformedPos`.

#ifdef QUANTIZED
typedef char feature_t;
#else
typedef float feature_t;
#endif

#define NUM_POSE (NUM_MAT - 2)

$DEFORMATION_FUNCTIONS

// Rows 0..2 of a 4x4 matrix stored as 12 floats, applied to a point (translation included).
float3 applyMatrix(__global const float* m, float3 p)
{
  float4 const h = (float4)(p, 1.0f);
  return (float3)(dot(vload4(0, m), h), dot(vload4(1, m), h), dot(vload4(2, m), h));
}

// The transpose of the linear part of a matrix applied to a vector.
float3 applyLinearTransposed(__global const float* m, float3 v)
{
  return (float3)(m[0] * v.x + m[4] * v.y + m[8] * v.z, m[1] * v.x + m[5] * v.y + m[9] * v.z,
                  m[2] * v.x + m[6] * v.y + m[10] * v.z);
}

// Interpolation cell along one axis: lower and upper index, fraction, whether each index lies inside, and whether
// the position moves the sample along this axis (false where clamping holds it at the edge).
typedef struct
{
  int i0, i1;
  float t;
  bool in0, in1;
  float moves;
} AxisCell;

AxisCell axisCell(float q, int size)
{
  AxisCell c;
#ifdef SSD
  float const clamped = clamp(q, 0.0f, (float)(size - 1));
  c.moves = (q == clamped) ? 1.0f : 0.0f;
  c.i0 = min((int)floor(clamped), max(size - 2, 0));
  c.i1 = min(c.i0 + 1, size - 1);
  c.t = clamped - (float)c.i0;
  c.in0 = true;
  c.in1 = true;
#else
  float const lower = floor(q);
  c.moves = 1.0f;
  c.i0 = (int)lower;
  c.i1 = c.i0 + 1;
  c.t = q - lower;
  c.in0 = c.i0 >= 0 && c.i0 < size;
  c.in1 = c.i1 >= 0 && c.i1 < size;
#endif
  return c;
}

__kernel void featureMapsRegistration(__global const feature_t* moving, __global const feature_t* fixed,
                                      __global const float* matrices, __global float* output,
                                      __global const uint* voxels, int3 movingSize, int3 fixedSize, int voxelCount,
                                      int batchSize, int groups $DEFORMATION_ARGUMENTS)
{
  int const lid = get_local_id(0);
  int const group = get_group_id(0);
  int const batchIndex = group / groups;
  int const share = group % groups;
  if (batchIndex >= batchSize)
    return;

  __global const float* W = matrices + batchIndex * NUM_MAT * 12;
  __global const float* F = W + 12;

  float acc[OUT_CH];
  for (int k = 0; k < OUT_CH; ++k)
    acc[k] = 0.0f;

  for (int i = share * BLOCK_SIZE + lid; i < voxelCount; i += groups * BLOCK_SIZE)
  {
    uint4 const entry = vload4(i, voxels);
    float const weight = as_float(entry.w);
    float3 const p = (float3)((float)entry.x, (float)entry.y, (float)entry.z);
    float3 const worldPos = applyMatrix(W, p);
    float3 deformedPos = worldPos;
    $DEFORMATION_CODE
    float3 const q = applyMatrix(F, deformedPos);

    AxisCell const cx = axisCell(q.x, fixedSize.x);
    AxisCell const cy = axisCell(q.y, fixedSize.y);
    AxisCell const cz = axisCell(q.z, fixedSize.z);
    int const xs[2] = {cx.i0, cx.i1};
    int const ys[2] = {cy.i0, cy.i1};
    int const zs[2] = {cz.i0, cz.i1};
    bool const xin[2] = {cx.in0, cx.in1};
    bool const yin[2] = {cy.in0, cy.in1};
    bool const zin[2] = {cz.in0, cz.in1};
    float const wx[2] = {1.0f - cx.t, cx.t};
    float const wy[2] = {1.0f - cy.t, cy.t};
    float const wz[2] = {1.0f - cz.t, cz.t};

    // Element offsets and weights of the eight corners (weight and derivative weights 0 for corners outside).
    int offset[8];
    float cw[8], dwx[8], dwy[8], dwz[8];
    for (int n = 0; n < 8; ++n)
    {
      int const a = n & 1, b = (n >> 1) & 1, c = (n >> 2) & 1;
      bool const inside = xin[a] && yin[b] && zin[c];
      offset[n] = inside ? ((zs[c] * fixedSize.y + ys[b]) * fixedSize.x + xs[a]) * CH : 0;
      float const on = inside ? 1.0f : 0.0f;
      cw[n] = on * wx[a] * wy[b] * wz[c];
      dwx[n] = on * (a ? 1.0f : -1.0f) * wy[b] * wz[c];
      dwy[n] = on * wx[a] * (b ? 1.0f : -1.0f) * wz[c];
      dwz[n] = on * wx[a] * wy[b] * (c ? 1.0f : -1.0f);
    }

    int const movingOffset = (((int)entry.z * movingSize.y + (int)entry.y) * movingSize.x + (int)entry.x) * CH;
    float term = 0.0f;
    float3 dTermdQ = (float3)(0.0f);
    for (int ch = 0; ch < CH; ++ch)
    {
      float value = 0.0f;
      float3 gradient = (float3)(0.0f);
      for (int n = 0; n < 8; ++n)
      {
        float const f = (float)fixed[offset[n] + ch];
        value += cw[n] * f;
        gradient += (float3)(dwx[n], dwy[n], dwz[n]) * f;
      }
      float const m = (float)moving[movingOffset + ch];
#ifdef SSD
      float const difference = m - value;
      term += difference * difference;
      dTermdQ -= 2.0f * difference * gradient;
#else
      term += m * value;
      dTermdQ += m * gradient;
#endif
    }
    dTermdQ *= weight * (float3)(cx.moves, cy.moves, cz.moves);
    acc[0] += weight * term;
    for (int k = 0; k < NUM_POSE; ++k)
      acc[1 + k] += dot(dTermdQ, applyMatrix(W + (2 + k) * 12, p));
    float3 const dTermdWorld = applyLinearTransposed(F, dTermdQ);
    $DEFORMATION_GRADIENT_CODE
  }

  // One channel at a time through local memory: a tree sum over the group.
  __local float sums[BLOCK_SIZE];
  for (int k = 0; k < OUT_CH; ++k)
  {
    sums[lid] = acc[k];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int stride = BLOCK_SIZE / 2; stride > 0; stride /= 2)
    {
      if (lid < stride)
        sums[lid] += sums[lid + stride];
      barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (lid == 0)
      output[(batchIndex * groups + share) * OUT_CH + k] = sums[0];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
}
