#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <memory>

namespace Talvoren {
class DataList;
class SharedImageSet;
class TrackingSequence;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// Turns a 2D image set plus tracking into a new sweep. The tracking comes
/// from one source, in this order: a sequence handed in explicitly, the
/// sequences attached to a tracked input set, or one built from the input's
/// own frame poses. Frames map onto tracking by timestamps or one to one;
/// with `fitImageSetToTracking`, frames without timestamps are spread evenly
/// over the tracking's time span.
///
/// A run that fails hands out nothing: the partly filled sweep is dropped.
class ConvertToSweep : public Algorithm
{
public:
	explicit ConvertToSweep(SharedImageSet* images, TrackingSequence* tracking = nullptr);
	~ConvertToSweep() override;

	/// One ultrasound image set (plus at most one tracking sequence): a set
	/// of 2D frames that is not already a sweep, or a single 8-bit or float volume.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void compute() override;
	OwningDataList takeOutput() override;

	Parameter<bool> offsetImageTimestampsToTrackingTime{"offsetImageTimestampsToTrackingTime", false, this};
	Parameter<bool> fitImageSetToTracking{"fitImageSetToTracking", false, this};

private:
	int run();
	void copyTracking(UltrasoundSweep& sweep) const;
	int copyImages(UltrasoundSweep& sweep) const;
	int resliceVolumeImage(UltrasoundSweep& sweep) const;
	int fitImageSetIfNecessary(UltrasoundSweep& sweep) const;

	SharedImageSet* m_images = nullptr;
	TrackingSequence* m_tracking = nullptr;
	std::unique_ptr<UltrasoundSweep> m_output;
};

}    // namespace Talvoren::US
