// SPDX-License-Identifier: Apache-2.0
// DeformationGrid.geom: widens each grid segment to a quad u_lineWidth pixels wide in window space (core contexts
// may not draw lines wider than one pixel). u_windowSize is the viewport size in pixels. A segment of zero length
// on screen is dropped.
#version 330 core

layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

in float displacementLength[];
out float fragmentDisplacement;

uniform float u_lineWidth;
uniform vec2 u_windowSize;

void main()
{
  vec4 a = gl_in[0].gl_Position;
  vec4 b = gl_in[1].gl_Position;
  vec2 pixels = (b.xy / b.w - a.xy / a.w) * 0.5 * u_windowSize;
  if (length(pixels) < 1e-6)
    return;
  // Half the width on either side, in normalised device units.
  vec2 side = normalize(vec2(-pixels.y, pixels.x)) * u_lineWidth / u_windowSize;
  fragmentDisplacement = displacementLength[0];
  gl_Position = a + vec4(side * a.w, 0.0, 0.0);
  EmitVertex();
  gl_Position = a - vec4(side * a.w, 0.0, 0.0);
  EmitVertex();
  fragmentDisplacement = displacementLength[1];
  gl_Position = b + vec4(side * b.w, 0.0, 0.0);
  EmitVertex();
  gl_Position = b - vec4(side * b.w, 0.0, 0.0);
  EmitVertex();
  EndPrimitive();
}
