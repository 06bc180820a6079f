#include "sdk/gl/ContextPreparation.h"

#include "sdk/gl/ContextManager.h"

namespace Talvoren::GL {

ContextPreparation::ContextPreparation()
	: m_thread([] {
		// A failure is kept by the manager: the thread that asks next hears
		// the same reason as if it had tried itself.
		ContextManager::get().prepareContext();
	})
{
}

ContextPreparation::~ContextPreparation()
{
	wait();
	ContextManager::get().discardPreparedContext();
}

void ContextPreparation::wait()
{
	if (m_thread.joinable())
		m_thread.join();
}

}    // namespace Talvoren::GL
