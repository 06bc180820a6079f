#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Talvoren {
class GlImage;
}

namespace Talvoren::GL {

class ImageProgram;

/// One pixel-wise pass of an image filter: a fragment program that reads
/// `u_input` (a 2D or 3D texture, fetched by whole pixels through
/// `fetchInput(ivec3)`, clamped to the image) and writes every pixel of a
/// target of the same size. The program text is registered under its name
/// once and built for 2D and for 3D inputs as they come.
///
/// The text sees `in vec3 texCoord` (the pixel), `uniform ivec3 u_size` and
/// `layout(location = 0) out vec4 result`; it must not redeclare them.
class FilterPass
{
public:
	FilterPass(std::string name, std::string body);
	~FilterPass();

	FilterPass(const FilterPass&) = delete;
	FilterPass& operator=(const FilterPass&) = delete;

	/// Runs the pass from `input` into `target` after `setArguments` has set
	/// the pass's own uniforms. When target and input are the same image the
	/// result is written to a new texture that then replaces the input's.
	/// Throws std::runtime_error when the sizes differ or the program cannot run.
	void run(GlImage& input, GlImage& target, const std::function<void(ImageProgram&)>& setArguments = {});

private:
	ImageProgram& programFor(bool volume);

	std::string m_name;
	std::unique_ptr<ImageProgram> m_planar;
	std::unique_ptr<ImageProgram> m_volume;
};

}    // namespace Talvoren::GL
