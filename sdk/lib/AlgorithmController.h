#pragma once

namespace Talvoren {

class Algorithm;

/// The panel of one algorithm. Hosts with a user interface derive their
/// widgets from it; the panel refers to its algorithm without owning it.
class AlgorithmController
{
public:
	explicit AlgorithmController(Algorithm* algorithm) : m_algorithm(algorithm) {}
	AlgorithmController(const AlgorithmController&) = delete;
	AlgorithmController& operator=(const AlgorithmController&) = delete;
	virtual ~AlgorithmController() = default;

	/// Builds the panel's contents; called once after construction.
	virtual void init() {}

	Algorithm* algorithm() const { return m_algorithm; }

private:
	Algorithm* m_algorithm;
};

}    // namespace Talvoren
