#version 450 core
// One band between two consecutive frame cuts. Each vertex carries where it
// lies between the earlier and the later frame (x) and along the cut (y).
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec2 in_weights;

uniform mat4 u_projectionMatrix;
uniform mat4 u_viewMatrix;

out vec2 v_weights;

void main()
{
	v_weights = in_weights;
	gl_Position = u_projectionMatrix * u_viewMatrix * vec4(in_position, 1.0);
}
