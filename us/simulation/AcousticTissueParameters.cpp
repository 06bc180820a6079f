/*
 * Turns a medium number into its built-in constants. Both constructors that take a medium go
 * through the same row lookup, one for the acoustic values and one for the speckle values, so a
 * tissue's two sets come from a single table row. Numbers outside the table give zeros instead of
 * an error, and impedance is computed from density and speed, not stored.
 */
#include "us/simulation/AcousticTissueParameters.h"

#include <array>

namespace Talvoren::US {

namespace {

// Rows are found by position, so their order has to follow the Medium enum.
struct TissueRow
{
	const char* name;
	float speedOfSound;
	float density;    // g/cm^3; quotients are evaluated in double and rounded once
	float attenuation;
	float m0, m1, s0;
};

// Index = medium value - 1.
const std::array<TissueRow, 17> tissueRows = {{
	{"Background", 1540.0f, static_cast<float>(1.5 / 1.54), 0.2f, 0.0f, 0.0f, 0.0f},
	{"Lung", 1300.0f, 1.1f, 0.64f, 0.5f, 0.5f, 0.0f},
	{"Fat", 1470.0f, 0.9f, 0.48f, 0.5f, 0.5f, 0.0f},
	{"Water", 1492.0f, 0.993f, 0.02f, 0.0f, 0.0f, 0.0f},
	{"CSF", 1515.0f, static_cast<float>(1.52 / 1.515), 0.002f, 0.05f, 0.01f, 0.0f},
	{"Kidney", 1540.0f, static_cast<float>(1.06 / 1.54), 0.2f, 0.49f, 0.2f, 0.0f},
	{"Blood", 1492.0f, 1.06f, 0.02f, 0.0f, 0.0f, 0.0f},
	{"Muscle", 1568.0f, 1.06f, 1.09f, 0.53f, 0.51f, 0.0f},
	{"Grey Matter", 1590.0f, 1.04f, 0.54f, 0.3f, 0.2f, 0.0f},
	{"White Matter", 1530.0f, 1.04f, 0.54f, 0.5f, 0.35f, 0.0f},
	{"Liver", 1540.0f, 1.06f, 0.2f, 0.49f, 0.4f, 0.0f},
	{"Soft Tissue", 1540.0f, static_cast<float>(1.63 / 1.54), 0.54f, 0.53f, 0.5f, 0.0f},
	{"Bone", 3600.0f, 1.7f, 7.8f, 0.78f, 0.56f, 0.1f},
	{"Skull", 3600.0f, 1.7f, 7.8f, 0.78f, 0.56f, 0.1f},
	{"Vessel", 1540.0f, 1.06f, 0.5f, 0.9f, 0.65f, 0.24f},
	{"Brain Tumor", 1540.0f, static_cast<float>(1.63 / 1.53), 0.7f, 0.8f, 0.5f, 0.0f},
	{"Air", 345.0f, 0.0012f, 1.64f, 0.0f, 0.0f, 0.0f},
}};

// Returns null for a number without a row; callers then leave their zero defaults in place. Liver,
// number 11, is found at index 10.
const TissueRow* rowOf(Medium medium)
{
	const int value = static_cast<int>(medium);
	if (value < 1 || value > static_cast<int>(tissueRows.size()))
		return nullptr;
	return &tissueRows[static_cast<size_t>(value - 1)];
}

}    // namespace

AcousticTissueParameters::AcousticTissueParameters(Medium medium_) : medium(medium_)
{
	const TissueRow* row = rowOf(medium_);
	if (!row)
	{
		name = "Undefined Medium";
		return;
	}
	name = row->name;
	// The table has density in g/cm^3 and speed in m/s; the factor 100 below turns metres into
	// centimetres, giving g/(cm^2 s). For liver, 1.06 * 1540 is about 1632.4, and times 100 about
	// 163240.
	speedOfSound = row->speedOfSound;
	attenuation = row->attenuation;
	// Rounded to single precision after each step: the stored impedances
	// (163239.984375 for liver) depend on this order.
	volatile float product = row->density * row->speedOfSound;
	// The volatile variables force each intermediate result into a float, so the compiler can
	// neither keep extra precision nor merge the two multiplications.
	volatile float scaled = product * 100.0f;
	impedance = scaled;
}

AcousticTissueParameters::AcousticTissueParameters(Medium medium_, std::string name_, float speedOfSound_, float impedance_, float attenuation_)
	: medium(medium_), name(std::move(name_)), speedOfSound(speedOfSound_), impedance(impedance_), attenuation(attenuation_)
{
}

// Floats are compared exactly, so the smallest difference counts as a change for the component
// that stores these entries.
bool AcousticTissueParameters::operator==(const AcousticTissueParameters& other) const
{
	return medium == other.medium && name == other.name && speedOfSound == other.speedOfSound && impedance == other.impedance && attenuation == other.attenuation;
}

SimulationParameters::SimulationParameters(float m0_, float m1_, float s0_) : m0(m0_), m1(m1_), s0(s0_) {}

SimulationParameters::SimulationParameters(Medium medium)
{
	// Without a row the three values keep their default of 0.
	if (const TissueRow* row = rowOf(medium))
	{
		m0 = row->m0;
		m1 = row->m1;
		s0 = row->s0;
	}
}

bool SimulationParameters::operator==(const SimulationParameters& other) const
{
	return m0 == other.m0 && m1 == other.m1 && s0 == other.s0;
}

}    // namespace Talvoren::US
