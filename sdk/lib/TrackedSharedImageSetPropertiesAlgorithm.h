#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/lib/Algorithm.h"

#include <vector>

namespace Talvoren {

class TrackedSharedImageSet;
class TrackingSequence;

/// Edits what every tracked image set has: the calibration, registration and
/// temporal offset of the tracking sequence in use, and the frames' physical
/// size. It works on its sets in place and hands over nothing.
///
/// Panels show one of the sets (`image()`, the first one unless chosen
/// otherwise) and apply edits to the tracking sequences in use of all of them
/// (`trackings()`), so that sweeps recorded together stay together.
///
/// Keys (each optional; a missing or empty key leaves that property alone):
/// "calibration", "registration" (4×4 matrices), "temporalOffset"
/// (on the tracking's clock), applied to every set's tracking sequence in use, and
/// "sizeX", "sizeY" (millimetres, only as a pair), applied to every set.
/// `configuration` writes the values of `image()`; the tracking keys only
/// when it has a tracking sequence in use. A value that cannot be applied
/// (a matrix or offset that is not finite, a size that is not positive or
/// given without its pair) is refused and leaves that property alone.
class TrackedSharedImageSetPropertiesAlgorithm
	: public Algorithm
	, public AcceptedSettings
{
public:
	/// The sets are not owned and must outlive the algorithm; null entries are dropped.
	explicit TrackedSharedImageSetPropertiesAlgorithm(std::vector<TrackedSharedImageSet*> images);
	~TrackedSharedImageSetPropertiesAlgorithm() override;

	/// A non-empty list of tracked image sets and nothing else.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);
	/// Its results are the sets, edited; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	/// The set that panels show; null when the list is empty.
	TrackedSharedImageSet* image() const;
	const std::vector<TrackedSharedImageSet*>& images() const { return m_images; }
	/// Chooses the shown set (ignored out of range).
	void setCurrentImage(int index);
	int currentImage() const { return m_current; }

	/// The tracking sequence in use of `image()`, or null.
	TrackingSequence* tracking() const;
	/// The tracking sequences in use of every set that has one, in list order.
	std::vector<TrackingSequence*> trackings() const;

	/// Gives every sequence of `trackings()` the calibration / registration /
	/// temporal offset.
	void setCalibration(const Eigen::Matrix4d& calibration);
	void setRegistration(const Eigen::Matrix4d& registration);
	void setTemporalOffset(double offset);
	/// The largest temporal offset taken whatever the data.
	static constexpr double maximumTemporalOffset = 1e16;
	/// Why a temporal offset cannot be taken (as a clause), or empty: one
	/// that is not finite, beyond `maximumTemporalOffset`, or that moves a
	/// recording's times where their steps can no longer be told apart.
	std::string temporalOffsetProblem(double offset) const;
	/// Resizes the frames of every set (the sets' own `setSize`).
	void setSize(double sizeX, double sizeY);

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	/// The five keys, also when there is no set or tracking to show values
	/// of: empty then, which reads back as "as it is".
	void addSettingsBeyondConfiguration(Properties& p) const override;
	/// The five keys: each is a value of the sets.
	std::vector<std::string> settingsOfTheData() const override;
	/// Everything happens at once when edited; succeeds with at least one set.
	void compute() override;

private:
	std::vector<TrackedSharedImageSet*> m_images;
	int m_current = 0;
};

}    // namespace Talvoren
