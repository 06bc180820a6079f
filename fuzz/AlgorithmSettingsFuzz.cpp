// Settings of the plug-in's algorithms come from files a user hands over (a
// workspace, a settings file, a calibration file). Each reader below gets the
// same bytes and reads them its own way; none may crash, hit undefined
// behaviour or hand on what it should have refused. Where a reader is
// configured again from what it wrote, no key of that is left neither read
// nor listed (it would be named to the user as unknown).
//
// Readers:
// - a calibration file (.ucal): whatever loads holds only rigid matrices, and
//   saving and loading it again gives an equal database;
// - the sweep calibrator configured from the bytes as a property tree, then
//   calibrating a small sweep: the calibration written is rigid;
// - the needle calibration configured from the tree (its "PointsOnImage"
//   block or the older "Points" block), then computing: every point kept lies
//   on a frame of the sweep, the points survive a round trip through the
//   settings, and a calibration is either rigid or left as it was.
// - the image-based calibration configured from the same tree (its
//   "Optimizer" and "SimilarityMeasure" blocks included): what it writes
//   reads back into a second one unchanged.
// - the cone-phantom calibration configured from the same tree: every value
//   it keeps lies within the ranges its settings declare, and what it writes
//   reads back into a second one unchanged.
// - the registration to CT/MR configured from the same tree (older
//   segmentation keys and the deformation-model blocks included): the
//   weighting values it keeps lie within their declared ranges, the older
//   keys are never written back, and what it writes reads back into a second
//   one unchanged; the volume registration of its passes configured from
//   the "Registration Algorithm" block (or the whole tree) keeps no negative
//   patch radius and round-trips its settings.
// - the landmark pairs between a sweep and a CT configured from the same
//   tree (the "pointCorrespondences" block or the older lists): every sweep
//   landmark kept lies on a frame of the sweep, every volume landmark on the
//   volume's image, and what it writes reads back into a second one unchanged.
// - the slice-to-volume registration configured from the same tree: the
//   values it keeps lie within the ranges it accepts (patch size and
//   downsampling at least 1, a measure 0 to 7, fractions that are numbers of
//   at least 0), and what it writes reads back into a second one unchanged.
// - the sweep bone segmentation configured from the same tree (its "Outlier
//   Detection" block included): its slice step is at least 1, and what it
//   writes reads back into a second one unchanged.
// - the learned-feature registration configured from the same tree: its
//   spacing stays positive, its mode and weighting within their values, a
//   volume carrying a probe model keeps it or stashes it as the setting
//   says, and what it writes reads back into a second one unchanged.
#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/TrackerID.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/calibration/SweepCalibrator.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"
#include "sdk/reg/ImageRegistration.h"
#include "us/learning/BoneSegmentationAlgorithm.h"
#include "sdk/lib/PointsOnImage.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace Talvoren;
using namespace Talvoren::US;

[[noreturn]] void failure(const char* reader, const char* what)
{
	std::fprintf(stderr, "fuzz check failed (%s): %s\n", reader, what);
	std::abort();
}

std::filesystem::path scratchFolder;

// Configured from what one of its kind wrote, an algorithm reads or lists
// every key of it: none would be named to a user as unknown.
void configureFromWritten(const char* reader, Configurable& object, Properties& written)
{
	written.clearReadMarks();
	object.configure(&written);
	if (!AcceptedSettings::unusedKeys(object, written).empty())
		failure(reader, "a key it writes itself was named as unknown");
}

void removeScratchFolder()
{
	std::error_code ignored;
	std::filesystem::remove_all(scratchFolder, ignored);
}

/// A file of this process's own, rewritten for every input.
const std::filesystem::path& scratchFile(const char* suffix)
{
	static const std::filesystem::path& folder = [] () -> const std::filesystem::path& {
		char name[] = "/tmp/fuzz_algorithm_settings.XXXXXX";
		const char* made = ::mkdtemp(name);
		if (!made)
			failure("setup", "no temporary folder");
		scratchFolder = made;
		std::atexit(removeScratchFolder);
		return scratchFolder;
	}();
	static std::vector<std::pair<std::string, std::filesystem::path>> files;
	for (const auto& [s, path] : files)
		if (s == suffix)
			return path;
	files.emplace_back(suffix, folder / (std::string("settings") + suffix));
	return files.back().second;
}

