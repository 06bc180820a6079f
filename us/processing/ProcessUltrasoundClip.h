#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/Algorithm.h"
#include "us/processing/ProcessUltrasound.h"

#include <memory>
#include <optional>
#include <vector>

namespace Talvoren {
class DataList;
class SharedImageSet;
class TrackedSharedImageSet;
class TrackingSequence;
}    // namespace Talvoren

namespace Talvoren::US {

class FrameGeometry;

/// Runs per-frame processing (`ProcessUltrasound`) over the selected frames
/// of a recorded image set, such as a grabbed video clip, into a new image
/// set (turned into a sweep with the given tracking) or back into the input.
/// The probe calibration of every tracking sequence of the result is
/// corrected for the crop (and, on request, for the offset between the
/// sweep's fan and the processing fan), so the processed frames stay where
/// they were in space. A frame the processor drops leaves the result with
/// its timestamp and, where poses are taken by index, its tracking samples.
class ProcessUltrasoundClip
	: public Algorithm
	, public AcceptedSettings
{
public:
	/// Neither is owned; `tracking` may be null and serves only the conversion to a sweep.
	ProcessUltrasoundClip(SharedImageSet& input, TrackingSequence* tracking);
	~ProcessUltrasoundClip() override;

	/// One 2D image set with frames, plus at most one tracking sequence.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	/// The three parameters, then the processor from a "processing" block.
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	/// Also those of the processor's block.
	std::string settingDescription(const std::string& key) const override;
	std::string settingRange(const std::string& key) const override;
	/// The configuration holds every setting.
	void addSettingsBeyondConfiguration(Properties&) const override {}
	/// The processing fan: the input's own unless given.
	std::vector<std::string> settingsOfTheData() const override { return {"processing/parameters/frameGeometry"}; }

	/// Status 0 done; 1 when the conversion to a sweep failed.
	void compute() override;
	/// The new image set or sweep after a successful run with `createNewImage`; once.
	OwningDataList takeOutput() override;
	/// Without `createNewImage`, the clip itself is processed.
	bool changesInputsInPlace() const override { return !createNewImage; }

	/// Fits the processor's fan to the input's frames (`GeometryDetection`);
	/// false, with the geometry unchanged, when none is found.
	bool detectGeometry();
	/// Processes the current frame once, which builds the masks and the
	/// processed geometry.
	void init();
	/// The processor's fan from the input's geometry component, else a default one.
	void initGeometry();
	void setGeometryToWholeImage();
	/// Null throws std::invalid_argument.
	void updateGeometry(std::unique_ptr<FrameGeometry> g);
	std::optional<ProcessUltrasoundParameters> currentProcessingParameters();
	SharedImageSet& inputDataRef() { return m_input; }
	ProcessUltrasound& processor() { return m_processor; }

	Parameter<bool> createNewImage{"createNewImage", true, this};
	Parameter<bool> convertToSweep{"convertToSweep", true, this};
	Parameter<bool> frameGeometryCalibCorrection{"frameGeometryCalibCorrection", false, this};

private:
	/// Moves the calibration of every tracking sequence of `set` for the
	/// fan offset and the crop; `current` describes the uncropped frames.
	void correctCalibration(TrackedSharedImageSet& set, const ImageDescriptor& current);

	SharedImageSet& m_input;
	std::unique_ptr<SharedImageSet> m_output;
	TrackingSequence* m_tracking;
	ProcessUltrasound m_processor;
};

}    // namespace Talvoren::US
