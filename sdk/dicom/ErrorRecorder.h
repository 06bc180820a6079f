#pragma once

#include "sdk/dicom/Error.h"

#include <functional>
#include <utility>
#include <vector>

namespace Talvoren::Dicom {

/// Collects the errors of the elements, items, modules and IODs of a data
/// set and passes each on to the handlers registered for it.
///
/// Virtual operations in this order: the destructor, `registerErrorHandler`,
/// `unregisterErrorHandler`, `registerError`. A copy starts with no errors
/// and no handlers: both belong to the object that recorded them.
class ErrorRecorder
{
public:
	using Handler = std::function<void(const Error&)>;

	ErrorRecorder() = default;
	ErrorRecorder(const ErrorRecorder&) {}
	ErrorRecorder& operator=(const ErrorRecorder&) { return *this; }
	virtual ~ErrorRecorder() = default;

	/// Adds a handler called with every error recorded from now on; returns
	/// its handle for `unregisterErrorHandler`.
	virtual int registerErrorHandler(Handler handler);
	virtual void unregisterErrorHandler(int handle);
	/// Keeps the error and hands it to every handler.
	virtual void registerError(const Error& error);

	const std::vector<Error>& errors() const { return m_errors; }
	void clearErrors() { m_errors.clear(); }

private:
	std::vector<Error> m_errors;
	std::vector<std::pair<int, Handler>> m_handlers;
	int m_nextHandle = 1;
};

}    // namespace Talvoren::Dicom
