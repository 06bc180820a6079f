#pragma once

#include "sdk/lib/Controller.h"

namespace Talvoren {

class Algorithm;

/// The panel of one algorithm. Hosts with a user interface derive their
/// widgets from it; the panel refers to its algorithm without owning it.
class AlgorithmController : public Controller
{
public:
	explicit AlgorithmController(Algorithm* algorithm) : m_algorithm(algorithm) {}

	Algorithm* algorithm() const { return m_algorithm; }

private:
	Algorithm* m_algorithm;
};

}    // namespace Talvoren
