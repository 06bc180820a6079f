#pragma once

#include "sdk/lib/OwningDataList.h"

#include <string>

namespace Talvoren {

class AlgorithmController;
class Data;
class Progress;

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
	/// Shows a message on the status bar, for `timeoutMs` milliseconds (0: until replaced).
	virtual void showStatusMessage(const std::string& message, int timeoutMs) {}
	/// The reporter that shows the progress of long computations to the
	/// user; null where the application shows none.
	virtual Progress* progressReporter() { return nullptr; }
	/// Enables or disables the application's widget that changes the selected
	/// frames of the data, while a panel keeps a selection of its own.
	virtual void setSelectionWidgetEnabled(bool enabled) {}
};

}    // namespace Talvoren
