#pragma once

#include "sdk/gl/Cuboid.h"
#include "sdk/gl/Program.h"

#include <vector>

namespace Talvoren {
class GlImage;
}

namespace Talvoren::GL {

/// A fragment program run once per pixel of a GPU image: the image pass.
///
/// The fragment program receives `in vec3 texCoord`, the coordinate of the
/// pixel being written (see the texture-coordinate modes), and writes its
/// result to output location 0. 3D images and arrays are written slice by
/// slice.
class ImageProgram : public Program
{
public:
	enum TexCoordMode : int
	{
		Normalized = 0,    ///< pixel i of n at (i + 0.5) / n, per axis, over the whole image
		Pixels = 1,        ///< pixel i at i (the platform's pixel coordinates)
	};

	/// `blend`: the pass blends its output over the target (source alpha, one
	/// minus source alpha) instead of replacing it.
	explicit ImageProgram(const std::string& fragmentName, const std::string& defines = {}, bool blend = false,
	                      int texCoordMode = Normalized, int compilation = CompileOnEnable);

	bool blends() const { return m_blend; }
	int texCoordMode() const { return m_texCoordMode; }

	/// Writes the region (the whole image when empty, clipped to the image) of
	/// the target's first level. Leaves the program enabled. Throws
	/// std::runtime_error when the program cannot be built or the target cannot
	/// be rendered to.
	void compute(GlImage& target, const Cuboid& region = {});
	/// Writes output location i into `targets[i]`, all 2D images of one size,
	/// over the whole of them in one pass. Throws as the single-target form.
	void compute(const std::vector<GlImage*>& targets);

private:
	bool m_blend;
	int m_texCoordMode;
};

}    // namespace Talvoren::GL
