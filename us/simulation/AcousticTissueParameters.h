#pragma once

#include <cstdint>
#include <string>

namespace Talvoren::US {

/// The built-in tissue types of the simulation. Any other value (0,
/// negative, 18 and above) is the undefined medium; nothing range-checks it.
enum Medium : std::int32_t
{
	Background = 1,
	Lung = 2,
	Fat = 3,
	Water = 4,
	CSF = 5,
	Kidney = 6,
	Blood = 7,
	Muscle = 8,
	GreyMatter = 9,
	WhiteMatter = 10,
	Liver = 11,
	SoftTissue = 12,
	Bone = 13,
	Skull = 14,
	Vessel = 15,
	BrainTumor = 16,
	Air = 17,
};
/// The media numbers run from the first to the last, without gaps.
constexpr int firstMedium = Background;
constexpr int lastMedium = Air;

/// Acoustic constants of one tissue: speed of sound in m/s, impedance in
/// g/(cm^2 s) and attenuation in dB/(MHz cm).
struct AcousticTissueParameters
{
	Medium medium = static_cast<Medium>(0);
	std::string name;
	float speedOfSound = 0.0f;
	float impedance = 0.0f;
	float attenuation = 0.0f;

	/// Medium 0, an empty name and zero constants.
	AcousticTissueParameters() = default;
	/// The built-in entry of a medium ("Undefined Medium" and zeros outside 1 to 17).
	explicit AcousticTissueParameters(Medium medium);
	AcousticTissueParameters(Medium medium, std::string name, float speedOfSound, float impedance, float attenuation);

	AcousticTissueParameters(const AcousticTissueParameters&) = default;
	AcousticTissueParameters& operator=(const AcousticTissueParameters&) = default;
	AcousticTissueParameters(AcousticTissueParameters&&) = default;
	AcousticTissueParameters& operator=(AcousticTissueParameters&&) = default;

	bool operator==(const AcousticTissueParameters& other) const;
	bool operator!=(const AcousticTissueParameters& other) const { return !(*this == other); }
};

/// Speckle constants of one tissue.
struct SimulationParameters
{
	float m0 = 0.0f;
	float m1 = 0.0f;
	float s0 = 0.0f;

	SimulationParameters() = default;
	SimulationParameters(float m0, float m1, float s0);
	explicit SimulationParameters(Medium medium);

	bool operator==(const SimulationParameters& other) const;
	bool operator!=(const SimulationParameters& other) const { return !(*this == other); }
};

/// Both sets of constants of one tissue.
struct SimulationMedium
{
	AcousticTissueParameters acoustic;
	SimulationParameters simulation;
};

}    // namespace Talvoren::US
