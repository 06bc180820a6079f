#pragma once

#include <array>

namespace Talvoren::GL {

/// Saves parts of the OpenGL state and puts them back when it ends, so that a
/// pass can change what it needs without disturbing its caller.
class StateGuard
{
public:
	enum Flag : unsigned
	{
		Framebuffer = 1,      ///< draw and read framebuffer bindings
		Viewport = 2,         ///< viewport
		Blending = 4,         ///< blending on/off, its functions and equations
		DepthTest = 8,        ///< depth test on/off, function, depth writes
		Program = 16,         ///< the current program
		Textures = 32,        ///< the active unit and 2D/3D/array bindings of units 0..15
		Scissor = 64,         ///< scissor test on/off and box
		ColourState = 128,    ///< clear colour and colour write mask
		Culling = 256,        ///< face culling on/off and face, polygon offset
		All = 511,
	};

	explicit StateGuard(unsigned flags = All);
	~StateGuard();
	StateGuard(const StateGuard&) = delete;
	StateGuard& operator=(const StateGuard&) = delete;

	unsigned flags() const { return m_flags; }

private:
	static constexpr int kTextureUnits = 16;

	unsigned m_flags;
	int m_drawFramebuffer = 0;
	int m_readFramebuffer = 0;
	std::array<int, 4> m_viewport{};
	bool m_blend = false;
	int m_blendSrcRgb = 0, m_blendDstRgb = 0, m_blendSrcAlpha = 0, m_blendDstAlpha = 0;
	int m_blendEquationRgb = 0, m_blendEquationAlpha = 0;
	bool m_depthTest = false;
	int m_depthFunc = 0;
	bool m_depthMask = true;
	int m_program = 0;
	int m_activeTexture = 0;
	std::array<std::array<int, 3>, kTextureUnits> m_textures{};
	bool m_scissor = false;
	std::array<int, 4> m_scissorBox{};
	std::array<float, 4> m_clearColour{};
	std::array<unsigned char, 4> m_colourMask{};
	bool m_cullFace = false;
	int m_cullFaceMode = 0;
	bool m_polygonOffset = false;
	float m_polygonOffsetFactor = 0.f, m_polygonOffsetUnits = 0.f;
};

}    // namespace Talvoren::GL