void calibrationFile(std::string_view bytes)
{
	const auto& file = scratchFile(".ucal");
	std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	const auto data = SweepCalibrationDataIO::load(file);
	if (!data)
		return;
	for (const ProbeTrackerPair& key : data->knownProbeTrackerPairs())
		if (SweepCalibrationData::check(*data->tipOfProbeCalibration(key)) != SweepCalibrationData::Fault::None)
			failure("calibration file", "a matrix that is not rigid was stored");
	const auto& again = scratchFile(".saved.ucal");
	if (!SweepCalibrationDataIO::save(again, *data))
		failure("calibration file", "a loaded database could not be saved");
	const auto back = SweepCalibrationDataIO::load(again);
	if (!back)
		failure("calibration file", "a saved database does not load");
	if (!(*back == *data))
		failure("calibration file", "a database changed on its way through a file");
}

std::unique_ptr<UltrasoundSweep> smallSweep()
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	ImageDescriptor desc(5121, 6, 4, 1, 1);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<std::uint8_t>>(desc))));
	auto tracking = std::make_unique<TrackingSequence>("probe");
	tracking->add(Eigen::Matrix4d::Identity());
	tracking->setTrackerID(TrackerID("0", "EM", "Clamp"));
	sweep->addTracking(std::move(tracking));
	auto metadata = std::make_unique<UltrasoundMetadata>();
	metadata->probe = "C5";
	sweep->components(0).add(std::move(metadata));
	return sweep;
}

void sweepCalibrator(std::string_view bytes)
{
	auto tree = PropertiesIO::read(bytes);
	if (!tree)
		return;
	// The file named in the settings is the calibration file reader's business.
	tree->removeParam("calibrationFile");
	SweepCalibrator calibrator;
	calibrator.configure(tree.get());
	auto sweep = smallSweep();
	for (const ProbeTrackerPair& key : calibrator.calibrationData().knownProbeTrackerPairs())
	{
		if (!calibrator.calibrate(*sweep, key))
			failure("sweep calibrator", "a stored calibration could not be applied");
		if (SweepCalibrationData::check(sweep->tracking(-1)->calibration()) != SweepCalibrationData::Fault::None)
			failure("sweep calibrator", "a calibration that is not rigid was applied");
	}
	(void)calibrator.calibrate(sweep.get());
	Properties written;
	calibrator.configuration(&written);
	SweepCalibrator again;
	again.configure(&written);
	if (!(again.calibrationData() == calibrator.calibrationData()) || again.forcesNoProbeNames() != calibrator.forcesNoProbeNames())
		failure("sweep calibrator", "the settings changed on their way through a tree");
}

void needleCalibration(std::string_view bytes)
{
	auto tree = PropertiesIO::read(bytes);
	if (!tree)
		return;
	auto sweep = smallSweep();
	auto needle = std::make_unique<TrackingSequence>("needle");
	for (int f = 0; f < 3; ++f)
	{
		if (f > 0)
			sweep->add(sweep->getShared(0));
		Eigen::Matrix4d tip = Eigen::Matrix4d::Identity();
		tip.block<3, 1>(0, 3) = Eigen::Vector3d(f, 2.0 * f * f, 1.0 - f);
		needle->add(tip);
	}
	sweep->tracking(0)->add(Eigen::Matrix4d::Identity());
	sweep->tracking(0)->add(Eigen::Matrix4d::Identity());
	sweep->addTracking(std::move(needle));
	NeedleSweepCalibrationAlgorithm algorithm(*sweep);
	algorithm.configure(tree.get());
	for (int i = 0; i < algorithm.points().size(); ++i)
	{
		const auto [position, frame] = algorithm.points().imagePoint(i);
		if (frame < 0 || frame >= sweep->size() || !position.allFinite())
			failure("needle calibration", "a point off the sweep was kept");
	}
	Properties written;
	algorithm.configuration(&written);
	NeedleSweepCalibrationAlgorithm again(*sweep);
	again.configure(&written);
	if (!again.points().equals(algorithm.points()))
		failure("needle calibration", "the points changed on their way through a tree");
	const Eigen::Matrix4d before = sweep->tracking(-1)->calibration();
	algorithm.compute();
	const Eigen::Matrix4d after = sweep->tracking(-1)->calibration();
	if (algorithm.status() != 0 && after != before)
		failure("needle calibration", "a refused calibration changed the sweep");
	if (algorithm.status() == 0 && SweepCalibrationData::check(after) != SweepCalibrationData::Fault::None)
		failure("needle calibration", "a calibration that is not rigid was computed");
	(void)algorithm.residualError();
}

