#pragma once

#include <cstdint>
#include <memory>

namespace Talvoren {

class GlImage;

namespace GL {
class FilterPass;
}

/// Fills a GPU image with noise uniform in [0, 1), every channel of every
/// pixel from a hash of its index and the seed: the same seed and size give
/// the same values on every machine, and the input's values are not read.
class GlNoiseFilter
{
public:
	GlNoiseFilter();
	~GlNoiseFilter();

	GlNoiseFilter(const GlNoiseFilter&) = delete;
	GlNoiseFilter& operator=(const GlNoiseFilter&) = delete;

	void setSeed(std::uint32_t seed) { m_seed = seed; }
	std::uint32_t seed() const { return m_seed; }

	/// `output` (of the input's size; may be the input) receives the noise.
	/// Needs a current OpenGL context; throws std::runtime_error when it cannot run.
	void compute(GlImage& input, GlImage& output);

private:
	std::uint32_t m_seed = 0;
	std::unique_ptr<GL::FilterPass> m_pass;
};

}    // namespace Talvoren
