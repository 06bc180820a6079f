#pragma once

#include <Eigen/Core>

#include <memory>

namespace Talvoren {
class GlImage;
}

namespace Talvoren::GL {

class Framebuffer;
class Program;

/// Translucent surfaces drawn in any order give the same picture: weighted
/// blended transparency. Every translucent fragment adds its colour, weighted
/// by its opacity and depth, to an accumulation target and multiplies a
/// revealage target by its transparency; one composite pass then lays the
/// averaged colour over the picture with the total opacity.
///
/// Chosen over per-pixel fragment lists: the memory is fixed (two targets of
/// the viewport's size), any number of layers fits, and since sums and
/// products do not depend on the order of their terms, neither does the
/// picture. Layers of very different colours at nearly the same depth blend
/// to their weighted mean rather than strictly one over the other.
///
/// Programs take part through the include
/// "TalvorenGL/OrderIndependentTransparency.glh": they call
/// `oitWrite(vec4 colour, float depth)` with a colour that is not
/// premultiplied and the fragment's window depth (`gl_FragCoord.z`). Under
/// the define `WITH_OIT` the include declares the two outputs (locations 0
/// and 1) and writes the weighted terms; without it, it declares one output
/// at location 0 and writes the colour as it is, so a program needs no
/// variant of its own for views without transparency.
///
/// Use: `begin` (binds the targets over the given depth image), draw the
/// translucent objects with depth testing but without depth writes and with
/// `setIncludeArguments` on their programs, `end` (restores the caller's
/// framebuffer), then `composite` into the caller's framebuffer. Belongs to
/// the context that made it, like framebuffers.
class OrderIndependentTransparency
{
public:
	OrderIndependentTransparency();
	~OrderIndependentTransparency();
	OrderIndependentTransparency(const OrderIndependentTransparency&) = delete;
	OrderIndependentTransparency& operator=(const OrderIndependentTransparency&) = delete;

	/// Makes the targets `width` × `height` pixels (they are kept between
	/// frames), clears them and binds them as the draw framebuffer with the
	/// depth image attached, so that translucent fragments behind opaque
	/// ones are left out. The targets line up with the caller's framebuffer
	/// pixel for pixel from (0, 0), so they must reach the viewport's far
	/// corner; the viewport stays as it is. `depth` (a GlImage::createDepth
	/// of the same size) may be null: then nothing is hidden. Sets the
	/// blending and depth state the targets need; the caller's state guard
	/// puts it back.
	void begin(int width, int height, const GlImage* depth);
	/// Binds the framebuffer that was bound at `begin` again.
	void end();
	/// Lays the accumulated layers over the currently bound framebuffer.
	void composite();

	/// Sets the include's uniforms on a program that was built with it, and
	/// the blending the targets need, which the object drawing may have
	/// changed for its own sake: call it after setting the object's state.
	void setIncludeArguments(Program& program) const;

	/// How strongly nearer layers outweigh farther ones (1 by default);
	/// 0 gives every layer the weight of its opacity alone.
	double depthWeighting() const { return m_depthWeighting; }
	void setDepthWeighting(double weighting) { m_depthWeighting = weighting < 0.0 ? 0.0 : weighting; }

	/// The two targets (null before the first `begin`): RGBA32F accumulation
	/// (weighted premultiplied colour sum, weighted opacity sum) and R32F
	/// revealage, the product of the layers' transparencies kept as the sum
	/// of their negative logarithms (both targets blend by adding).
	const GlImage* accumulation() const { return m_accumulation.get(); }
	const GlImage* revealage() const { return m_revealage.get(); }

private:
	static void applyBlending();

	std::unique_ptr<GlImage> m_accumulation;
	std::unique_ptr<GlImage> m_revealage;
	std::unique_ptr<Framebuffer> m_framebuffer;
	std::unique_ptr<Program> m_composite;
	double m_depthWeighting = 1.0;
	int m_previousDraw = 0;
	int m_previousRead = 0;
};

}    // namespace Talvoren::GL
