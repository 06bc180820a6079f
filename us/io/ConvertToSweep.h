#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <memory>
#include <optional>
#include <string>

namespace Talvoren {
class DataList;
class SharedImageSet;
class TrackingSequence;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// Turns a 2D image set plus tracking into a new sweep. The tracking comes
/// from one source, in this order: a sequence handed in explicitly, a
/// tracking file ("Tracking sequence file", read as `TrackingSequenceIO`
/// reads it), the sequences attached to a tracked input set, or one built
/// from the input's own frame poses. Frames map onto tracking by timestamps or one to one;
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

	/// Reads the two flags, the tracking file "Tracking sequence file" (older
	/// documents: "Tracking stream file") and the reader's own block
	/// "Tracking Sequence" (older: "Tracking Stream").
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	void compute() override;
	OwningDataList takeOutput() override;

	/// The tracking file that `compute` reads when no sequence was handed in; empty for none.
	std::string trackingFile() const { return m_trackingFile.value_or(std::string()); }

	Parameter<bool> offsetImageTimestampsToTrackingTime{"offsetImageTimestampsToTrackingTime", false, this};
	Parameter<bool> fitImageSetToTracking{"fitImageSetToTracking", false, this};

protected:
	/// The first sequence of the configured tracking file; null without a
	/// file or when it cannot be read.
	std::unique_ptr<TrackingSequence> loadTrackingFromFile() const;

private:
	int run();
	void copyTracking(UltrasoundSweep& sweep) const;
	int copyImages(UltrasoundSweep& sweep) const;
	int resliceVolumeImage(UltrasoundSweep& sweep) const;
	int fitImageSetIfNecessary(UltrasoundSweep& sweep) const;

	SharedImageSet* m_images = nullptr;
	TrackingSequence* m_tracking = nullptr;
	std::unique_ptr<UltrasoundSweep> m_output;
	/// The tracking reader: present (possibly with an empty path) once a
	/// configuration named a file or gave the reader's block.
	std::optional<std::string> m_trackingFile;
};

}    // namespace Talvoren::US
