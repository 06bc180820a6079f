#pragma once

#include "sdk/gl/Program.h"
#include "sdk/gl/ViewState.h"

#include <memory>

namespace Talvoren {
class GlImage;
}

namespace Talvoren::GL {

/// Draws lines, points and textured shapes the way the old fixed-function
/// pipeline did, with "TalvorenGL/FixedFunctionPipeline.vert" and its
/// fragment program: vertex positions at location 0, texture coordinates at
/// 1, colours at 2. Usually taken from InstanceManager<FixedFunctionPipeline>.
class FixedFunctionPipeline
{
public:
	/// Builds the program; throws std::runtime_error when it does not compile.
	FixedFunctionPipeline();

	/// Makes the program current with the view's matrices and viewport and the
	/// defaults (white, no vertex colours, no texture, square points of size
	/// 1, solid lines of width 1).
	/// `shaderSelection` and `orderIndependentTransparency` are accepted for
	/// the views' sake; only the plain shader exists so far.
	void enable(const ViewState& view, int shaderSelection = 0, bool orderIndependentTransparency = false);
	void disable();

	void setModelView(const Eigen::Matrix4d& modelView);
	void setDefaultColor(const Eigen::Vector4d& rgba);
	void setUseVertexColor(bool use);
	void setPointSize(double pixels);
	/// Round points instead of squares.
	void setPointSmooth(bool smooth);
	/// Line width in pixels, within what the context offers (at least 1);
	/// disable() goes back to 1.
	void setLineWidth(double pixels);
	/// Dashed lines: `pixels` drawn, as many left out, from the first vertex
	/// of each segment on; 0 draws solid lines. The core profile has no line
	/// stipple, so the program leaves the gaps out.
	void setLineDash(double pixels);
	/// Multiplies the colour by a 2D texture (null: no texture).
	void setTexture(const GlImage* image);

	Program& program() { return *m_program; }

private:
	std::unique_ptr<Program> m_program;
};

}    // namespace Talvoren::GL
