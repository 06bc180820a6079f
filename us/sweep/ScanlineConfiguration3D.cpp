/*
 * Copies and compares the three counts by value. Each parameter is bound to the object holding it,
 * so assignment goes through setValue and leaves the bindings alone; the copy constructor takes
 * the same path once its own parameters exist.
 */
#include "us/sweep/ScanlineConfiguration3D.h"

namespace Talvoren::US {

ScanlineConfiguration3D::ScanlineConfiguration3D() = default;

// Copies build their own parameters (registered with the copy) and take the values.
ScanlineConfiguration3D::ScanlineConfiguration3D(const ScanlineConfiguration3D& other)
	: DataComponent<ScanlineConfiguration3D>(other)
{
	*this = other;
}

ScanlineConfiguration3D& ScanlineConfiguration3D::operator=(const ScanlineConfiguration3D& other)
{
	if (this == &other)
		return *this;
	numSamples.setValue(other.numSamples);
	numBeamsLateral.setValue(other.numBeamsLateral);
	numBeamsElevational.setValue(other.numBeamsElevational);
	return *this;
}

ScanlineConfiguration3D::~ScanlineConfiguration3D() = default;

// Only the counts decide; whatever the base class holds plays no part.
bool ScanlineConfiguration3D::operator==(const ScanlineConfiguration3D& other) const
{
	return numSamples.value() == other.numSamples.value() && numBeamsLateral.value() == other.numBeamsLateral.value() &&
		   numBeamsElevational.value() == other.numBeamsElevational.value();
}

}    // namespace Talvoren::US
