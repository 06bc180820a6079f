#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/Controller.h"

namespace Talvoren {

class Algorithm;
class DataList;

/// The panel of one algorithm. Hosts with a user interface derive their
/// widgets from it; the panel refers to its algorithm without owning it.
///
/// A panel is a signal receiver, so the connections it makes to the
/// platform's signals end with it.
class AlgorithmController : public Controller, public SignalReceiver
{
public:
	explicit AlgorithmController(Algorithm* algorithm) : m_algorithm(algorithm) {}

	Algorithm* algorithm() const { return m_algorithm; }

	/// Called by the application whenever the algorithm reports changed
	/// parameters (its `parameterChanged`), so the panel shows them.
	virtual void onAlgorithmParametersChanged() {}
	/// Called by the application after the algorithm announced new results
	/// (its `outputChanged`), on the thread that announced them.
	virtual void onAlgorithmOutputChanged() {}
	/// Called by the application whenever the user's selection changed.
	virtual void onSelectedDataChanged(const DataList& selected) {}
	/// Called by the application with the data its views show after a change of selection.
	virtual void onVisibleDataChanged(const DataList& visible) {}

private:
	Algorithm* m_algorithm;
};

}    // namespace Talvoren
