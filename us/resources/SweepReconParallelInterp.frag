#version 450 core
// Combines the nearest frame in front of the plane (img1, img2) with the
// nearest behind it (img3, img4): by distance when both are there and close
// enough together, else the one within half the gap limit. Under BLEND_OVER
// the alpha is how close the frames lie to the plane's orientation, so that
// the result fades into the orthogonal bands below it at 60 degrees.
in vec4 v_texCoord;

uniform sampler2D img1;
uniform sampler2D img2;
uniform sampler2D img3;
uniform sampler2D img4;
uniform bool nearestNeighbor;
uniform float maxDistance;

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec4 fragDistance;

void main()
{
	vec2 uv = v_texCoord.xy;
	vec4 frontInfo = texture(img2, uv);
	vec4 backInfo = texture(img4, uv);
	bool hasFront = frontInfo.a > 0.0;
	bool hasBack = backInfo.a > 0.0;
	float w;    // share of the back frame
	if (hasFront && hasBack && frontInfo.x + backInfo.x <= maxDistance)
		w = frontInfo.x + backInfo.x > 0.0 ? frontInfo.x / (frontInfo.x + backInfo.x) : 0.0;
	else if (hasFront && frontInfo.x <= 0.5 * maxDistance && (!hasBack || frontInfo.x <= backInfo.x))
		w = 0.0;
	else if (hasBack && backInfo.x <= 0.5 * maxDistance)
		w = 1.0;
	else
		discard;
	if (nearestNeighbor)
		w = w < 0.5 ? 0.0 : 1.0;
	vec4 colour = mix(texture(img1, uv), texture(img3, uv), w);
	vec4 info = mix(frontInfo, backInfo, w);
#ifdef BLEND_OVER
	colour.a = info.y;
#else
	colour.a = 1.0;
#endif
	fragColor = colour;
	fragDistance = vec4(vec3(info.z), colour.a);
}
