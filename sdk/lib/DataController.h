#pragma once

#include "sdk/lib/DataList.h"

namespace Talvoren {

/// A panel offered for selected data rather than for an algorithm (display
/// options of a data type, say). It refers to the data without owning it.
class DataController
{
public:
	explicit DataController(const DataList& data) : m_data(data) {}
	DataController(const DataController&) = delete;
	DataController& operator=(const DataController&) = delete;
	virtual ~DataController() = default;

	/// Builds the panel's contents; called once after construction.
	virtual void init() {}

	const DataList& data() const { return m_data; }

private:
	DataList m_data;
};

}    // namespace Talvoren