void imageCalibration(std::string_view bytes)
{
	auto tree = PropertiesIO::read(bytes);
	if (!tree)
		return;
	auto first = smallSweep(), second = smallSweep();
	UltrasoundCalibration calibration(first.get(), second.get());
	calibration.configure(tree.get());
	Properties written;
	calibration.configuration(&written);
	UltrasoundCalibration again(first.get(), second.get());
	again.configure(&written);
	Properties back;
	again.configuration(&back);
	if (!(back == written))
		failure("image-based calibration", "the settings changed on their way through a tree");
}

void coneCalibration(std::string_view bytes)
{
	auto tree = PropertiesIO::read(bytes);
	if (!tree)
		return;
	auto first = smallSweep(), second = smallSweep();
	UltrasoundConeCalibrationAlgorithm algorithm({first.get(), second.get()});
	algorithm.configure(tree.get());
	if (!(algorithm.phantomScale > 0.0) || !std::isfinite(algorithm.phantomScale) || algorithm.heightEps < 0.0 || algorithm.eps < 0.0 ||
	    algorithm.optimizationThreshold < 0.0 || algorithm.imageFrames < 0 || algorithm.imageBasedRepeats < 0 || algorithm.smoothing < 0 ||
	    algorithm.minFrames < 0 || algorithm.ransacIterations < 0 || algorithm.ransacKeepBest < 1)
		failure("cone calibration", "a value outside its declared range was kept");
	Properties written;
	algorithm.configuration(&written);
	UltrasoundConeCalibrationAlgorithm again({first.get(), second.get()});
	again.configure(&written);
	Properties back;
	again.configuration(&back);
	if (!(back == written))
		failure("cone calibration", "the settings changed on their way through a tree");
}

std::unique_ptr<SharedImageSet> settingsCtVolume()
{
	ImageDescriptor desc(Short, 4, 4, 4, 1);
	desc.setSpacing(Eigen::Vector3d(2.0, 2.0, 2.0), true);
	auto volume = std::make_unique<SharedImageSet>();
	volume->add(MemImage::create(desc));
	volume->setModality(Data::CT);
	return volume;
}

