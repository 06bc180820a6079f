#pragma once

#include "sdk/dicom/Module.h"

#include <memory>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Dicom {

/// The GE private movie data of a data set (group 7FE1): turns its 2D raw
/// movies into raw sets of the loaded B-mode set and its 3D movies into
/// further image sets.
class UltrasoundGEModule : public Module
{
public:
	explicit UltrasoundGEModule(DatasetModuleList& list);
	~UltrasoundGEModule() override;

	/// Attaches a `RawDataComponent` (and maybe a frame geometry) to the
	/// loaded set and returns the 3D sets. A SimplexMovie that cannot be read
	/// is skipped with a line in "US.DicomGE"; the rest still loads. A loaded
	/// set without frames is left alone.
	std::vector<std::unique_ptr<SharedImageSet>> loadMovies(SharedImageSet& loaded);
};

}    // namespace Talvoren::Dicom
