/*
 * Builds small in-memory sweeps and volumes and passes them to algorithm constructors, so that an
 * algorithm can be created just to read its settings. The two add functions hand each new object
 * to an owning list and return a reference to it. The conversion operators call `addSweep` at the
 * moment a constructor argument is initialised, while the four specialisations prepare their data
 * by hand. Each specialisation finally moves the list and the algorithm together into one
 * prototype, because the algorithm was constructed on objects which that list owns.
 */
#include "us/plugin/SettingsStandIns.h"

#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>

namespace Talvoren::US {

UltrasoundSweep& SettingsStandIns::addSweep(OwningDataList& owner)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	sweep->setName("stand-in");
	ImageDescriptor descriptor(5121, 16, 16, 1, 1);
	// With 16 pixels of 0.5 mm, a frame measures 8 × 8 mm.
	descriptor.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	for (int i = 0; i < 2; ++i)
	{
		auto frame = std::make_shared<TypedImage<std::uint8_t>>(descriptor);
		// Value 1 makes the frames a label map of the simulation's background
		// medium as well, which is what the simulations take as their input.
		std::fill_n(static_cast<std::uint8_t*>(frame->data()), descriptor.numberOfValues(), std::uint8_t(1));
		sweep->add(std::static_pointer_cast<MemImage>(frame));
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		// The frames differ only along z: frame 0 lies at (10, -5, 0) and frame 1 at (10, -5, 2).
		pose.block<3, 1>(0, 3) = Eigen::Vector3d(10.0, -5.0, 2.0 * i);
		sweep->setMatrix(pose, i);
	}
	auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
	// The fan is derived from the same descriptor as the frames, so a change of size or spacing
	// above carries over to it.
	FrameGeometryUtils::initialize(*geometry, descriptor);
	sweep->setFrameGeometry(std::move(geometry));
	// The reference is taken before the move, since `sweep` is null afterwards.
	UltrasoundSweep& result = *sweep;
	owner.add(std::move(sweep));
	return result;
}

SharedImageSet& SettingsStandIns::addCtVolume(OwningDataList& owner)
{
	ImageDescriptor descriptor(Short, 8, 8, 8, 1);
	descriptor.setSpacing(Eigen::Vector3d::Ones(), true);
	auto volume = std::make_unique<SharedImageSet>();
	volume->add(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<std::int16_t>>(descriptor)));
	volume->setName("stand-in CT");
	// The slice-to-volume registration picks its similarity by modality, so this value decides
	// which settings its prototype shows.
	volume->setModality(Data::CT);
	SharedImageSet& result = *volume;
	owner.add(std::move(volume));
	return result;
}

// Defined here because the conversion to a base class needs the complete sweep type, which the
// header only forward-declares. Each conversion adds another sweep, so one item passed for two
// arguments yields two distinct sweeps.
SettingsStandIns::Item::operator SharedImageSet&() const
{
	return addSweep(*owner);
}

SettingsStandIns::Item::operator SharedImageSet*() const
{
	return &addSweep(*owner);
}

SettingsStandIns::Item::operator TrackedSharedImageSet*() const
{
	return &addSweep(*owner);
}

SettingsStandIns::List::operator std::vector<SharedImageSet*>() const
{
	return {&addSweep(*owner)};
}

SettingsStandIns::List::operator std::vector<TrackedSharedImageSet*>() const
{
	return {&addSweep(*owner)};
}

template <>
std::unique_ptr<SettingsPrototype> SettingsStandIns::prototype<NeedleSweepCalibrationAlgorithm>()
{
	OwningDataList standIns;
	UltrasoundSweep& sweep = addSweep(standIns);
	// The probe's stream with the frames' poses, then the needle's.
	for (const char* name : {"probe", "needle"})
	{
		auto tracking = std::make_unique<TrackingSequence>(name);
		// Each stream gets one pose per frame, so both end up with two entries.
		for (int i = 0; i < sweep.size(); ++i)
			tracking->add(sweep.matrix(i));
		sweep.addTracking(std::move(tracking));
	}
	std::unique_ptr<Algorithm> algorithm = std::make_unique<NeedleSweepCalibrationAlgorithm>(sweep);
	return std::make_unique<SettingsPrototype>(std::move(standIns), std::move(algorithm));
}

template <>
std::unique_ptr<SettingsPrototype> SettingsStandIns::prototype<UltrasoundCalibration>()
{
	OwningDataList standIns;
	UltrasoundSweep& first = addSweep(standIns);
	// A second call gives a separate sweep with equal content, so the two pointers passed below
	// never refer to the same object.
	UltrasoundSweep& second = addSweep(standIns);
	// Each compared sweep needs a tracking stream with the frames' poses.
	for (UltrasoundSweep* sweep : {&first, &second})
	{
		auto tracking = std::make_unique<TrackingSequence>("probe");
		for (int i = 0; i < sweep->size(); ++i)
			tracking->add(sweep->matrix(i));
		sweep->addTracking(std::move(tracking));
	}
	std::unique_ptr<Algorithm> algorithm = std::make_unique<UltrasoundCalibration>(&first, &second);
	return std::make_unique<SettingsPrototype>(std::move(standIns), std::move(algorithm));
}

template <>
std::unique_ptr<SettingsPrototype> SettingsStandIns::prototype<SliceToVolumeRegistrationAlgorithm>()
{
	OwningDataList standIns;
	UltrasoundSweep& sweep = addSweep(standIns);
	SharedImageSet& ct = addCtVolume(standIns);
	// The CT goes first and the sweep second; generic items would have supplied a sweep for the
	// volume too.
	std::unique_ptr<Algorithm> algorithm = std::make_unique<SliceToVolumeRegistrationAlgorithm>(&ct, &sweep, nullptr);
	return std::make_unique<SettingsPrototype>(std::move(standIns), std::move(algorithm));
}

template <>
std::unique_ptr<SettingsPrototype> SettingsStandIns::prototype<UltrasoundDISARegistrationAlgorithm>()
{
	OwningDataList standIns;
	UltrasoundSweep& sweep = addSweep(standIns);
	UltrasoundSweep& volume = addSweep(standIns);
	// Passing typed sweep references settles the overload, which an item convertible to several
	// types would leave ambiguous.
	std::unique_ptr<Algorithm> algorithm = std::make_unique<UltrasoundDISARegistrationAlgorithm>(sweep, volume, nullptr);
	return std::make_unique<SettingsPrototype>(std::move(standIns), std::move(algorithm));
}

}    // namespace Talvoren::US