void registrationSettings(std::string_view bytes)
{
	auto tree = PropertiesIO::read(bytes);
	if (!tree)
		return;
	auto sweep = smallSweep();
	auto ct = settingsCtVolume();
	UltrasoundRegistrationAlgorithm algorithm(*sweep, *ct, nullptr);
	algorithm.configure(tree.get());
	(void)AcceptedSettings::unusedKeys(algorithm, *tree);
	const SegmentationWeightingConfig& s = algorithm.p_segmentationWeighting.value();
	if (((algorithm.p_weightingMode & 1) && !std::string(s.modelPath).empty()) && !(s.maxDistance > 0.0 && s.strength >= 0.0 && s.strength <= 1.0))
		failure("registration", "segmentation weighting was switched on with values its checks refuse");
	if (!(s.maxDistance >= 0.0 && s.maxDistance <= 1000.0) || !(s.strength >= 0.0 && s.strength <= 1.0) ||
	    !(algorithm.p_landmarkWeighting->landmarkFWHM >= 0.0 && algorithm.p_landmarkWeighting->landmarkFWHM <= 1000.0))
		failure("registration", "a weighting value outside its declared range was kept");
	Properties written;
	algorithm.configuration(&written);
	if (written.contains("usSegModelPath") || written.contains("globalInit"))
		failure("registration", "an older key was written back");
	auto secondSweep = smallSweep();
	auto secondCt = settingsCtVolume();
	UltrasoundRegistrationAlgorithm again(*secondSweep, *secondCt, nullptr);
	configureFromWritten("registration", again, written);
	Properties back;
	again.configuration(&back);
	// The deformation models' own unit conversions are theirs to keep.
	for (Properties* p : {&written, &back})
	{
		p->removeSubProperties("ProbeCompressionModel");
		p->removeSubProperties("SweepStretchModel");
	}
	if (!(back == written))
		failure("registration", "the settings changed on their way through a tree");

	// The block a pass's volume registration is configured from.
	const Properties* block = tree->subProperties("Registration Algorithm");
	auto usVolume = settingsCtVolume();
	usVolume->setModality(Data::Ultrasound);
	ImageRegistration volumes(*usVolume, *ct, ImageRegistration::Linear, true);
	volumes.configure(block ? block : tree.get());
	int radius = -1;
	volumes.parametric()->similarityParameters().param("patchSize", radius);
	if (radius < 0)
		failure("volume registration", "a negative patch radius was kept");
	Properties volumeWritten;
	volumes.configuration(&volumeWritten);
	// The list its owner checks the kept block against holds what it writes.
	const std::vector<std::string> accepted = AcceptedSettings::paths(ImageRegistration::acceptedSettings());
	for (const std::string& path : AcceptedSettings::paths(volumeWritten))
		if (std::find(accepted.begin(), accepted.end(), path) == accepted.end())
			failure("volume registration", "it writes a setting its list of accepted settings lacks");
	ImageRegistration volumesAgain(*usVolume, *ct, ImageRegistration::Linear, true);
	volumesAgain.configure(&volumeWritten);
	Properties volumeBack;
	volumesAgain.configuration(&volumeBack);
	if (!(volumeBack == volumeWritten))
		failure("volume registration", "the settings changed on their way through a tree");
}

void landmarkSettings(std::string_view bytes)
{
	auto tree = PropertiesIO::read(bytes);
	if (!tree)
		return;
	auto sweep = smallSweep();
	auto ct = settingsCtVolume();
	SweepPointCorrAlgorithm algorithm(*sweep, *ct);
	algorithm.configure(tree.get());
	for (int i = 0; i < algorithm.sweepPoints()->size(); ++i)
		if (const int frame = algorithm.sweepPoints()->imagePoint(i).second; frame < 0 || frame >= sweep->size())
			failure("landmarks", "a sweep landmark on a frame the sweep lacks was kept");
	for (int i = 0; i < algorithm.volumePoints()->size(); ++i)
		if (algorithm.volumePoints()->imagePoint(i).second != 0)
			failure("landmarks", "a volume landmark off the volume's image was kept");
	Properties written;
	algorithm.configuration(&written);
	auto secondSweep = smallSweep();
	auto secondCt = settingsCtVolume();
	SweepPointCorrAlgorithm again(*secondSweep, *secondCt);
	again.configure(&written);
	Properties back;
	again.configuration(&back);
	if (!(back == written))
		failure("landmarks", "the settings changed on their way through a tree");
}

void globalInitSettings(std::string_view bytes)
{
	auto tree = PropertiesIO::read(bytes);
	if (!tree)
		return;
	auto sweep = smallSweep();
	auto ct = settingsCtVolume();
	SweepGlobalInitAlgorithm algorithm(*sweep, *ct);
	algorithm.configure(tree.get());
	// The other plug-ins are absent here: their blocks leave nothing behind.
	Properties written;
	algorithm.configuration(&written);
	if (written.subProperties("Keypoints Algorithm") || written.subProperties("Slice Orientation Algorithm"))
		failure("global initialization", "a block of an algorithm that could not be made was written");
	SweepGlobalInitAlgorithm again(*sweep, *ct);
	configureFromWritten("global initialization", again, written);
	Properties back;
	again.configuration(&back);
	if (!(back == written))
		failure("global initialization", "the settings changed on their way through a tree");
}

