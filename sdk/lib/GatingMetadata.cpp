/*
 * Stores one cycle phase per frame and maps a frame's phase to the nearest volume of a cycle.
 */
#include "sdk/lib/GatingMetadata.h"

#include <cmath>

namespace Talvoren {

GatingMetadata::GatingMetadata() = default;

GatingMetadata::GatingMetadata(std::vector<double> phases) { m_phases = std::move(phases); }

GatingMetadata::GatingMetadata(const GatingMetadata& other)
    : DataComponent<GatingMetadata>(other)
    , m_phases(other.m_phases)
    , m_offset(other.m_offset)
{
}

GatingMetadata& GatingMetadata::operator=(const GatingMetadata& other)
{
	DataComponent<GatingMetadata>::operator=(other);
	m_phases = other.m_phases.value();
	m_offset = other.m_offset.value();
	return *this;
}

// Zero frames give false, even though an empty phase list would match in size.
bool GatingMetadata::hasPhase(int frames) const { return frames > 0 && static_cast<int>(phases().size()) == frames; }

double GatingMetadata::phase(int i) const
{
	if (i < 0 || i >= static_cast<int>(phases().size()))
		return 0.0;
	const double p = phases()[static_cast<size_t>(i)];
	if (!std::isfinite(p))
		return 0.0;
	// Subtracting the floor also wraps negative phases: 1.25 gives 0.25 and -0.25 gives 0.75.
	return p - std::floor(p);
}

int GatingMetadata::referenceIndex(int i, int volumes) const
{
	if (volumes <= 0 || i < 0 || i >= static_cast<int>(phases().size()))
		return -1;
	// The cycle wraps: a phase just below 1 is nearest to volume 0.
	const int nearest = static_cast<int>(std::lround(phase(i) * volumes));
	// With 10 volumes, phase 0.96 rounds to 10, which the remainder turns into volume 0.
	return nearest % volumes;
}

}    // namespace Talvoren
