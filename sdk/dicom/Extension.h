#pragma once

#include "sdk/dicom/ErrorRecorder.h"

#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Dicom {

struct FrameDescriptor;

/// A reader that adds to image sets the loader made: called with every
/// frame descriptor of every loaded set (indices filled), it may change
/// the set and hand back further image sets.
///
/// Virtual operations in this order: the destructor, the error recorder's
/// three, `clone`, `name`, `load`, `save`, `showInWriterUI`. The loader
/// works on a clone per load, so an extension keeps no state between loads;
/// an exception leaving `load` is logged and the set is kept.
class Extension : public ErrorRecorder
{
public:
	Extension() = default;
	Extension(const Extension& other) = default;
	~Extension() override = default;

	virtual std::unique_ptr<Extension> clone() const = 0;
	virtual std::string name() const = 0;
	virtual std::vector<std::unique_ptr<SharedImageSet>> load(const FrameDescriptor& frame, SharedImageSet& set) = 0;
	/// Adds what the extension knows of a set to a data set being written.
	virtual void save(const SharedImageSet& set, DcmDataset& dataset) {}
	/// Whether writers offer the extension as an option.
	virtual bool showInWriterUI() const { return false; }
};

}    // namespace Talvoren::Dicom
