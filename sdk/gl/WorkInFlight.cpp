#include "sdk/gl/WorkInFlight.h"

#include <epoxy/gl.h>

#include <algorithm>

namespace Talvoren::GL {

WorkInFlight::WorkInFlight(std::size_t passes)
    : m_limit(std::max<std::size_t>(passes, 1))
{
}

WorkInFlight::~WorkInFlight()
{
	for (void* fence : m_fences)
		glDeleteSync(static_cast<GLsync>(fence));
}

void WorkInFlight::passDone()
{
	GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
	if (!fence)
		return;    // nothing to wait on: the driver bounds its own queue
	m_fences.push_back(fence);
	while (m_fences.size() > m_limit)
	{
		auto oldest = static_cast<GLsync>(m_fences.front());
		// The flush makes sure the fence is on its way, so that the wait ends.
		GLenum result = glClientWaitSync(oldest, GL_SYNC_FLUSH_COMMANDS_BIT, 0);
		while (result == GL_TIMEOUT_EXPIRED)
			result = glClientWaitSync(oldest, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
		glDeleteSync(oldest);
		m_fences.pop_front();
	}
}

}    // namespace Talvoren::GL
