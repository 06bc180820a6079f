#version 450 core
// One frame lying nearly in the plane: its corners in world coordinates and
// its texture coordinates with the frame's weight (how close it lies to the
// plane's orientation) as third component.
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_texCoord;

uniform mat4 u_projectionMatrix;
uniform mat4 u_viewMatrix;

out vec3 v_texCoord;
out vec3 v_world;

void main()
{
	v_texCoord = in_texCoord;
	v_world = in_position;
	gl_Position = u_projectionMatrix * u_viewMatrix * vec4(in_position, 1.0);
}
