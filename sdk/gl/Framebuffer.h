#pragma once

#include <string>
#include <vector>

namespace Talvoren {
class GlImage;
}

namespace Talvoren::GL {

/// An offscreen render target with GPU images as its colour (and depth) attachments.
///
/// Framebuffers belong to the context that made them, like vertex buffers.
class Framebuffer
{
public:
	/// Restores the framebuffer bindings it found when it ends.
	class BindGuard
	{
	public:
		explicit BindGuard(const Framebuffer& framebuffer);
		~BindGuard();
		BindGuard(const BindGuard&) = delete;
		BindGuard& operator=(const BindGuard&) = delete;

	private:
		int m_draw = 0;
		int m_read = 0;
	};

	Framebuffer();
	~Framebuffer();
	Framebuffer(const Framebuffer&) = delete;
	Framebuffer& operator=(const Framebuffer&) = delete;

	unsigned id() const { return m_id; }

	/// Attaches a level of an image as colour attachment `index`; for 3D images
	/// and arrays `layer` picks one slice (-1 attaches all, for layered rendering).
	void attach(const GlImage& image, int index = 0, int level = 0, int layer = -1);
	/// Attaches a depth image (GlImage::createDepth); others throw std::invalid_argument.
	void attachDepth(const GlImage& image, int level = 0);
	void detach(int index);
	void detachDepth();
	/// Draws into every colour attachment present, in index order.
	void setDrawBuffers();

	/// Empty when complete, else the reason.
	std::string incompleteReason() const;
	bool isComplete() const { return incompleteReason().empty(); }

	void bind() const;
	static void unbind();
	/// Binds it until the returned guard ends.
	[[nodiscard]] BindGuard guardedBind() const { return BindGuard(*this); }

private:
	void checkContext() const;

	unsigned m_id = 0;
	std::vector<int> m_colourAttachments;
	void* m_context = nullptr;
};

}    // namespace Talvoren::GL
