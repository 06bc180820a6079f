#pragma once

#include "sdk/lib/Controller.h"
#include "sdk/lib/DataList.h"

#include <string>

namespace Talvoren {

/// A panel offered for selected data rather than for an algorithm (display
/// options of a data type, say). It refers to the data without owning it.
class DataController : public Controller
{
public:
	explicit DataController(const DataList& data) : m_data(data) {}

	/// The panel's title as the user sees it; empty for none.
	virtual std::string title() const { return {}; }
	/// The application's selection changed.
	void onSelectedDataChanged(const DataList&) override {}
	/// The data shown in the views changed.
	virtual void onVisibleDataChanged(const DataList&) {}

	const DataList& data() const { return m_data; }

private:
	DataList m_data;
};

}    // namespace Talvoren
