#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Talvoren::US {

class UltrasoundSweep;

/// The properties of tracked image sets, for ultrasound sweeps: besides the
/// tracking and the frame size it edits the frames' `topDown` flag, the frame
/// geometry, two corrections of the probe calibration along the frames'
/// vertical axis, and three fan operations.
///
/// Every operation changes the sweeps at once; nothing is handed over.
/// `configure` applies the calibration corrections right away (they are
/// one-shot actions and never written by `configuration`), while a fan
/// operation given as "applyFan" waits for `compute`, which applies it again
/// on every call.
class SweepPropertiesAlgorithm : public TrackedSharedImageSetPropertiesAlgorithm
{
public:
	/// What `compute` does to the fans; only the numbers are stored.
	enum FanMode : int
	{
		FanNone = 0,
		FanToggleMask = 1,    ///< add one fan mask shared by all frames, or remove all masks
		FanCrop = 2,          ///< crop the frames to the fan's pixel box
		FanZeroOutside = 3    ///< pixels outside the fan 0, those inside at least 1
	};

	/// The sweeps are not owned and must outlive the algorithm. Sweeps
	/// without a tracking sequence in use get an empty one, so that the
	/// calibration always has a place.
	explicit SweepPropertiesAlgorithm(const std::vector<UltrasoundSweep*>& sweeps);
	SweepPropertiesAlgorithm(UltrasoundSweep* a, UltrasoundSweep* b);
	~SweepPropertiesAlgorithm() override;

	/// Ultrasound sweeps only, all alike: tracking, timestamps, first frames
	/// of the same layout and exactly the same spacing, same kind of geometry.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);
	/// Its results are the sweeps with their properties changed; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	/// The sweep the panels edit.
	UltrasoundSweep* sweep() const;
	const std::vector<UltrasoundSweep*>& sweeps() const { return m_sweeps; }

	FanMode fanMode() const { return m_fanMode; }

	/// `applyFan` with the stored fan mode, then the base's computation. A
	/// sweep without frames ends the run with status 1 and a log line; a fan
	/// that could not be cropped, or a refused configuration, with status 2.
	void compute() override;
	/// Applies the settings together, or refuses them all (a level-4 line
	/// naming the key, nothing changed, `compute` failing until another
	/// configuration is accepted): values that are no finite number, a frame
	/// size given by one key alone or outside 0.001 to 10 000 mm (also as the
	/// result of "verticalStretch"), a stretch that is not positive, a height
	/// offset beyond 10 000 mm, and a frame geometry whose fan does not fit
	/// the frames (see SweepCroppingAlgorithm::isFanWithinReach).
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	/// The one-shot corrections and the fan operation, which `configuration`
	/// writes never or only once set, and "topDown" (empty when the sweep
	/// does not say).
	void addSettingsBeyondConfiguration(Properties& p) const override;
	/// The base's keys, "topDown" and the "frameGeometry" block.
	std::vector<std::string> settingsOfTheData() const override;

	/// Moves every calibration by -offset/2 along the frame's y axis. A
	/// value that is not finite is refused (level 4) and changes nothing.
	void applyCalibrationHeightShift(double offset);
	/// Makes every sweep `factor` times as high and moves its calibration so
	/// that the top of the frames stays in place. Factors that are not
	/// positive and finite are refused (level 4).
	void applyVerticalStretch(double factor);
	/// Applies the fan operation to every sweep and stores the mode. Throws
	/// std::runtime_error for a sweep without frames (it has no geometry).
	void applyFan(FanMode mode);

private:
	/// calibration := calibration × translation(0, d, 0) on the sweep's tracking in use.
	static void moveCalibrationAlongY(UltrasoundSweep& sweep, double d);

	/// Why the settings cannot be applied; empty when they can.
	std::string refusal(const Properties& p) const;

	std::vector<UltrasoundSweep*> m_sweeps;
	FanMode m_fanMode = FanNone;
	std::string m_refusal;
	bool m_fanFailed = false;
};

}    // namespace Talvoren::US
