#pragma once

#include "sdk/lib/OwningDataList.h"

#include <string>

namespace Talvoren {

class AlgorithmController;
class Data;

/// What the application showing a panel does for it: hide data in its views,
/// take results into its data model, and close the panel with its algorithm.
/// Panels that hand results on reach the application only through it.
class AlgorithmPanelHost
{
public:
	virtual ~AlgorithmPanelHost() = default;

	/// Hides the data in the views the filter names (0: every view).
	virtual void hideData(const Data& data, int viewFilter) = 0;
	/// Takes the results over; an empty name or group keeps the data's own.
	virtual void addData(OwningDataList data, const std::string& name, const std::string& group) = 0;
	/// Closes the panel, and with `deleteAlgorithm` its algorithm too. The
	/// panel may be destroyed before this returns to it.
	virtual void closeAlgorithm(AlgorithmController& panel, bool deleteAlgorithm) = 0;
};

}    // namespace Talvoren
