#pragma once

namespace Talvoren::GL {

/// Filtering and wrapping for texture reads, independent of the textures.
class Sampler
{
public:
	/// Wrap GL_CLAMP_TO_EDGE, ..., filters GL_NEAREST, GL_LINEAR, ...
	explicit Sampler(unsigned wrap = 0x812F /* GL_CLAMP_TO_EDGE */, unsigned minFilter = 0x2601 /* GL_LINEAR */,
	                 unsigned magFilter = 0x2601 /* GL_LINEAR */);
	~Sampler();
	Sampler(const Sampler&) = delete;
	Sampler& operator=(const Sampler&) = delete;

	unsigned id() const { return m_id; }
	void setWrap(unsigned wrap);
	void setFilter(unsigned minFilter, unsigned magFilter);
	/// Nearest filtering when true, linear otherwise.
	void setNearestNeighbor(bool nearest);

	void bind(unsigned unit) const;
	static void unbind(unsigned unit);

private:
	unsigned m_id = 0;
};

}    // namespace Talvoren::GL
