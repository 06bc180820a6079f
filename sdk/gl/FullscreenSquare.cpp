/*
 * Draws a square or its outline from vertex buffers kept per thread. Both draw calls go through
 * cache(), which builds the two buffers on first use and again once the thread's current context
 * has changed.
 */
#include "sdk/gl/FullscreenSquare.h"

#include "sdk/gl/ContextManager.h"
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
	std::unique_ptr<VertexBuffer> outline;
};

thread_local Cache t_cache;

Cache& cache()
{
	ContextManager::provideDeferred();
	void* context = eglGetCurrentContext();
	if (t_cache.context != context || !t_cache.square)
	{
		// The vertex arrays of an earlier context of this thread went with that context.
		t_cache.square = std::make_unique<VertexBuffer>(GL_STATIC_DRAW);
		// Each entry gives the components per vertex and then the values; six vertices make two
		// triangles sharing a diagonal.
		t_cache.square->setAttributes({
		    {2, {-1.f, -1.f, 1.f, -1.f, 1.f, 1.f, -1.f, -1.f, 1.f, 1.f, -1.f, 1.f}},
		    {2, {0.f, 0.f, 1.f, 0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 1.f, 0.f, 1.f}},
		});
		t_cache.outline = std::make_unique<VertexBuffer>(GL_STATIC_DRAW);
		t_cache.outline->setAttributes({
		    {2, {-1.f, -1.f, 1.f, -1.f, 1.f, 1.f, -1.f, 1.f}},
		    {2, {0.f, 0.f, 1.f, 0.f, 1.f, 1.f, 0.f, 1.f}},
		});
		// Recorded after both buffers are filled, so a build that throws in a new context is tried
		// again.
		t_cache.context = context;
	}
	return t_cache;
}

}    // namespace

void FullscreenSquare::drawFilled() { cache().square->draw(GL_TRIANGLES); }

void FullscreenSquare::drawOutline() { cache().outline->draw(GL_LINE_LOOP); }

}    // namespace Talvoren::GL
