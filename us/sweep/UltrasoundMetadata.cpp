/*
 * Loads, saves and compares the descriptive fields of ultrasound images. Saving omits empty texts
 * and zero numbers to keep blocks short, and loading leaves a field as it is when its key is
 * absent. Loading into an object already filled therefore mixes old and stored values.
 */
#include "us/sweep/UltrasoundMetadata.h"

#include "sdk/core/Properties.h"

namespace Talvoren::US {

void UltrasoundMetadata::configure(const Properties* p)
{
	if (!p)
		return;
	p->param("scanMode", scanMode);
	p->param("device", device);
	p->param("probe", probe);
	p->param("preset", preset);
	p->param("scanConverted", scanConverted);
	p->param("imageEnhanced", imageEnhanced);
	p->param("numberOfBeams", numberOfBeams);
	p->param("samplesPerBeam", samplesPerBeam);
	p->param("focalDepth", focalDepth);
	// Older files kept only the total depth.
	double olderDepth = 0.0;
	// A "depth" of 80 becomes the range 0 to 80. The current keys are read afterwards, so they win
	// in a block that holds both forms.
	if (p->param("depth", olderDepth))
	{
		startDepth = 0.0;
		endDepth = olderDepth;
	}
	p->param("startDepth", startDepth);
	p->param("endDepth", endDepth);
	p->param("brightness", brightness);
	p->param("dynamicRange", dynamicRange);
	p->param("frequency", frequency);
	p->param("speedOfSound", speedOfSound);
	p->param("roi", roi);
}

void UltrasoundMetadata::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("scanMode", scanMode);
	// The pairs hold pointers to the members, so the texts are not copied just to be tested.
	for (const auto& [key, value] : {std::pair{"device", &device}, std::pair{"probe", &probe}, std::pair{"preset", &preset}})
		if (!value->empty())
			p->setParam(key, *value);
	// Both flags are written even when false; without the key a reader would keep its own starting
	// value.
	p->setParam("scanConverted", scanConverted);
	p->setParam("imageEnhanced", imageEnhanced);
	if (numberOfBeams != 0)
		p->setParam("numberOfBeams", numberOfBeams);
	if (samplesPerBeam != 0)
		p->setParam("samplesPerBeam", samplesPerBeam);
	const std::pair<const char*, double> numbers[] = {{"startDepth", startDepth}, {"endDepth", endDepth}, {"focalDepth", focalDepth},
	                                                  {"brightness", brightness}, {"dynamicRange", dynamicRange}, {"frequency", frequency},
	                                                  {"speedOfSound", speedOfSound}};
	for (const auto& [key, value] : numbers)
		if (value != 0.0)
			p->setParam(key, value);
	if (!roi.empty())
		p->setParam("roi", roi);
}

bool UltrasoundMetadata::operator==(const UltrasoundMetadata& other) const
{
	// Floating-point values are compared exactly, so a depth that differs in its last bit makes
	// two records unequal.
	return scanMode == other.scanMode && device == other.device && probe == other.probe && preset == other.preset &&
	       scanConverted == other.scanConverted && imageEnhanced == other.imageEnhanced && numberOfBeams == other.numberOfBeams &&
	       samplesPerBeam == other.samplesPerBeam && startDepth == other.startDepth && endDepth == other.endDepth && focalDepth == other.focalDepth &&
	       brightness == other.brightness && dynamicRange == other.dynamicRange && frequency == other.frequency && speedOfSound == other.speedOfSound &&
	       roi == other.roi;
}

}    // namespace Talvoren::US
