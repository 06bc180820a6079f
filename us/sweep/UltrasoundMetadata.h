#pragma once

#include "sdk/lib/DataComponent.h"

#include <string>
#include <vector>

namespace Talvoren::US {

/// How the frames of an image set were acquired. A passive record: it
/// validates nothing and interprets only its own depth. Depths in millimetres.
///
/// Numbers equal to 0, empty strings and an empty `roi` are not written; an
/// older "depth" key is read as the end depth from a start depth of 0.
class UltrasoundMetadata : public DataComponent<UltrasoundMetadata>
{
public:
	std::string id() const override { return "UltrasoundMetadata"; }

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	/// `endDepth` minus `startDepth`.
	double depth() const { return endDepth - startDepth; }

	/// Every field equal; doubles as floating-point numbers, so NaN never is.
	bool operator==(const UltrasoundMetadata& other) const;
	bool operator!=(const UltrasoundMetadata& other) const { return !(*this == other); }

	int scanMode = 0;    ///< stored as given; the component gives its values no meaning
	std::string device;
	std::string probe;
	std::string preset;
	/// Frames are in the Cartesian (scan-converted) layout rather than scanlines.
	bool scanConverted = true;
	bool imageEnhanced = false;
	int numberOfBeams = 0;
	int samplesPerBeam = 0;
	double startDepth = 0.0;
	double endDepth = 0.0;
	double focalDepth = 0.0;
	double brightness = 0.0;
	double dynamicRange = 0.0;
	double frequency = 0.0;
	double speedOfSound = 0.0;
	std::vector<double> roi;    ///< stored as given, layout not interpreted
};

}    // namespace Talvoren::US
