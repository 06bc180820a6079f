#version 450 core
// The bands between consecutive frame cuts. Each vertex carries its texture
// coordinate in the earlier and in the later frame, where it lies between
// them (0: the earlier), both frames' angles to the plane and the frames.
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec4 in_uvs;
layout(location = 2) in vec3 in_weights;
layout(location = 3) in ivec2 in_frames;

uniform mat4 u_projectionMatrix;
uniform mat4 u_viewMatrix;
#ifdef LATEST_ON_TOP
uniform int frameCount;
#endif

out vec4 v_uvs;
out vec3 v_weights;
flat out ivec2 v_frames;

void main()
{
	v_uvs = in_uvs;
	v_weights = in_weights;
	v_frames = in_frames;
	gl_Position = u_projectionMatrix * u_viewMatrix * vec4(in_position, 1.0);
#ifdef LATEST_ON_TOP
	// The later the band's frames, the nearer: later bands cover earlier ones
	// under a depth test whatever order they are drawn in.
	gl_Position.z = (1.0 - 2.0 * float(in_frames.y + 1) / float(frameCount + 1)) * gl_Position.w;
#endif
}
