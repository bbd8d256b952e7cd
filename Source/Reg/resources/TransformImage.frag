// SPDX-License-Identifier: Apache-2.0
// TransformImage.frag: resamples the moving image "tex" onto the fixed image's grid (the render target) through
// the transformer's mapping. Output 0 is the resampled image (all channels): by default linear filtering with the
// clamp-to-border sampler; with BETWEEN_VOXEL_CENTRES defined, at the moving position the GPU measures take for
// the target pixel (fixedPixelToMovingPixel from the pixel's integer index, in double precision where the GPU has
// it) and interpolated exactly as they interpolate the moving image (interpolateMovingPixel4: between voxel
// centres only, never blended with a border colour, 0 and not inside beyond the outer voxel centres), so that a CPU
// measure comparing it sees what its GPU twin sees. The texture coordinate of the fragment, rounded in single
// precision, would put a grid that coincides with the moving one a hair beyond its last voxel centre or not, and
// so take the outer rows in or out unlike the twin.
// Output 1, when a mask image is bound there, is `maskOutputValue` where the pixel
// falls inside the moving image and its mask, 0 elsewhere.
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#include "TarvonixReg/ImageTransformations.glh"

uniform MOVING_SAMPLER_TYPE tex;
uniform float maskOutputValue;

layout(location = 0) out vec4 warped;
layout(location = 1) out vec4 warpedMask;

void main()
{
#if defined(BETWEEN_VOXEL_CENTRES)
  ivec3 movingSize = movingImageSize(tex);
  vec3 position = fixedPixelToMovingPixel(ivec3(ivec2(gl_FragCoord.xy), sliceIndex), targetSize, movingSize);
  vec4 value;
  bool inside = interpolateMovingPixel4(tex, position, value);
  vec3 movingCoord = movingVoxelTexCoord(position, movingSize);
#elif defined(MOVING_3D)
  vec3 movingCoord = fixedTexCoordToMovingTexCoord(texCoord);
  vec4 value = texture(tex, movingCoord);
  bool inside = all(greaterThanEqual(movingCoord, vec3(0.0))) && all(lessThanEqual(movingCoord, vec3(1.0)));
#else
  vec3 movingCoord = fixedTexCoordToMovingTexCoord(texCoord);
  vec4 value = texture(tex, movingCoord.xy);
  bool inside = all(greaterThanEqual(movingCoord.xy, vec2(0.0))) && all(lessThanEqual(movingCoord.xy, vec2(1.0)));
#endif
#ifdef INCLUDE_MASK
  inside = inside && maskIsInside(movingCoord, value.r);
#endif
  warped = value;
  warpedMask = vec4(inside ? maskOutputValue : 0.0);
}
