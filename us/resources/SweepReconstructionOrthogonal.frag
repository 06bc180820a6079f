#version 450 core
// Samples both frames at the point of the band and mixes them by the
// fragment's position between the two cuts.
in vec2 v_weights;

uniform sampler2D img1;
uniform sampler2D img2;
uniform vec2 uvA1;
uniform vec2 uvB1;
uniform vec2 uvA2;
uniform vec2 uvB2;
uniform bool nearestNeighbor;

layout(location = 0) out vec4 fragColor;

void main()
{
	vec2 uv1 = mix(uvA1, uvB1, v_weights.y);
	vec2 uv2 = mix(uvA2, uvB2, v_weights.y);
	if (nearestNeighbor)
	{
		// Never mix two frames: the nearer one decides alone.
		fragColor = v_weights.x < 0.5 ? texture(img1, uv1) : texture(img2, uv2);
		return;
	}
	fragColor = mix(texture(img1, uv1), texture(img2, uv2), v_weights.x);
}
