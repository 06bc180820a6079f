#pragma once

#include "sdk/core/Configurable.h"

#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Talvoren {
class OwningDataList;
class Progress;
}    // namespace Talvoren

namespace Talvoren::Dicom {

/// A reader of whole data sets whose data the image IODs cannot describe
/// (vendor volumes kept in private elements). The loader offers every
/// handler, in registration order, the data sets still to be read: the
/// handler splits them into those it takes and the rest, which go on to the
/// next handler and then to the ordinary image path. A data set may be both
/// taken and left, so that its ordinary image loads too. Each taken data set
/// is then given to `load`.
///
/// Virtual operations in this order: `configure`, `configuration`,
/// `configureDefaults` (of `Configurable`), the destructor, `split`, `load`,
/// `name`. The handler's settings are its registered parameters; the
/// DICOM import algorithm keeps them in a sub-block named after the handler.
class DatasetHandler : public Configurable
{
public:
	using Datasets = std::vector<std::shared_ptr<DcmDataset>>;

	struct Split
	{
		Datasets taken;
		Datasets rest;
	};

	~DatasetHandler() override = default;

	virtual Split split(const Datasets& datasets) = 0;
	/// The image sets of one taken data set; `progress` may be null. The
	/// data set lives until the call returns; what the sets keep of it they
	/// copy. Failures of the data give an empty list and log why.
	virtual std::unique_ptr<OwningDataList> load(const std::shared_ptr<DcmDataset>& dataset, Progress* progress) = 0;
	virtual std::string name() const = 0;
};

}    // namespace Talvoren::Dicom
