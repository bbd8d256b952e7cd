// SPDX-License-Identifier: Apache-2.0
// Cache pass of the poly-rigid deformation: run over the grid of its primary cache (the include's arguments set for
// that grid under the prefix "deform"), it writes into two three-channel fields in world millimetres
//   target 0 (primary cache): the displacement at the voxel's world position, as the deformation samples the moving
//                             image (deformDisplacement);
//   target 1 (secondary cache): the reverse direction, where the undeformed point at the voxel's world position goes
//                               (deformReverseDisplacement), for maps computed on the undeformed image.
layout(location = 0) out vec4 displacement;
layout(location = 1) out vec4 reverseDisplacement;

void main()
{
  vec4 h = deformTexToWorld * vec4(texCoord, 1.0);
  vec3 world = h.xyz / h.w;
  displacement = vec4(deformDisplacement(world), 1.0);
  reverseDisplacement = vec4(deformReverseDisplacement(world), 1.0);
}