void sliceToVolumeSettings(std::string_view bytes)
{
	auto tree = PropertiesIO::read(bytes);
	if (!tree)
		return;
	auto sweep = smallSweep();
	auto ct = settingsCtVolume();
	SliceToVolumeRegistrationAlgorithm algorithm(ct.get(), sweep.get());
	algorithm.configure(tree.get());
	const GlUltrasoundSimulation& sim = *algorithm.simulation();
	if (sim.LC2PatchSize < 1 || sim.downsampling < 1)
		failure("slice-to-volume registration", "a patch size or downsampling below 1 was kept");
	if (algorithm.similarityMeasure() < 0 || algorithm.similarityMeasure() > 7)
		failure("slice-to-volume registration", "a similarity measure outside 0 to 7 was kept");
	for (float f : {sim.attenuation, sim.gain, sim.deformation, sim.compression})
		if (!std::isfinite(f) || f < 0.f)
			failure("slice-to-volume registration", "a fraction that is no number or negative was kept");
	Properties written;
	algorithm.configuration(&written);
	auto secondSweep = smallSweep();
	auto secondCt = settingsCtVolume();
	SliceToVolumeRegistrationAlgorithm again(secondCt.get(), secondSweep.get());
	configureFromWritten("slice-to-volume registration", again, written);
	Properties back;
	again.configuration(&back);
	if (!(back == written))
		failure("slice-to-volume registration", "the settings changed on their way through a tree");
}

void boneSegmentationSettings(std::string_view bytes)
{
	auto tree = PropertiesIO::read(bytes);
	if (!tree)
		return;
	auto sweep = smallSweep();
	BoneSegmentationAlgorithm algorithm({sweep.get()});
	algorithm.configure(tree.get());
	if (algorithm.sliceStep.value() < 1)
		failure("bone segmentation", "a slice step below 1 was kept");
	Properties written;
	algorithm.configuration(&written);
	BoneSegmentationAlgorithm again({sweep.get()});
	again.configure(&written);
	Properties back;
	again.configuration(&back);
	if (!(back == written))
		failure("bone segmentation", "the settings changed on their way through a tree");
}

void disaRegistrationSettings(std::string_view bytes)
{
	auto tree = PropertiesIO::read(bytes);
	if (!tree)
		return;
	auto sweep = smallSweep();
	auto ct = settingsCtVolume();
	auto probe = std::make_shared<GlProbeDeformation>();
	ct->setDeformation(probe, -1);
	UltrasoundDISARegistrationAlgorithm algorithm(*sweep, *ct, nullptr);
	algorithm.configure(tree.get());
	if (!(algorithm.p_spacing.value() > 0.0))
		failure("learned-feature registration", "a spacing that is not positive was kept");
	if (algorithm.p_mode.value() < 0 || algorithm.p_mode.value() > 1 || algorithm.p_weighting.value() < 0 || algorithm.p_weighting.value() > 2)
		failure("learned-feature registration", "a mode or weighting outside its values was kept");
	if ((ct->deformation(-1) == probe) != algorithm.p_probeDeformation.value())
		failure("learned-feature registration", "the volume's probe model does not follow the probe deformation setting");
	Properties written;
	algorithm.configuration(&written);
	auto secondSweep = smallSweep();
	auto secondCt = settingsCtVolume();
	UltrasoundDISARegistrationAlgorithm again(*secondSweep, *secondCt, nullptr);
	again.configure(&written);
	Properties back;
	again.configuration(&back);
	if (!(back == written))
		failure("learned-feature registration", "the settings changed on their way through a tree");
}

}    // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
	static const bool quiet = [] {
		Log::setConsoleLevel(100);
		return true;
	}();
	(void)quiet;
	const std::string_view bytes(reinterpret_cast<const char*>(data), size);
	calibrationFile(bytes);
	sweepCalibrator(bytes);
	needleCalibration(bytes);
	imageCalibration(bytes);
	coneCalibration(bytes);
	registrationSettings(bytes);
	landmarkSettings(bytes);
	globalInitSettings(bytes);
	sliceToVolumeSettings(bytes);
	boneSegmentationSettings(bytes);
	disaRegistrationSettings(bytes);
	return 0;
}
