// SPDX-License-Identifier: Apache-2.0
// TransformImage.frag: resamples the moving image "tex" onto the fixed image's grid (the render target) through
// the transformer's mapping. Output 0 is the resampled image (all channels), interpolated exactly as the GPU
// measures interpolate the moving image (interpolateMovingPixel4: between voxel centres only, in single precision,
// never blended with a border colour), so that a CPU measure comparing this image sees the values its GPU twin
// sees; 0 where the pixel falls outside the moving image. Output 1, when a mask image is bound there, is
// `maskOutputValue` where the pixel falls inside the moving image and its mask, 0 elsewhere.
#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable

#include "TarvonixReg/ImageTransformations.glh"

uniform MOVING_SAMPLER_TYPE tex;
uniform float maskOutputValue;

layout(location = 0) out vec4 warped;
layout(location = 1) out vec4 warpedMask;

void main()
{
  vec3 movingCoord = fixedTexCoordToMovingTexCoord(texCoord);
  ivec3 movingSize = movingImageSize(tex);
  vec4 value;
  bool inside = interpolateMovingPixel4(tex, movingCoord * vec3(movingSize) - 0.5, value);
#ifdef INCLUDE_MASK
  inside = inside && maskIsInside(movingCoord, value.r);
#endif
  warped = value;
  warpedMask = vec4(inside ? maskOutputValue : 0.0);
}
