// SPDX-License-Identifier: Apache-2.0
// DeformationGrid.vert: moves each lattice vertex of the deformed-grid display by the displacement field.
//
// Input: attribute 0, an undeformed lattice vertex in world millimetres (lying in the slice plane).
// The field u_displacement holds world displacements in millimetres (2 channels for 2-D fields, whose z is 0) and
// is sampled at the vertex through u_worldToTexture (world → field texture coordinates), linearly filtered and
// clamped to its border voxels. The part of the displacement along the slice normal is dropped, so the vertex
// stays in the plane the view shows. Defines: the generic sampler defines (SAMPLER, TEXCOORD, IMAGE_2D/IMAGE_3D).
// Output: the clip-space position and the size of the in-plane displacement.
#version 330 core

layout(location = 0) in vec3 position;

uniform mat4 u_projectionMatrix;
uniform mat4 u_viewMatrix;
uniform mat4 u_worldToTexture;
uniform SAMPLER u_displacement;
uniform vec3 u_sliceNormal;

out float displacementLength;

void main()
{
  vec3 coord = (u_worldToTexture * vec4(position, 1.0)).xyz;
  vec3 d = texture(u_displacement, TEXCOORD(coord)).xyz;
#ifdef IMAGE_2D
  d.z = 0.0;
#endif
  float normalLength = length(u_sliceNormal);
  if (normalLength > 0.0)
  {
    vec3 n = u_sliceNormal / normalLength;
    d -= n * dot(d, n);
  }
  displacementLength = length(d);
  gl_Position = u_projectionMatrix * u_viewMatrix * vec4(position + d, 1.0);
}
