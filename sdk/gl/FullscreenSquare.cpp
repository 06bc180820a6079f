#include "sdk/gl/FullscreenSquare.h"

#include "sdk/gl/VertexBuffer.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <memory>

namespace Talvoren::GL {

namespace {

struct Cache
{
	void* context = nullptr;
	std::unique_ptr<VertexBuffer> square;
};

thread_local Cache t_cache;

}    // namespace

void FullscreenSquare::drawFilled()
{
	void* context = eglGetCurrentContext();
	if (!t_cache.square || t_cache.context != context)
	{
		// The vertex array of an earlier context of this thread went with that context.
		t_cache.square.reset();
		t_cache.square = std::make_unique<VertexBuffer>(GL_STATIC_DRAW);
		t_cache.square->setAttributes({
		    {2, {-1.f, -1.f, 1.f, -1.f, 1.f, 1.f, -1.f, -1.f, 1.f, 1.f, -1.f, 1.f}},
		    {2, {0.f, 0.f, 1.f, 0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 1.f, 0.f, 1.f}},
		});
		t_cache.context = context;
	}
	t_cache.square->draw(GL_TRIANGLES);
}

}    // namespace Talvoren::GL
