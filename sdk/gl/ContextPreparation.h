#pragma once

#include <thread>

namespace Talvoren::GL {

/// Prepares an OpenGL context on a thread of its own while the caller goes
/// on (ContextManager::prepareContext): the first context of a process
/// loads and starts the driver, about as long as a program's start-up, and
/// much of that can run beside work that needs no OpenGL. The next thread
/// that asks the manager for a context takes the prepared one; wait() first
/// to take it without racing the preparation. A context nobody took is
/// destroyed with this object, so a run that ends early leaves nothing of
/// the driver's behind.
class ContextPreparation
{
public:
	ContextPreparation();
	/// Waits for the preparation and destroys its context if no thread took it.
	~ContextPreparation();
	ContextPreparation(const ContextPreparation&) = delete;
	ContextPreparation& operator=(const ContextPreparation&) = delete;

	/// Returns once the preparation has ended, whether or not it made a context.
	void wait();

private:
	std::thread m_thread;
};

}    // namespace Talvoren::GL
