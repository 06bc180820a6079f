#version 450 core
// Samples a volume at the world position of every pixel of a frame (and of
// the parallel slices around it). `targetToVolume` takes the target's pixel
// coordinates to the volume's normalised texture coordinates; the sampler
// decides between nearest and linear sampling.
in vec3 texCoord;

uniform sampler3D volume;
uniform mat4 targetToVolume;
uniform float background;

layout(location = 0) out vec4 result;

void main()
{
	vec3 position = (targetToVolume * vec4(texCoord, 1.0)).xyz;
	if (any(lessThan(position, vec3(0.0))) || any(greaterThan(position, vec3(1.0))))
	{
		result = vec4(background);
		return;
	}
	result = texture(volume, position);
}
