#pragma once

#include "sdk/lib/DataComponentList.h"

#include <memory>
#include <utility>

namespace Talvoren {

class SharedImage;

/// Something that processes images one at a time, each with the component
/// list of its own frame, without an image set around them: the per-frame
/// face of an algorithm, for frame streams (a live source, a pipeline of
/// per-frame steps).
///
/// In sequential mode the caller feeds the frames of one stream in their
/// order, and a processor may keep state from one call to the next (the
/// previous frame, to drop repeats); outside it every call stands alone.
/// Processors that keep no state ignore the flag.
class SequentialImageProcessor
{
public:
	/// The processed image (null: the frame is dropped, or processing failed)
	/// and the components that go with it, in a list that belongs to no data.
	using Result = std::pair<std::shared_ptr<SharedImage>, DataComponentList>;

	virtual ~SequentialImageProcessor() = default;

	/// Processes one image described by its components. Never throws for a
	/// frame it cannot process: it answers a null image and says why in the log.
	virtual Result processImage(const SharedImage& image, const DataComponentList& components) const = 0;

	virtual void setSequentialMode(bool sequential) { m_sequentialMode = sequential; }
	virtual bool isSequentialMode() const { return m_sequentialMode; }

private:
	bool m_sequentialMode = false;
};

}    // namespace Talvoren
