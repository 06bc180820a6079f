#include "sdk/dicom/ErrorRecorder.h"

#include <algorithm>

namespace Talvoren::Dicom {

int ErrorRecorder::registerErrorHandler(Handler handler)
{
	const int handle = m_nextHandle++;
	m_handlers.emplace_back(handle, std::move(handler));
	return handle;
}

void ErrorRecorder::unregisterErrorHandler(int handle)
{
	std::erase_if(m_handlers, [handle](const auto& entry) { return entry.first == handle; });
}

void ErrorRecorder::registerError(const Error& error)
{
	m_errors.push_back(error);
	// A handler may unregister itself while it runs: call a copy.
	const auto handlers = m_handlers;
	for (const auto& [handle, handler] : handlers)
		if (handler)
			handler(error);
}

}    // namespace Talvoren::Dicom
