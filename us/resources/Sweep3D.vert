#version 450 core
// The unit square of the platform's full-screen square, scaled to the frame's
// size in millimetres and placed at the frame's pose.
layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_texCoord;

uniform mat4 u_viewMatrix;
uniform mat4 u_projectionMatrix;
uniform mat4 u_modelMatrix;
uniform vec4 u_scaling;

out vec2 v_texCoord;

void main()
{
	v_texCoord = in_texCoord;
	gl_Position = u_projectionMatrix * u_viewMatrix * u_modelMatrix * (vec4(in_position, 0.0, 1.0) * u_scaling);
}
