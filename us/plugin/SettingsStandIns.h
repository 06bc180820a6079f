#pragma once

#include "sdk/lib/SettingsPrototype.h"

#include <memory>
#include <type_traits>
#include <vector>

namespace Talvoren {
class SharedImageSet;
class TrackedSharedImageSet;
class TrackingSequence;
}

namespace Talvoren::US {

class NeedleSweepCalibrationAlgorithm;
class SliceToVolumeRegistrationAlgorithm;
class UltrasoundCalibration;
class UltrasoundDISARegistrationAlgorithm;
class UltrasoundSweep;

/// Makes the plug-in's algorithms without the user's data, for their
/// settings alone (see `SettingsPrototype`): each data argument of a
/// constructor gets a stand-in of its own, a small tracked sweep of two
/// 16 × 16 frames of the value 1 (also a label map of the background medium)
/// with a linear fan, owned by the prototype; an optional
/// tracking sequence gets none.
class SettingsStandIns
{
public:
	/// A new stand-in sweep, owned by `owner`.
	static UltrasoundSweep& addSweep(OwningDataList& owner);
	/// A new stand-in CT volume of 8³ voxels of 1 mm, owned by `owner`.
	static SharedImageSet& addCtVolume(OwningDataList& owner);

	/// One data argument: a sweep, an image set or a tracked set, by
	/// reference or pointer.
	struct Item
	{
		OwningDataList* owner;
		operator UltrasoundSweep&() const { return addSweep(*owner); }
		operator UltrasoundSweep*() const { return &addSweep(*owner); }
		operator SharedImageSet&() const;
		operator SharedImageSet*() const;
		operator TrackedSharedImageSet*() const;
		operator TrackingSequence*() const { return nullptr; }
	};
	/// One list argument, holding one stand-in.
	struct List
	{
		OwningDataList* owner;
		operator std::vector<UltrasoundSweep*>() const { return {&addSweep(*owner)}; }
		operator std::vector<SharedImageSet*>() const;
		operator std::vector<TrackedSharedImageSet*>() const;
	};

	/// T made with the first constructor that fits: no arguments, one item,
	/// one list, two or three items. Null when none fits.
	template <typename T>
	static std::unique_ptr<SettingsPrototype> prototype()
	{
		OwningDataList standIns;
		std::unique_ptr<Algorithm> algorithm;
		const Item item{&standIns};
		if constexpr (std::is_default_constructible_v<T>)
			algorithm = std::make_unique<T>();
		else if constexpr (std::is_constructible_v<T, Item>)
			algorithm = std::make_unique<T>(item);
		else if constexpr (std::is_constructible_v<T, List>)
			algorithm = std::make_unique<T>(List{&standIns});
		else if constexpr (std::is_constructible_v<T, Item, Item>)
			algorithm = std::make_unique<T>(item, item);
		else if constexpr (std::is_constructible_v<T, Item, Item, Item>)
			algorithm = std::make_unique<T>(item, item, item);
		else
			return nullptr;
		return std::make_unique<SettingsPrototype>(std::move(standIns), std::move(algorithm));
	}
};

/// The needle calibration needs a second tracked tool beside the probe.
template <>
std::unique_ptr<SettingsPrototype> SettingsStandIns::prototype<NeedleSweepCalibrationAlgorithm>();

/// The image-based calibration compares at least two sweeps.
template <>
std::unique_ptr<SettingsPrototype> SettingsStandIns::prototype<UltrasoundCalibration>();

/// The slice-to-volume registration chooses its similarity by the
/// volume's modality: its settings are those it has on a CT.
template <>
std::unique_ptr<SettingsPrototype> SettingsStandIns::prototype<SliceToVolumeRegistrationAlgorithm>();

/// The learned-feature registration takes a sweep or an image set as its
/// first argument; the stand-ins would fit both.
template <>
std::unique_ptr<SettingsPrototype> SettingsStandIns::prototype<UltrasoundDISARegistrationAlgorithm>();

}    // namespace Talvoren::US
