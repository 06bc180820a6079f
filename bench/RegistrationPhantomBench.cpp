// Whole registration runs on data whose truth is known, one run per
// benchmark, with their errors as counters (the accuracy figures are too
// slow for the sanitizer tests; those run shortened forms):
//
// - mode 3 (translation search, then local rigid) at a target spacing of
//   1 mm, the phantom recording (20 frames 128 pixels wide) against the
//   phantom's CT moved by each of six offsets (10 mm along one axis with 10°
//   about another), either side moving: "mm" mean error at the sweep's fan
//   corners, "deg" turn left, "evals" of the last pass;
// - mode 7 (with the affine pass) from the first two offsets: "scale%" the
//   largest departure of the found change's scales from 1; mode 3 followed
//   by the affine pass with the scales but not the shears; where LC2 holds
//   each entry of the affine change from the truth, and how firmly; mode 7
//   and those entries again on the phantom whose bone has a relief;
// - mode 3 from the two offsets that ended turned 1.3° about depth on the
//   CT sampled at its voxel centres, with the
//   local pass as an extended search, and from all six with a larger LC2
//   patch; the LC2 along turns around where the pass ends; the scale along
//   each of the phantom's axes LC2 prefers, on the recording and on
//   ultrasound volumes made from the phantom or from the CT (below);
// - mode 2 with probe compression on the recording made with the probe
//   pressing the phantom (amplitude 0.05), the CT at rest moved 3 mm and 2°:
//   "mm", "deg" and "amp%" the amplitude's error in percent of 0.05;
// - SpinePhantomFreehand against its published reconstruction by NCC, the
//   sweep moved 3 mm along each axis in turn (frame by frame and on the
//   compounded volume): "mm" mean error at the fan corners;
// - an initialisation followed by the local rigid pass at 1 mm, the phantom
//   recording (40 frames 128 pixels wide, seeds 2024, 7 and 99) against its
//   CT moved 20 mm and turned 10° (as the global-initialisation guide moves
//   it): range(0) 1 the global initialisation from prediction maps (the
//   other plug-in's skin segmentation stood in for), 2 the learned-feature
//   global search (with the networks in TALVOREN_DISA_MODELS when it names
//   a folder holding us-Torch.yaml and volume-Torch.yaml, as in
//   bench_disa_phantom). "mm" mean error at the fan corners, "worst mm" of the
//   frames' centres, "deg"; "init mm"/"init deg" the initialisation's move
//   as the result table gives it ("Inter-RelTrans", "Inter-RelRot") and
//   "start mm"/"start deg" the move back to the truth, by the same measure;
//   "cost" the pass's best LC2, and "truth cost"/"truth deg"/"truth mm"
//   the same pass started at the truth (LC2's own optimum nearby: a higher
//   LC2 there than at the run's end says the run stopped short) and
//   "restart cost"/"restart deg" the pass run again from its end (whether
//   it stopped short or sits on an optimum of its own);
// - the global initialisation's command followed by the local rigid pass,
//   in this process and through the programs as a new user runs them, and
//   in this process with the CT moved by a nanometre (how far one run's
//   figures can be trusted);
// - mode 2 from the truth with the CT's grid moved by fractions of a voxel
//   (the content in place): whether the grid's phase holds the optimum;
// - mode 2 from the truth by the hand's tilt, the speckle, the compounded
//   volume's content and grid; and whether the compounding itself keeps a
//   sweep's content in place when the hand tilts (each case says how).
#include "bench/BenchGl.h"
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Resource.h"
#include "sdk/lib/CsvTable.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/TalvorenFile.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/Optimizer.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/ImageRegistration.h"
#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"
#include "sdk/lib/CostFunction.h"
#include "sdk/lib/OptimizerNL.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "tests/us/compounding/WaveField.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tests/us/registration/SkinSegmentationStandIn.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/plugin/Repository_TalvorenUSModels.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/compounding/GlSweepCompounding.h"
#include "sdk/lib/OwningDataList.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include <unistd.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

/// The recording of `frames` frames `width` pixels wide (0: the probe's own
/// 0.3 mm pixels) of the phantom with a bone relief `relief` mm high (0: the
/// plane bone of the tool's default phantom), made once.
const Tools::FreehandRecording& recording(int frames = 20, int width = 128, int relief = 0)
{
	static std::map<std::tuple<int, int, int>, std::unique_ptr<Tools::FreehandRecording>> made;
	std::unique_ptr<Tools::FreehandRecording>& r = made[{frames, width, relief}];
	if (!r)
	{
		Tools::FreehandRecording::Settings settings;
		settings.frames = frames;
		settings.frameWidth = width;
		settings.phantom.boneRelief = double(relief);
		r = std::make_unique<Tools::FreehandRecording>(settings);
	}
	return *r;
}

void phantomRun(benchmark::State& state, int mode, const Tools::FreehandRecording& recording, double searchRange = 0.0, int searchCount = 0,
                int patchRadius = 3)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const PhantomRegistrationOffset& c = phantomRegistrationOffsets().at(size_t(state.range(0)));
	PhantomRegistrationError e;
	int evaluations = 0;
	double cost = 0.0;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(recording);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(recording, c.offset);
		UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(mode));
		registration.setTargetVolumeSpacing(1.0);
		registration.setUltrasoundIsMoving(c.usMoving);
		registration.setExtendedSearch(searchRange, searchCount);
		registration.p_advanced->lc2PatchRadius = patchRadius;
		state.ResumeTiming();
		registration.compute();
		state.PauseTiming();
		if (registration.status() != Algorithm::Success)
			state.SkipWithError("The registration failed.");
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		evaluations = registration.optimizer() ? registration.optimizer()->numberOfEvaluations() : 0;
		cost = registration.optimizer() ? registration.optimizer()->bestCost() : 0.0;
		state.ResumeTiming();
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["evals"] = evaluations;
	state.counters["cost"] = cost;    // the last pass's best: which of two end poses the measure prefers
	state.counters["usMoving"] = c.usMoving ? 1 : 0;
	// The turn left about the phantom's axes: the same at every start when
	// the measure's optimum, not the search, holds it there.
	state.counters["rx"] = e.pose.at(3);
	state.counters["ry"] = e.pose.at(4);
	state.counters["rz"] = e.pose.at(5);
	if (mode & UltrasoundRegistrationAlgorithm::LocalAffine)
	{
		state.counters["scale%"] = 100.0 * (phantomRegistrationScale(e.error).array() - 1.0).abs().maxCoeff();
		// Along the phantom's own axes (x across, y depth, z along the
		// sweep): a scale along one of them only points at that axis's
		// geometry (pixel spacing, frame spacing), not at the measure.
		const Eigen::Matrix4d toPhantom = Tools::FreehandRecording::phantomToReference().inverse();
		const Eigen::Matrix3d a = (toPhantom * e.error * toPhantom.inverse()).block<3, 3>(0, 0);
		state.counters["sx%"] = 100.0 * (a.col(0).norm() - 1.0);
		state.counters["sy%"] = 100.0 * (a.col(1).norm() - 1.0);
		state.counters["sz%"] = 100.0 * (a.col(2).norm() - 1.0);
	}
}

void BM_Mode3FromOffset(benchmark::State& state) { phantomRun(state, 3, recording()); }
BENCHMARK(BM_Mode3FromOffset)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same on the recording `talvoren-phantom generate` writes by default
// (160 frames at the probe's own pixels), the data the oracle is claimed on.
void BM_Mode3FromOffsetDefaultRecording(benchmark::State& state) { phantomRun(state, 3, recording(160, 0)); }
BENCHMARK(BM_Mode3FromOffsetDefaultRecording)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The local rigid pass as an extended search: range(1) millimetres and
// degrees around the translation search's pose, range(2) starts.
void BM_Mode3ExtendedSearch(benchmark::State& state) { phantomRun(state, 3, recording(), double(state.range(1)), int(state.range(2))); }
BENCHMARK(BM_Mode3ExtendedSearch)->ArgsProduct({{1, 5}, {3}, {4}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// range(1): the LC2 patch radius (3 by default).
void BM_Mode3PatchRadius(benchmark::State& state) { phantomRun(state, 3, recording(), 0.0, 0, int(state.range(1))); }
BENCHMARK(BM_Mode3PatchRadius)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {5}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Mode7FromOffset(benchmark::State& state) { phantomRun(state, 7, recording()); }
BENCHMARK(BM_Mode7FromOffset)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Mode7FromOffsetDefaultRecording(benchmark::State& state) { phantomRun(state, 7, recording(160, 0)); }
BENCHMARK(BM_Mode7FromOffsetDefaultRecording)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Mode 7 on the phantom whose bone has a relief (`generate --bone-relief`):
// ridges across and along the sweep that a scale or shear moves, where the
// plane bone slides along itself. range(0): the start offset (0 and 1, as
// BM_Mode7FromOffset), range(1): 0 the oracle's 20-frame recording, 1 the
// default recording, range(2): the relief's height (mm). Counters as
// phantomRun's. Measured with a 4 mm relief: 0.31 % from both starts on 20
// frames (1.15 and 2.48 % on the plane bone), 1.07 and 1.08 % on the
// default recording, there nearly all of it in depth (0.96 and 0.94 %),
// which the 8 mm relief holds closer: 0.70 and 0.74 % there, 0.37 and
// 0.33 % on 20 frames.
void BM_Mode7OnBoneRelief(benchmark::State& state)
{
	const int relief = int(state.range(2));
	phantomRun(state, 7, state.range(1) == 0 ? recording(20, 128, relief) : recording(160, 0, relief));
}
BENCHMARK(BM_Mode7OnBoneRelief)->ArgsProduct({{0, 1}, {0, 1}, {4, 8}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What a user can run instead where the structures leave the shears open:
// mode 3, then the affine pass alone (mode 4) with the block's optimiser
// selecting the pose and the three scales, not the shears. range(0): the
// start offset (0 and 1, as BM_Mode7FromOffset), range(1): 0 the oracle's
// 20-frame recording, 1 the default recording. Counters as phantomRun's.
void BM_Mode3ThenScalesOnly(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const PhantomRegistrationOffset& c = phantomRegistrationOffsets().at(size_t(state.range(0)));
	const Tools::FreehandRecording& made = state.range(1) == 0 ? recording() : recording(160, 0);
	PhantomRegistrationError e;
	int evaluations = 0;
	for (auto _ : state)
	{
		auto sweep = phantomRegistrationSweep(made);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(made, c.offset);
		for (int mode : {3, 4})
		{
			UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
			registration.setUltrasoundIsMoving(c.usMoving);
			registration.setTargetVolumeSpacing(1.0);
			if (mode == 4)
			{
				Properties settings;
				settings.setParam("transformationMode", 4);
				settings.addSubProperties("Registration Algorithm")
				    ->addSubProperties("Optimizer")
				    ->setParam("selection", std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0});
				registration.configure(&settings);
			}
			registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(mode));
			registration.compute();
			if (registration.status() != Algorithm::Success)
				state.SkipWithError("The registration failed.");
			evaluations = registration.optimizer() ? registration.optimizer()->numberOfEvaluations() : 0;
		}
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["evals"] = evaluations;
	state.counters["scale%"] = 100.0 * (phantomRegistrationScale(e.error).array() - 1.0).abs().maxCoeff();
}
BENCHMARK(BM_Mode3ThenScalesOnly)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Where LC2's optimum lies on the phantom: mode 2 started at the truth (CT
// moving), on variants of the recording. range(0): 0 as the oracle's
// recording, 1 without speckle, 2 another seed, 3 the default recording (160
// frames at the probe's pixels). The speckle is a field fixed in the
// phantom, the same in every frame that crosses a point: more frames do not
// average it away, and the turn it leaves changes with the seed.
void BM_Mode2FromTruth(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const int variant = int(state.range(0));
	Tools::FreehandRecording::Settings settings;
	settings.frames = variant == 3 ? 160 : 20;
	settings.frameWidth = variant == 3 ? 0 : 128;
	if (variant == 1)
		settings.speckleContrast = 0.0;
	if (variant == 2)
		settings.seed = 7;
	const Tools::FreehandRecording made(settings);
	PhantomRegistrationError e;
	double cost = 0.0;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(made);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(made, {0, 0, 0, 0, 0, 0});
		UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(1.0);
		state.ResumeTiming();
		registration.compute();
		state.PauseTiming();
		if (registration.status() != Algorithm::Success)
			state.SkipWithError("The registration failed.");
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		cost = registration.optimizer() ? registration.optimizer()->bestCost() : 0.0;
		state.ResumeTiming();
	}
	state.counters["cost"] = cost;
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["rx"] = e.pose.at(3);
	state.counters["ry"] = e.pose.at(4);
	state.counters["rz"] = e.pose.at(5);
	state.counters["depth"] = e.shift.y();
}
BENCHMARK(BM_Mode2FromTruth)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The recording the tilt, initialisation and learned-start cases share:
// 40 frames 128 pixels wide of the phantom drawn with `seed`.
Tools::FreehandRecording::Settings fortyFrameRecording(std::int64_t seed)
{
	Tools::FreehandRecording::Settings settings;
	settings.frames = 40;
	settings.frameWidth = 128;
	settings.seed = std::uint64_t(seed);
	return settings;
}

// The same from the truth on the global initialisation's recording (40
// frames 128 pixels wide): range(0) the seed, range(1) the hand's tilt in
// tenths of a degree, range(2) 0 without speckle, range(3) what the
// registration gets as the compounded sweep: 0 the frames compounded as it
// compounds them; 1 that volume with every voxel the frames reached holding
// the phantom's own grey value at its centre (no frame, no interpolation:
// only the region the frames cover is left of the sweep); 2 the same on a
// grid along the world's axes; 3 to 6 the frames compounded on the grid of
// bounding-box mode range(3) - 3 (world axes, frame normal, the default
// heuristic box, minimal fit). Whether the turn left follows the hand's
// tilting, the speckle the frames cross, the compounding of the frames or
// the grid the volume is sampled on.
void BM_Mode2FromTruthByTilt(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	Tools::FreehandRecording::Settings settings = fortyFrameRecording(state.range(0));
	settings.motion.tilt = 0.1 * double(state.range(1));
	if (state.range(2) == 0)
		settings.speckleContrast = 0.0;
	const Tools::FreehandRecording made(settings);
	PhantomRegistrationError e;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(made);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(made, {0, 0, 0, 0, 0, 0});
		UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(1.0);
		if (state.range(3) >= 1)
			registration.compoundingOverride = [&made, &state](UltrasoundSweep& frames, double spacing) -> std::unique_ptr<SharedImageSet> {
				GlSweepCompounding compounding(frames);
				compounding.setSpacing(spacing);
				if (state.range(3) >= 3)
				{
					compounding.setBoundingBoxMode(GlSweepCompounding::BoundingBoxMode(state.range(3) - 3));
					compounding.compute();
					return compounding.takeOutput().extractFirstImage();
				}
				if (state.range(3) >= 2)
					compounding.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
				compounding.compute();
				auto volume = compounding.takeOutput().extractFirstImage();
				if (!volume)
					return nullptr;
				auto* mem = dynamic_cast<TypedImage<std::uint8_t>*>(volume->mem(0));
				const ImageDescriptor& d = mem->descriptor();
				const Eigen::Matrix4d toPhantom = Tools::FreehandRecording::phantomToReference().inverse() * volume->matrix(0) * d.pixelToImageMatrix();
				for (int k = 0; k < d.slices(); ++k)
					for (int j = 0; j < d.height(); ++j)
						for (int i = 0; i < d.width(); ++i)
						{
							std::uint8_t& v = mem->pointer()[(size_t(k) * size_t(d.height()) + size_t(j)) * size_t(d.width()) + size_t(i)];
							if (v != 0)
								v = std::uint8_t(std::clamp(std::lround(made.phantom().echogenicity((toPhantom * Eigen::Vector4d(i, j, k, 1)).head<3>(),
								                                                                    d.spacing().y())), 1L, 255L));
						}
				volume->get(0)->setDirtyMem();
				return volume;
			};
		state.ResumeTiming();
		registration.compute();
		state.PauseTiming();
		if (registration.status() != Algorithm::Success)
			state.SkipWithError("The registration failed.");
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		state.ResumeTiming();
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["rx"] = e.pose.at(3);
	state.counters["ry"] = e.pose.at(4);
	state.counters["rz"] = e.pose.at(5);
}
BENCHMARK(BM_Mode2FromTruthByTilt)->ArgsProduct({{2024, 7, 99}, {25, 0}, {1, 0}, {0}})
    ->ArgsProduct({{2024, 7, 99}, {25, 0}, {0}, {1, 2}})
    ->ArgsProduct({{2024, 7, 99}, {25}, {1}, {3, 4, 6}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

/// The registration's data prepared and its affine pass's registration object,
/// or null with the benchmark marked as skipped.
ImageRegistration* phantomPreparedAffinePass(UltrasoundRegistrationAlgorithm& registration, benchmark::State& state)
{
	if (!registration.prepareData())
	{
		state.SkipWithError("The registration could not prepare its data.");
		return nullptr;
	}
	auto* pass = dynamic_cast<ImageRegistration*>(registration.prepareRegAlgorithm(2));
	if (!pass)
		state.SkipWithError("No registration object.");
	return pass;
}

/// The phantom's grey values without speckle (a pixel of `footprint`
/// millimetres in depth) at every voxel of `volume` that holds data: the
/// compounded sweep's coverage with what the frames would show if they held
/// no speckle and no frame geometry came between.
void fillWithPhantomEchoes(SharedImageSet& volume, const Tools::Phantom& phantom, double footprint, int fill = 0)
{
	MemImage& image = *volume.mem(0);
	const Eigen::Vector3i d = image.descriptor().dimensions();
	const Eigen::Matrix4d toPhantom = Tools::FreehandRecording::phantomToReference().inverse() * volume.matrix(0) * image.descriptor().pixelToImageMatrix();
	for (int z = 0; z < d.z(); ++z)
		for (int y = 0; y < d.y(); ++y)
			for (int x = 0; x < d.x(); ++x)
				if (image.valueAsDouble(x, y, z) != 0.0)
				{
					const Eigen::Vector3d p = (toPhantom * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
					double v = phantom.echogenicity(p, footprint);
					if (fill == 1)
						v = 0.1 * (Tools::Phantom::hounsfieldOf(phantom.tissue(p)) + 200.0);
					if (fill == 2)
						v = phantom.echogenicity(p);
					if (fill >= 3)
					{
						const Tools::Phantom::Tissue t = phantom.tissue(p);
						using T = Tools::Phantom::Tissue;
						v = 0.1 * (Tools::Phantom::hounsfieldOf(t) + 200.0);
						if (fill == 3 && (t == T::Vessel))
							v = 6.0;
						if (fill == 4 && (t == T::Gel || t == T::Skin))
							v = t == T::Gel ? 4.0 : 175.0;
						if (fill == 5 && (t == T::Bone || t == T::Shadow))
							v = t == T::Bone ? 240.0 : 18.0;
						if (fill == 6 && (t == T::Fascia))
							v = 205.0;
					}
					image.setValueFromDouble(std::clamp(std::round(v), 1.0, 255.0), x, y, z);
				}
}

// Which scale along the phantom's depth LC2 prefers: the registration's own
// measure (compounded sweep at 1 mm, the CT at 1 mm, LC2 radius 3) with the
// CT at its truth but for a scale along depth about the ultrasound's centre,
// from -6 % to +6 % in steps of 0.5 %. "best%" the scale of the highest LC2
// (parabola through the best step and its neighbours); "x%"/"z%" the same
// across and along the sweep, where the layers leave LC2 nearly flat.
// range(0): 0 the oracle's recording, 1 without speckle, 2 its compounded
// coverage filled with the phantom's grey values (no frames, no speckle), 3
// the default recording (160 frames at 0.3 mm); the coverage filled with
// 4 a linear function of the CT's Hounsfield values (the unbiased case),
// 5 the grey values sampled at points (echo lines as thin as they are), and
// the linear function but for 6 the vessel, 7 the gel and skin, 8 the bone's
// echo and shadow, 9 the fascia drawn as the frames show them (the linear
// function clips the air at 1). Measured on the CT sampled at its voxel
// centres (air above the skin, the skin between two rows of them): 0
// +0.48 %, 1 +0.47 %, 2 +0.54 %, 3 +0.55 %, 4 +0.10 %, 5 -0.002 %, 6
// +0.09 %, 7 -0.81 %, 8 +1.36 %, 9 -0.23 %. While the CT read the gel as
// water (0 HU): 0 +3.3 %, 1 +3.3 %, 2 +3.1 %, 3 +2.2 %, 4 -0.04 %, 5
// +4.4 %, 6 -0.04 %, 7 +5.1 %, 8 +0.1 %, 9 +0.4 %: the skin made it, its
// strongest edge then the skin's lower border (40 against the fat's -100),
// where LC2's gradient term put the skin's echo; stretching the CT in depth
// about the ultrasound's centre lifted that edge onto the echo. With air
// on the domain's grid (the skin on a row of voxel centres, the body half a
// voxel thicker): 0 +1.66 %, 2 +1.75 %, 7 -2.9 %.
void BM_ScaleLC2Prefers(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const int variant = int(state.range(0));
	Tools::FreehandRecording::Settings settings;
	settings.frames = variant == 3 ? 160 : 20;
	settings.frameWidth = variant == 3 ? 0 : 128;
	if (variant == 1)
		settings.speckleContrast = 0.0;
	const Tools::FreehandRecording made(settings);
	const Eigen::Matrix4d toWorld = Tools::FreehandRecording::phantomToReference();
	const int fill = variant >= 4 ? variant - 3 : 0;
	double best[3] = {0.0, 0.0, 0.0};
	for (auto _ : state)
	{
		auto sweep = phantomRegistrationSweep(made);
		PhantomMovedCt ct = phantomMovedCt(made, {0, 0, 0, 0, 0, 0});
		UltrasoundRegistrationAlgorithm registration(*sweep, *ct.ct, nullptr);
		registration.setTargetVolumeSpacing(1.0);
		if (variant == 2 || variant >= 4)
			registration.compoundingOverride = [&](UltrasoundSweep& s, double spacing) {
				GlSweepCompounding compounding(s);
				compounding.setSpacing(spacing);
				compounding.compute();
				OwningDataList output = compounding.takeOutput();
				std::unique_ptr<SharedImageSet> volume = output.extractFirstImage();
				if (volume)
					fillWithPhantomEchoes(*volume, made.phantom(), spacing, fill);
				return volume;
			};
		ImageRegistration* pass = phantomPreparedAffinePass(registration, state);
		if (!pass)
			return;
		SharedImageSet& reference = pass->image2();
		const Eigen::Matrix4d start = reference.matrix(-1);
		const Eigen::Vector3d centre = pass->image1().matrix(-1).block<3, 1>(0, 3);
		for (int axis = 0; axis < 3; ++axis)
		{
			std::vector<double> values;
			const int steps = 12;
			for (int k = -steps; k <= steps; ++k)
			{
				// A scale along the phantom's axis through the ultrasound's centre.
				Eigen::Matrix4d scale = Eigen::Matrix4d::Identity();
				scale(axis, axis) = 1.0 + 0.005 * k;
				Eigen::Matrix4d rotate = Eigen::Matrix4d::Identity();
				rotate.block<3, 3>(0, 0) = toWorld.block<3, 3>(0, 0);
				Eigen::Matrix4d move = Eigen::Matrix4d::Identity();
				move.block<3, 1>(0, 3) = centre;
				reference.setMatrix(move * rotate * scale * rotate.transpose() * move.inverse() * start, -1);
				values.push_back(pass->parametric()->currentSimilarity());
			}
			reference.setMatrix(start, -1);
			const size_t i = size_t(std::max_element(values.begin(), values.end()) - values.begin());
			double offset = 0.0;
			if (i > 0 && i + 1 < values.size())
			{
				const double a = values[i - 1], b = values[i], c = values[i + 1];
				const double curvature = a - 2.0 * b + c;
				offset = curvature < 0.0 ? 0.5 * (a - c) / curvature : 0.0;
			}
			best[axis] = 0.5 * (double(int(i) - steps) + offset);
		}
	}
	state.counters["x%"] = best[0];
	state.counters["best%"] = best[1];
	state.counters["z%"] = best[2];
}
BENCHMARK(BM_ScaleLC2Prefers)->DenseRange(0, 9)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Where LC2 puts the affine pass's nine linear entries on the phantom, and
// where the affine pass ends, both from the truth (CT moving): the entries
// of the change's 3 × 3 part along the phantom's axes (x across, y depth, z
// along the sweep) about the ultrasound's centre. For each entry the LC2 of
// that entry moved by -3 % to +3 % in steps of 0.25 %: "pK%" the entry LC2
// prefers (parabola through the best step and its neighbours), "cK" the drop
// of LC2 for 1 % (the curvature: how firmly it is held); "eK%" the entry
// where the affine pass (mode 4) ends; "scale%" the largest departure of the
// pass's scales from 1. K = 3·row + column, 4 is the depth's scale, 0 and 8
// the scales across and along. range(0): 0 the oracle's 20-frame recording,
// 1 the default recording; range(1): the target spacing in tenths of a mm;
// range(2): -1 the frames compounded, or their coverage filled as
// BM_ScaleLC2Prefers fills it (0 the phantom's grey values, 1 a linear
// function of the CT's Hounsfield values: the measure's own view of the
// geometry, nothing drawn in between).
void affineEntriesFromTruth(benchmark::State& state, int relief)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const Tools::FreehandRecording& made = state.range(0) == 0 ? recording(20, 128, relief) : recording(160, 0, relief);
	const double spacing = 0.1 * double(state.range(1));
	const int fill = int(state.range(2));
	const Eigen::Matrix4d toWorld = Tools::FreehandRecording::phantomToReference();
	double preferred[9] = {}, curvature[9] = {}, ended[9] = {}, scale = 0.0;
	auto filled = [&](UltrasoundSweep& s, double at) {
		GlSweepCompounding compounding(s);
		compounding.setSpacing(at);
		compounding.compute();
		std::unique_ptr<SharedImageSet> volume = compounding.takeOutput().extractFirstImage();
		if (volume)
		{
			fillWithPhantomEchoes(*volume, made.phantom(), at, fill);
			volume->get(0)->setDirtyMem();
		}
		return volume;
	};
	for (auto _ : state)
	{
		auto sweep = phantomRegistrationSweep(made);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt ct = phantomMovedCt(made, {0, 0, 0, 0, 0, 0});
		{
			UltrasoundRegistrationAlgorithm registration(*sweep, *ct.ct, nullptr);
			registration.setTargetVolumeSpacing(spacing);
			if (fill >= 0)
				registration.compoundingOverride = filled;
			ImageRegistration* pass = phantomPreparedAffinePass(registration, state);
			if (!pass)
				return;
			SharedImageSet& reference = pass->image2();
			const Eigen::Matrix4d start = reference.matrix(-1);
			const Eigen::Vector3d centre = pass->image1().matrix(-1).block<3, 1>(0, 3);
			Eigen::Matrix4d rotate = Eigen::Matrix4d::Identity();
			rotate.block<3, 3>(0, 0) = toWorld.block<3, 3>(0, 0);
			Eigen::Matrix4d move = Eigen::Matrix4d::Identity();
			move.block<3, 1>(0, 3) = centre;
			for (int entry = 0; entry < 9; ++entry)
			{
				std::vector<double> values;
				const int steps = 12;
				for (int k = -steps; k <= steps; ++k)
				{
					Eigen::Matrix4d change = Eigen::Matrix4d::Identity();
					change(entry / 3, entry % 3) += 0.0025 * k;
					reference.setMatrix(move * rotate * change * rotate.transpose() * move.inverse() * start, -1);
					values.push_back(pass->parametric()->currentSimilarity());
				}
				reference.setMatrix(start, -1);
				const size_t i = size_t(std::max_element(values.begin(), values.end()) - values.begin());
				double offset = 0.0;
				if (i > 0 && i + 1 < values.size())
				{
					const double a = values[i - 1], b = values[i], c = values[i + 1];
					const double bend = a - 2.0 * b + c;
					offset = bend < 0.0 ? 0.5 * (a - c) / bend : 0.0;
				}
				preferred[entry] = 0.25 * (double(int(i) - steps) + offset);
				// LC2's drop over 1 % either side of the middle.
				curvature[entry] = values[size_t(steps)] - 0.5 * (values[size_t(steps - 4)] + values[size_t(steps + 4)]);
			}
		}
		UltrasoundRegistrationAlgorithm registration(*sweep, *ct.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalAffine));
		registration.setTargetVolumeSpacing(spacing);
		if (fill >= 0)
			registration.compoundingOverride = filled;
		registration.compute();
		const PhantomRegistrationError e = phantomRegistrationError(*sweep, sweepStart, *ct.ct, ct.truth, corners);
		const Eigen::Matrix4d toPhantom = toWorld.inverse();
		const Eigen::Matrix3d a = (toPhantom * e.error * toPhantom.inverse()).block<3, 3>(0, 0);
		for (int entry = 0; entry < 9; ++entry)
			ended[entry] = 100.0 * (a(entry / 3, entry % 3) - (entry % 4 == 0 ? 1.0 : 0.0));
		scale = 100.0 * (phantomRegistrationScale(e.error).array() - 1.0).abs().maxCoeff();
		state.counters["mm"] = e.mean;
		state.counters["deg"] = e.degrees;
		state.counters["evals"] = registration.optimizer() ? registration.optimizer()->numberOfEvaluations() : 0;
	}
	for (int entry = 0; entry < 9; ++entry)
	{
		state.counters[fmt::format("p{}%", entry)] = preferred[entry];
		state.counters[fmt::format("c{}", entry)] = curvature[entry];
		state.counters[fmt::format("e{}%", entry)] = ended[entry];
	}
	state.counters["scale%"] = scale;
}
void BM_AffineEntriesFromTruth(benchmark::State& state) { affineEntriesFromTruth(state, 0); }
BENCHMARK(BM_AffineEntriesFromTruth)->ArgsProduct({{0, 1}, {10, 5}, {-1}})->ArgsProduct({{0}, {10}, {0, 1}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same on the phantom whose bone has a relief; range(3): its height (mm).
void BM_AffineEntriesOnBoneRelief(benchmark::State& state) { affineEntriesFromTruth(state, int(state.range(3))); }
BENCHMARK(BM_AffineEntriesOnBoneRelief)->ArgsProduct({{0, 1}, {10}, {-1}, {4}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Which drawn structure holds the rigid optimum off the truth: mode 2 started
// at the truth on the oracle's recording, its compounded coverage filled as
// BM_ScaleLC2Prefers fills it: range(0) 0 the phantom's grey values, 1 a
// linear function of the CT's Hounsfield values, 2 to 5 that function but
// for the vessel, the gel and skin, the bone's echo and shadow, the fascia
// drawn as the frames show them, 6 the grey values sampled at points, 7 the
// compounded frames as they are (speckle and all). range(1): the CT's
// spacing in tenths of a millimetre (its grid the tool's: the skin between
// two rows of voxel centres), whether the CT's sampling holds the optimum.
// Mode 2 started at the truth on the oracle's recording against `ct`
// (truth: its matrix at the true pose); with fill >= 0 the compounded
// coverage is filled with the phantom's echoes of that kind.
void mode2FromTruth(benchmark::State& state, const Tools::FreehandRecording& made,
                    const std::function<std::pair<std::unique_ptr<SharedImageSet>, Eigen::Matrix4d>()>& makeCt, int fill)
{
	PhantomRegistrationError e;
	double cost = 0.0;
	for (auto _ : state)
	{
		auto sweep = phantomRegistrationSweep(made);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		auto [ct, truth] = makeCt();
		UltrasoundRegistrationAlgorithm registration(*sweep, *ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(1.0);
		if (fill >= 0)
			registration.compoundingOverride = [&](UltrasoundSweep& s, double spacing) {
				GlSweepCompounding compounding(s);
				compounding.setSpacing(spacing);
				compounding.compute();
				std::unique_ptr<SharedImageSet> volume = compounding.takeOutput().extractFirstImage();
				if (volume)
				{
					fillWithPhantomEchoes(*volume, made.phantom(), spacing, fill);
					volume->get(0)->setDirtyMem();
				}
				return volume;
			};
		registration.compute();
		if (registration.status() != Algorithm::Success)
			state.SkipWithError("The registration failed.");
		e = phantomRegistrationError(*sweep, sweepStart, *ct, truth, corners);
		cost = registration.optimizer() ? registration.optimizer()->bestCost() : 0.0;
	}
	state.counters["cost"] = cost;
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["rx"] = e.pose.at(3);
	state.counters["ry"] = e.pose.at(4);
	state.counters["rz"] = e.pose.at(5);
	state.counters["depth"] = e.shift.y();
}

void BM_Mode2FromTruthByFill(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const int fills[] = {0, 1, 3, 4, 5, 6, 2, -1};
	const int fill = fills[state.range(0)];
	const double ctSpacing = 0.1 * double(state.range(1));
	const Tools::FreehandRecording& made = recording();
	mode2FromTruth(
	    state, made,
	    [&] {
		    PhantomMovedCt moved = phantomMovedCt(made, {0, 0, 0, 0, 0, 0}, ctSpacing);
		    return std::make_pair(std::move(moved.ct), Eigen::Matrix4d(moved.truth));
	    },
	    fill);
}
BENCHMARK(BM_Mode2FromTruthByFill)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {10}})->ArgsProduct({{0, 7}, {5}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Whether the CT's grid holds the rigid optimum: mode 2 started at the
// truth on the oracle's recording with the CT's voxel centres moved
// range(1) hundredths of a voxel deeper than the tool's grid (the content
// staying where it is); range(0) 0 the compounded frames as they are, 1
// their coverage filled with the phantom's grey values (no frames, no
// speckle). Where the optimum lies should not depend on where the voxel
// borders fall. Measured with each voxel the mean over its volume (phases
// 0, 0.25, 0.5, 0.75): the frames end turned -0.81, -0.59, +0.48, -0.69°
// about the across axis and 0.15, 0.19, 0.23, -0.90° about depth, 0.26,
// 0.05, 0.29, 0.46 mm deeper; filled -0.89, -0.93, +0.56, -0.73° and -0.21,
// -0.50, 0.20, -0.25°: the grid's phase still moves the optimum by about a
// degree on these 20 frames (sampled at the voxel centres, half a voxel
// moved the turn about depth of the filled coverage from +1.3 to -0.6°).
void BM_Mode2FromTruthByGridPhase(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const bool filled = state.range(0) == 1;
	const double phase = 0.01 * double(state.range(1));
	const Tools::FreehandRecording& made = recording();
	mode2FromTruth(
	    state, made,
	    [&] {
		    auto ct = made.phantom().rasteriseHounsfield(1.0, Tools::FreehandRecording::phantomToReference(),
		                                                 Tools::Phantom::ctGridShift() + Eigen::Vector3d(0.0, phase, 0.0));
		    const Eigen::Matrix4d truth = ct->matrix(0);
		    return std::make_pair(std::move(ct), truth);
	    },
	    filled ? 0 : -1);
}
BENCHMARK(BM_Mode2FromTruthByGridPhase)->ArgsProduct({{0, 1}, {0, 25, 50, 75}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The landscape the local pass ends in: mode 3 from offset range(0), then
// LC2 with the moving side turned about each of the phantom's axes through
// the ultrasound's centre, from -3 to +3 degrees around where the pass ended
// (printed to the error stream). On the CT sampled at its voxel centres,
// from offset 1 the end pose was a clean
// maximum of the turn about depth (0.59913, falling to 0.5964 at +1.25°
// and 0.5946 at -1.5°): the pose the other offsets reached, 1.46° away,
// was not along a turn alone but with a shift.
void BM_TurnsAfterMode3(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const PhantomRegistrationOffset& c = phantomRegistrationOffsets().at(size_t(state.range(0)));
	for (auto _ : state)
	{
		auto sweep = phantomRegistrationSweep(recording());
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(recording(), c.offset);
		UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(3));
		registration.setTargetVolumeSpacing(1.0);
		registration.setUltrasoundIsMoving(c.usMoving);
		registration.compute();
		const PhantomRegistrationError e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		auto* pass = dynamic_cast<ImageRegistration*>(registration.prepareRegAlgorithm(1));
		if (!pass)
			return;
		SharedImageSet& ct = pass->image2();
		SharedImageSet& us = pass->image1();
		SharedImageSet& moving = pass->parametric()->movesImage2() ? ct : us;
		const Eigen::Matrix4d start = moving.matrix(-1);
		Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
		centre.block<3, 1>(0, 3) = us.matrix(-1).block<3, 1>(0, 3);
		const Eigen::Matrix3d axes = Tools::FreehandRecording::phantomToReference().block<3, 3>(0, 0);
		std::fprintf(stderr, "offset %d: ends %.3f mm %.3f deg (turn about depth %.2f)\n", int(state.range(0)), e.mean, e.degrees, e.pose.at(4));
		for (int axis = 0; axis < 3; ++axis)
			for (int k = -12; k <= 12; ++k)
			{
				Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
				turn.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.25 * k * 3.14159265358979323846 / 180.0, axes.col(axis)).toRotationMatrix();
				moving.setMatrix(centre * turn * centre.inverse() * start, -1);
				std::fprintf(stderr, "  axis %d %+.2f deg: %.6f\n", axis, 0.25 * k, pass->parametric()->currentSimilarity());
			}
		moving.setMatrix(start, -1);
	}
}
BENCHMARK(BM_TurnsAfterMode3)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PressedPhantomWithProbeCompression(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	Tools::FreehandRecording::Settings settings;
	settings.frames = 20;
	settings.frameWidth = 128;
	settings.press = 0.05;
	const Tools::FreehandRecording pressed(settings);
	PhantomRegistrationError e;
	double amplitude = 0.0;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(pressed);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(pressed, {3, -2, 1, 2, 0, -1});
		UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(1.0);
		registration.setProbeCompression(true);
		state.ResumeTiming();
		registration.compute();
		state.PauseTiming();
		if (registration.status() != Algorithm::Success)
			state.SkipWithError("The registration failed.");
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		const auto* probe = dynamic_cast<const GlProbeDeformation*>(registration.deformation());
		amplitude = probe ? probe->deformationAmplitude : 0.0;
		state.ResumeTiming();
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["amp%"] = 100.0 * std::abs(amplitude - settings.press) / settings.press;
	state.counters["amplitude"] = amplitude;
}
BENCHMARK(BM_PressedPhantomWithProbeCompression)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Whether the compounding keeps a sweep's content where its frames put it:
// the recording's poses (range(0) the hand's tilt in tenths of a degree,
// range(1) the seed), every frame's pixels the value of a smooth field of
// world positions (three waves 12 mm long), compounded as the registration
// compounds them. The volume's departure from the field at its voxel
// centres is read as a rigid displacement of its content (least squares on
// the field's gradient, about the voxels' centre): "rx"/"ry"/"rz" degrees
// about the phantom's axes (x across, y depth, z along the sweep),
// "tx"/"ty"/"tz" millimetres along them, "rms" the grey-value residual left.
constexpr double kCompoundingFieldWavelength = 12.0;    // mm

void BM_CompoundedFieldAgainstItsTruth(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	Tools::FreehandRecording::Settings settings;
	settings.frames = int(state.range(2));
	settings.frameWidth = 128;
	settings.seed = std::uint64_t(state.range(1));
	settings.motion.tilt = 0.1 * double(state.range(0));
	const Tools::FreehandRecording made(settings);
	auto sweep = made.poseSweep();
	for (int f = 0; f < sweep->size(); ++f)
	{
		auto image = std::make_shared<TypedImage<std::uint8_t>>(sweep->img(f)->descriptor());
		const ImageDescriptor& d = image->descriptor();
		const Eigen::Matrix4d toWorld = sweep->matrix(f) * d.pixelToImageMatrix();
		for (int j = 0; j < d.height(); ++j)
			for (int i = 0; i < d.width(); ++i)
				image->pointer()[size_t(j) * size_t(d.width()) + size_t(i)] =
				    std::uint8_t(std::lround(Test::waveField((toWorld * Eigen::Vector4d(i, j, 0, 1)).head<3>(), kCompoundingFieldWavelength)));
		sweep->replace(f, std::static_pointer_cast<MemImage>(image));
	}
	sweep->setModality(Data::Ultrasound);
	// A check of the reading: frames turned after their pixels were drawn
	// carry their content along, by range(3) tenths of a degree about the
	// phantom's depth axis through the middle frame.
	if (state.range(3) != 0)
	{
		const Eigen::Matrix4d toReference = Tools::FreehandRecording::phantomToReference();
		Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
		turn.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.1 * double(state.range(3)) * M_PI / 180.0, toReference.block<3, 1>(0, 1)).toRotationMatrix();
		const Eigen::Vector3d centre = sweep->matrix(sweep->size() / 2).block<3, 1>(0, 3);
		turn.block<3, 1>(0, 3) = centre - turn.block<3, 3>(0, 0) * centre;
		sweep->setMatrixToWorld(turn * sweep->matrixToWorld());
	}
	Test::RigidDisplacement found;
	for (auto _ : state)
	{
		UltrasoundRegistrationAlgorithm registration(*sweep, *phantomMovedCt(made, {0, 0, 0, 0, 0, 0}).ct, nullptr);
		registration.setTargetVolumeSpacing(1.0);
		const double spacing = registration.compoundingSpacing(sweep->img(0)->descriptor().spacing().x(), sweep->img(0)->descriptor().spacing().y());
		auto volume = registration.compoundSweep();
		if (!volume)
		{
			state.SkipWithError("The compounding failed.");
			return;
		}
		state.PauseTiming();
		const auto* mem = dynamic_cast<const TypedImage<std::uint8_t>*>(volume->mem(0));
		const ImageDescriptor& d = mem->descriptor();
		const Eigen::Matrix4d toWorld = volume->matrix(0) * d.pixelToImageMatrix();
		auto at = [&](int i, int j, int k) { return mem->pointer()[(size_t(k) * size_t(d.height()) + size_t(j)) * size_t(d.width()) + size_t(i)]; };
		// Voxels whose whole neighbourhood some frame band reached.
		std::vector<Eigen::Vector3d> points;
		std::vector<double> values;
		for (int k = 2; k < d.slices() - 2; ++k)
			for (int j = 2; j < d.height() - 2; ++j)
				for (int i = 2; i < d.width() - 2; ++i)
				{
					bool inside = true;
					for (int dk = -2; dk <= 2 && inside; ++dk)
						for (int dj = -2; dj <= 2 && inside; ++dj)
							for (int di = -2; di <= 2 && inside; ++di)
								inside = at(i + di, j + dj, k + dk) != 0;
					if (!inside)
						continue;
					points.push_back((toWorld * Eigen::Vector4d(i, j, k, 1)).head<3>());
					values.push_back(at(i, j, k));
				}
		found = Test::waveFieldDisplacement(points, values, kCompoundingFieldWavelength);
		state.counters["voxels"] = double(points.size());
		state.counters["spacing"] = spacing;
		state.ResumeTiming();
	}
	const Eigen::Matrix3d toPhantom = Tools::FreehandRecording::phantomToReference().block<3, 3>(0, 0).transpose();
	const Eigen::Vector3d t = toPhantom * found.shift;
	const Eigen::Vector3d w = toPhantom * found.turn * 180.0 / M_PI;
	state.counters["tx"] = t.x();
	state.counters["ty"] = t.y();
	state.counters["tz"] = t.z();
	state.counters["rx"] = w.x();
	state.counters["ry"] = w.y();
	state.counters["rz"] = w.z();
	state.counters["rms"] = found.rms;
}
BENCHMARK(BM_CompoundedFieldAgainstItsTruth)->ArgsProduct({{0, 25}, {2024, 7, 99}, {40}, {0}})->Args({25, 2024, 40, 10})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

/// Where a finished local rigid pass stands against LC2's own optimum, on
/// the very data it ran on (the same compounded sweep and CT grid): the
/// LC2 at its end, at the truth, and at the best point of each of eleven
/// poses on the straight way between them ("path low": the lowest LC2 on
/// that way; below both ends it is a barrier, a local optimum of the
/// pass's own). "truth start": the same pass started at the truth, "truth
/// start deg" how far that one ends turned.
struct LocalPassDiagnosis
{
	double end = 0.0, truth = 0.0, pathLow = 0.0, truthStart = 0.0, truthStartDegrees = 0.0, truthStartMm = 0.0;
};

LocalPassDiagnosis diagnoseLocalPass(UltrasoundRegistrationAlgorithm& registration, UltrasoundSweep& sweep, const Eigen::Matrix4d& sweepStart,
                                     SharedImageSet& ct, const Eigen::Matrix4d& ctTruth, const std::vector<Eigen::Vector3d>& corners)
{
	LocalPassDiagnosis d;
	auto* pass = dynamic_cast<ImageRegistration*>(registration.prepareRegAlgorithm(1));
	if (!pass)
		return d;
	const Eigen::Matrix4d end = ct.matrix(0);
	// The CT's truth against the ultrasound where it stands now.
	const Eigen::Matrix4d truthNow = sweep.matrix(0) * sweepStart.inverse() * ctTruth;
	const Eigen::Matrix4d step = truthNow * end.inverse();
	const Eigen::AngleAxisd turn(Eigen::Matrix3d(step.block<3, 3>(0, 0)));
	// About the ultrasound's centre, as the pass turns.
	const Eigen::Vector3d centre = pass->image1().matrix(-1).block<3, 1>(0, 3);
	const Eigen::Vector3d shift = (step * centre.homogeneous()).head<3>() - centre;
	d.pathLow = 1e300;
	for (int k = 0; k <= 10; ++k)
	{
		const double f = 0.1 * k;
		Eigen::Matrix4d partial = Eigen::Matrix4d::Identity();
		partial.block<3, 3>(0, 0) = Eigen::AngleAxisd(f * turn.angle(), turn.axis()).toRotationMatrix();
		partial.block<3, 1>(0, 3) = centre + f * shift - partial.block<3, 3>(0, 0) * centre;
		ct.setMatrixToWorld(partial * end);
		const double v = pass->parametric()->currentSimilarity();
		d.pathLow = std::min(d.pathLow, v);
		if (k == 0)
			d.end = v;
		if (k == 10)
			d.truth = v;
	}
	ct.setMatrixToWorld(end);
	// The same pass from the truth, on a sweep standing where this one does.
	std::unique_ptr<UltrasoundSweep> again = sweep.clone();
	ct.setMatrixToWorld(truthNow);
	{
		UltrasoundRegistrationAlgorithm fromTruth(*again, ct, nullptr);
		fromTruth.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		fromTruth.setTargetVolumeSpacing(registration.targetVolumeSpacing());
		fromTruth.compute();
		d.truthStart = fromTruth.optimizer() ? fromTruth.optimizer()->bestCost() : 0.0;
		const PhantomRegistrationError e = phantomRegistrationError(*again, sweepStart, ct, ctTruth, corners);
		d.truthStartDegrees = e.degrees;
		d.truthStartMm = e.mean;
	}
	ct.setMatrixToWorld(end);
	return d;
}

void countDiagnosis(benchmark::State& state, const LocalPassDiagnosis& d)
{
	state.counters["LC2 end"] = d.end;
	state.counters["LC2 truth"] = d.truth;
	state.counters["path low"] = d.pathLow;
	state.counters["truth start"] = d.truthStart;
	state.counters["truth start deg"] = d.truthStartDegrees;
}

// One run of the global initialisation then the local rigid pass on
// `made`'s recording, the CT moved 20 mm and 10° and then by `nudge` (part
// of the start, not of the error: the truth moves with it).
void globalInitThenMode2(benchmark::State& state, const Tools::FreehandRecording& made, const Eigen::Matrix4d& nudge, bool diagnose = false,
                         bool initOnly = false)
{
	const Eigen::Matrix4d move = Pose::eulerToMat(std::vector<double>{10.63, -16.41, 12.18, 0, 0, 10});
	PhantomRegistrationError init, e;
	double initWorst = 0.0, worst = 0.0;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(made);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		auto ct = made.phantom().rasteriseHounsfield(1.0, move * Tools::FreehandRecording::phantomToReference(), Tools::Phantom::ctGridShift());
		const Eigen::Matrix4d truth = nudge * move.inverse() * ct->matrix(0);
		// Setting the matrix again rounds it, which alone moves where the run
		// ends; without a nudge the CT keeps the matrix it was made with.
		if (nudge != Eigen::Matrix4d::Identity())
			ct->setMatrixToWorld(nudge * ct->matrixToWorld());
		state.ResumeTiming();
		SweepGlobalInitAlgorithm global(*sweep, *ct);
		global.usePredMap.setValue(true);
		global.compute();
		if (global.status() != Algorithm::Success)
			state.SkipWithError("The global initialisation failed.");
		state.PauseTiming();
		init = phantomRegistrationError(*sweep, sweepStart, *ct, truth, corners);
		initWorst = phantomRegistrationWorstFrame(*sweep, sweepStart, init.error);
		state.ResumeTiming();
		if (initOnly)
			continue;
		UltrasoundRegistrationAlgorithm registration(*sweep, *ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(1.0);
		registration.compute();
		if (registration.status() != Algorithm::Success)
			state.SkipWithError("The registration failed.");
		state.PauseTiming();
		e = phantomRegistrationError(*sweep, sweepStart, *ct, truth, corners);
		worst = phantomRegistrationWorstFrame(*sweep, sweepStart, e.error);
		if (diagnose)
			countDiagnosis(state, diagnoseLocalPass(registration, *sweep, sweepStart, *ct, truth, corners));
		state.ResumeTiming();
	}
	state.counters["init worst mm"] = initWorst;
	state.counters["init deg"] = init.degrees;
	if (!initOnly)
	{
		state.counters["worst mm"] = worst;
		state.counters["deg"] = e.degrees;
		state.counters["mm"] = e.mean;
		state.counters["rx"] = e.pose.at(3);
		state.counters["ry"] = e.pose.at(4);
		state.counters["rz"] = e.pose.at(5);
	}
	state.counters["init rx"] = init.pose.at(3);
	state.counters["init ry"] = init.pose.at(4);
	state.counters["init rz"] = init.pose.at(5);
}

// The global initialisation's command on the recording (40 frames 128
// pixels wide; range(0) the seed, range(1) the hand's tilt in tenths of a
// degree) against its CT moved 20 mm and 10° as the phantom tool writes it
// (grid shifted half a voxel in depth), then the local rigid pass at 1 mm
// as `transformationMode=2` runs it: "init worst mm"/"init deg" after the
// initialisation, "worst mm"/"deg"/"mm" after the pass (the frames'
// centres, the turn, the mean at the fan corners); "rx"/"ry"/"rz" the turn
// left about the phantom's axes.
void BM_GlobalInitThenMode2(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	Tools::FreehandRecording::Settings settings = fortyFrameRecording(state.range(0));
	settings.motion.tilt = 0.1 * double(state.range(1));
	const Tools::FreehandRecording made(settings);
	globalInitThenMode2(state, made, Eigen::Matrix4d::Identity());
}
BENCHMARK(BM_GlobalInitThenMode2)->ArgsProduct({{2024, 7, 99}, {25, 0}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same steps with the CT moved by a nanometre (range(1) picks one of
// seven directions, 0 none). The program path's sweep differs from this
// process's only by 4e-13 mm in its poses (the import composes calibration
// and tracking in another order; pixels, fan and compounded volume are the
// same bytes), and that alone moves the anatomy registration's end: its
// local search stops where the cost has a kink (a flat structure such as
// the bone makes the mean distance V-shaped in depth) and where exactly
// depends on rounding, while the cost still falls along the sweep and
// about the beam. LC2's pass carries the different start on. The spread
// over these runs is what one run's figure is worth. Counters as above,
// with where the pass ends against LC2's own optimum (`diagnoseLocalPass`).
// Before the pass confirmed its end, one draw of seed 2024 stopped at LC2
// 0.6575 (1.77 mm) beside the optimum of 0.6654 the pass reached from the
// truth; confirmed, every draw ends within 0.0003 of the LC2 reached from
// the truth, above the LC2 at the truth itself: on the CT whose voxels hold
// the mean of what they cover, worst frames 0.60-0.76, 0.49-0.54 and
// 0.61-0.73 mm on seeds 2024, 7 and 99. Since the anatomy cost's own
// optimum lies near the truth (the initialisation's step ends 0.7-0.9,
// 0.7-1.0 and 0.9 mm off, BM_GlobalInitNudged), the draws without a nudge
// end 0.64, 0.53 and 0.63 mm off, LC2 within 0.0001 of the pass from the
// truth.
void BM_GlobalInitThenMode2Nudged(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	Tools::FreehandRecording::Settings settings = fortyFrameRecording(state.range(0));
	const Tools::FreehandRecording made(settings);
	const int direction = int(state.range(1));
	Eigen::Matrix4d nudge = Eigen::Matrix4d::Identity();
	if (direction > 0)
		nudge.block<3, 1>(0, 3) = 1e-6 * Eigen::Vector3d(direction & 1 ? 1 : -1, direction & 2 ? 1 : -1, direction & 4 ? 1 : -1).normalized();
	globalInitThenMode2(state, made, nudge, true);
}
BENCHMARK(BM_GlobalInitThenMode2Nudged)->ArgsProduct({{2024, 7, 99}, {0, 1, 2, 3, 4, 5, 6, 7}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The global initialisation alone on the same nudged draws: where its own
// step ends ("init worst mm", "init deg", "init rx/ry/rz"). Over the eight
// draws 0.67-0.93, 0.74-0.99 and 0.92 mm and 1.07-1.83, 0.28-0.51 and
// 0.63° on seeds 2024, 7 and 99, what is left turned about depth;
// before the anatomy cost left the CT's border against the air out and
// placed echoes where they peak against their background, seed 2024 ended
// 3.0 mm and 3.5° off.
void BM_GlobalInitNudged(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const Tools::FreehandRecording made(fortyFrameRecording(state.range(0)));
	const int direction = int(state.range(1));
	Eigen::Matrix4d nudge = Eigen::Matrix4d::Identity();
	if (direction > 0)
		nudge.block<3, 1>(0, 3) = 1e-6 * Eigen::Vector3d(direction & 1 ? 1 : -1, direction & 2 ? 1 : -1, direction & 4 ? 1 : -1).normalized();
	globalInitThenMode2(state, made, nudge, false, true);
}
BENCHMARK(BM_GlobalInitNudged)->ArgsProduct({{2024, 7, 99}, {0, 1, 2, 3, 4, 5, 6, 7}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same as a new user runs it, through the programs beside this one:
// `talvoren-phantom generate --seed range(0)`, the import, the global
// initialisation's command and `US.UltrasoundRegistration` with
// `transformationMode=2` on its outputs; the written files against the
// truth. Counters as above; "init …" after the initialisation.
std::unique_ptr<OwningDataList> loadWritten(const std::filesystem::path& file)
{
	static const bool known = [] {
		registerSweepDataComponents(DataComponentFactory::get());
		TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
		return true;
	}();
	(void)known;
	return DataIO::load(file, nullptr);
}

void BM_CommandLineGlobalInitThenMode2(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
	const std::filesystem::path folder =
	    std::filesystem::temp_directory_path() / ("bench-global-init-" + std::to_string(::getpid()) + "-" + std::to_string(state.range(0)));
	std::filesystem::remove_all(folder);
	std::filesystem::create_directories(folder / "out");
	auto run = [&](const std::string& command) { return std::system(fmt::format("cd '{}' && {} > log.txt 2>&1", folder.string(), command).c_str()) == 0; };
	const std::string host = fmt::format("'{}'", (bin / "talvoren").string());
	PhantomRegistrationError init, e;
	double initWorst = 0.0, worst = 0.0;
	for (auto _ : state)
	{
		if (!run(fmt::format("'{}' generate scan --seed {} --frames 40 --frame-width 128 --ct-offset '10.63 -16.41 12.18 0 0 10'",
		                     (bin / "talvoren-phantom").string(), state.range(0))) ||
		    !run(host + " run US.FreehandUSFileIo --config scan/import.xml --set location=scan/recording.mha -o sweep.tvf") ||
		    !run(host + " run US.SweepGlobalInit --set usePredMap=true sweep.tvf scan/ct.mha -o out/sweep.tvf -o out/ct.tvf") ||
		    !run(host + " run US.UltrasoundRegistration --set transformationMode=2 out/sweep.tvf out/ct.tvf -o out/sweep-fine.tvf -o out/ct-fine.tvf"))
		{
			state.SkipWithError("A command failed (see its log.txt).");
			return;
		}
		state.PauseTiming();
		auto start = loadWritten(folder / "sweep.tvf");
		auto placed = loadWritten(folder / "out/sweep.tvf");
		auto placedCt = loadWritten(folder / "out/ct.tvf");
		auto fine = loadWritten(folder / "out/sweep-fine.tvf");
		auto fineCt = loadWritten(folder / "out/ct-fine.tvf");
		std::string error;
		auto ct = MetaImage::load(folder / "scan/ct.mha", &error);
		auto* sweep0 = start ? dynamic_cast<UltrasoundSweep*>((*start)[0]) : nullptr;
		auto* sweep1 = placed ? dynamic_cast<UltrasoundSweep*>((*placed)[0]) : nullptr;
		auto* sweep2 = fine ? dynamic_cast<UltrasoundSweep*>((*fine)[0]) : nullptr;
		auto* ct1 = placedCt ? dynamic_cast<SharedImageSet*>((*placedCt)[0]) : nullptr;
		auto* ct2 = fineCt ? dynamic_cast<SharedImageSet*>((*fineCt)[0]) : nullptr;
		if (!sweep0 || !sweep1 || !sweep2 || !ct1 || !ct2 || !ct)
		{
			state.SkipWithError("The written files could not be read.");
			return;
		}
		const Eigen::Matrix4d move = Pose::eulerToMat(std::vector<double>{10.63, -16.41, 12.18, 0, 0, 10});
		const Eigen::Matrix4d truth = move.inverse() * ct->matrix(0);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep0);
		init = phantomRegistrationError(*sweep1, sweep0->matrix(0), *ct1, truth, corners);
		initWorst = phantomRegistrationWorstFrame(*sweep1, sweep0->matrix(0), init.error);
		e = phantomRegistrationError(*sweep2, sweep0->matrix(0), *ct2, truth, corners);
		worst = phantomRegistrationWorstFrame(*sweep2, sweep0->matrix(0), e.error);
		state.ResumeTiming();
	}
	std::filesystem::remove_all(folder);
	state.counters["init worst mm"] = initWorst;
	state.counters["init deg"] = init.degrees;
	state.counters["worst mm"] = worst;
	state.counters["deg"] = e.degrees;
	state.counters["mm"] = e.mean;
	state.counters["rx"] = e.pose.at(3);
	state.counters["ry"] = e.pose.at(4);
	state.counters["rz"] = e.pose.at(5);
}
BENCHMARK(BM_CommandLineGlobalInitThenMode2)->Arg(2024)->Arg(7)->Arg(99)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::filesystem::path sampleFolder()
{
	const char* folder = std::getenv("TALVOREN_SAMPLE_DATA");
	return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path(TALVOREN_SOURCE_DIR) / ".." / "shared" / "data";
}

/// Mean distance the frames' fan corners moved from where they were recorded.
double spineCornerError(const UltrasoundSweep& sweep, const std::vector<Eigen::Vector3d>& truth)
{
	const std::vector<Eigen::Vector3d> now = phantomRegistrationCorners(sweep);
	double sum = 0.0;
	for (size_t i = 0; i < now.size(); ++i)
		sum += (now[i] - truth[i]).norm();
	return sum / double(now.size());
}

// range(0): the axis the sweep is moved 3 mm along; range(1): 0 frame by
// frame (US.SliceToVolumeRegistration), 1 on the compounded volume
// (US.UltrasoundRegistration, mode 2, ultrasound moving).
void BM_SpinePhantomNccFrom3mm(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const std::filesystem::path folder = sampleFolder() / "tracked-us";
	std::string error;
	auto reference = MetaImage::load(folder / "SpinePhantomFreehandReconstructed.mha", &error);
	auto sweep = Test::importSpinePhantom(folder / "SpinePhantomFreehand.igs.mha");
	if (!reference || !sweep)
	{
		state.SkipWithError("SpinePhantomFreehand or its reconstruction is not in the sample data folder.");
		return;
	}
	reference->setModality(Data::Ultrasound);
	const std::vector<Eigen::Vector3d> truth = phantomRegistrationCorners(*sweep);
	const Eigen::Matrix4d recorded = sweep->matrixToWorld();
	double mm = 0.0, start = 0.0;
	for (auto _ : state)
	{
		state.PauseTiming();
		Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
		moved(int(state.range(0)), 3) = 3.0;
		sweep->setMatrixToWorld(moved * recorded);
		start = spineCornerError(*sweep, truth);
		state.ResumeTiming();
		if (state.range(1) == 0)
		{
			SliceToVolumeRegistrationAlgorithm registration(reference.get(), sweep.get());
			registration.setSimilarityMeasure(2);
			registration.setSingleFrame(false);
			registration.compute();
			if (registration.status() != Algorithm::Success)
				state.SkipWithError("The registration failed.");
		}
		else
		{
			UltrasoundRegistrationAlgorithm registration(*sweep, *reference, nullptr);
			Properties settings;
			settings.addSubProperties("Registration Algorithm")->addSubProperties("similarity")->setParam("mode", 2);
			registration.configure(&settings);
			registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
			registration.setTargetVolumeSpacing(1.0);
			registration.setUltrasoundIsMoving(true);
			registration.compute();
			if (registration.status() != Algorithm::Success)
				state.SkipWithError("The registration failed.");
		}
		state.PauseTiming();
		mm = spineCornerError(*sweep, truth);
		state.ResumeTiming();
	}
	state.counters["start mm"] = start;
	state.counters["mm"] = mm;
}
BENCHMARK(BM_SpinePhantomNccFrom3mm)->ArgsProduct({{0, 1, 2}, {0, 1}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_InitialisationThenLocalRigid(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const int initialization = int(state.range(0));
	Tools::FreehandRecording::Settings settings = fortyFrameRecording(state.range(1));
	const Tools::FreehandRecording made(settings);
	// 10° about the world's origin, with a translation that leaves the
	// phantom's centre 20 mm from where it was.
	const Eigen::Matrix4d move = Pose::eulerToMat(std::vector<double>{10.63, -16.41, 12.18, 0, 0, 10});
	// The stand-in gives the body the phantom knows, on the CT's grid.
	SkinSegmentationRegistration skin;
	SkinSegmentationStandIn::segment = [&](const SharedImageSet& volume) {
		auto body = made.phantom().rasteriseBody(1.0, move * Tools::FreehandRecording::phantomToReference());
		return body->mem(0)->dimensions() == volume.mem(0)->dimensions() ? std::move(body) : nullptr;
	};
	Repository_TalvorenUSModels models;
	Resource::addRepository(&models);
	const std::filesystem::path table = std::filesystem::temp_directory_path() / ("bench-initialisation-" + std::to_string(::getpid()) + ".csv");
	PhantomRegistrationError e;
	double worst = 0.0, initMm = 0.0, initDeg = 0.0, startMm = 0.0, startDeg = 0.0, cost = 0.0, truthCost = 0.0, restartDeg = 0.0, restartCost = 0.0;
	PhantomRegistrationError truthEnd;
	LocalPassDiagnosis diagnosis;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(made);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomCtMovedInWorld(made, move);
		Pose::distance(moved.ct->matrix(0), moved.truth, startMm, startDeg);
		std::filesystem::remove(table);
		UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(1.0);
		registration.p_initializationMode.setValue(initialization);
		registration.setResultFilename(table.string());
		if (const char* folder = std::getenv("TALVOREN_DISA_MODELS"); folder && *folder && initialization == 2)
			registration.disaInitializationOverride = [folder](UltrasoundDISARegistrationAlgorithm& disa) {
				disa.p_volumeModelPath.setValue((std::filesystem::path(folder) / "volume-Torch.yaml").string());
				disa.p_ultrasoundModelPath.setValue((std::filesystem::path(folder) / "us-Torch.yaml").string());
				disa.compute();
			};
		state.ResumeTiming();
		registration.compute();
		state.PauseTiming();
		if (registration.status() != Algorithm::Success)
			state.SkipWithError("The registration failed.");
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		worst = phantomRegistrationWorstFrame(*sweep, sweepStart, e.error);
		const CsvTable cells = CsvTable::read(table);
		initMm = cells.number(0, cells.requireColumn("Inter-RelTrans"));
		initDeg = cells.number(0, cells.requireColumn("Inter-RelRot"));
		cost = registration.optimizer() ? registration.optimizer()->bestCost() : 0.0;
		diagnosis = diagnoseLocalPass(registration, *sweep, sweepStart, *moved.ct, moved.truth, corners);
		{
			// The pass again from where it ended: a run that stopped short
			// climbs on, one on an optimum of its own stays.
			UltrasoundRegistrationAlgorithm restart(*sweep, *moved.ct, nullptr);
			restart.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
			restart.setTargetVolumeSpacing(1.0);
			restart.compute();
			restartDeg = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners).degrees;
			restartCost = restart.optimizer() ? restart.optimizer()->bestCost() : 0.0;
		}
		// The same pass on the same data started at the truth: where LC2's
		// own optimum lies, and whether the run above stopped short of it.
		auto again = phantomRegistrationSweep(made);
		moved.ct->setMatrixToWorld(moved.truth);
		UltrasoundRegistrationAlgorithm fromTruth(*again, *moved.ct, nullptr);
		fromTruth.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		fromTruth.setTargetVolumeSpacing(1.0);
		fromTruth.compute();
		truthEnd = phantomRegistrationError(*again, sweepStart, *moved.ct, moved.truth, corners);
		truthCost = fromTruth.optimizer() ? fromTruth.optimizer()->bestCost() : 0.0;
		state.ResumeTiming();
	}
	std::filesystem::remove(table);
	Resource::removeRepository(&models);
	state.counters["mm"] = e.mean;
	state.counters["worst mm"] = worst;
	state.counters["deg"] = e.degrees;
	state.counters["init mm"] = initMm;
	state.counters["init deg"] = initDeg;
	state.counters["start mm"] = startMm;
	state.counters["start deg"] = startDeg;
	state.counters["cost"] = cost;
	state.counters["truth cost"] = truthCost;
	state.counters["truth deg"] = truthEnd.degrees;
	state.counters["truth mm"] = truthEnd.mean;
	state.counters["restart deg"] = restartDeg;
	state.counters["restart cost"] = restartCost;
	state.counters["LC2 truth"] = diagnosis.truth;
	state.counters["path low"] = diagnosis.pathLow;
}
BENCHMARK(BM_InitialisationThenLocalRigid)->ArgsProduct({{1, 2}, {2024, 7, 99}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Where the anatomy registration's own cost has its optimum on the global
// initialisation's recording (range(0) the seed) against the phantom tool's
// CT put back at its truth: the cost at the truth, then a local search from
// the truth, restarted from its end until it stays ("opt worst mm"/"opt
// deg": the frames' centres and the turn there, "opt rx/ry/rz" about the
// phantom's axes, y its depth), and the cost along the turn about the beam
// through the truth ("turn min deg": where it is lowest, in steps of 0.5°).
// "search cost/worst mm/deg": the whole search from the CT moved 20 mm and
// 10°, where it ends. On standard error: how far the echoes and the CT's
// surface points lie under the phantom's skin, fascia and bone (along
// depth). range(1) 1: the optimum for each group of the structure voxels
// alone (the skin's, the fascia's, the bone's and the rest, seen through a
// map that holds only them, placed on voxel centres). Before the anatomy
// cost left the CT's border against the air out, read each echo's distance
// to the surface itself and placed echoes where they peak against their
// background, the optimum lay 5.6, 1.1 and 6.9 mm and 5.3, 1.5 and 8.9°
// off on seeds 2024, 7 and 99 (about depth); now 1.5, 0.5 and 0.9 mm and
// 1.2, 0.3 and 0.6°, and the search ends 0.8, 1.0 and 0.9 mm, 1.7, 0.3 and
// 0.6° off (on seed 2024 where the cost is a little lower still).
class PredictionMapPoseCost : public CostFunction
{
public:
	PredictionMapPoseCost(SharedImageSet& moving, CostFunction& cost) : m_moving(moving), m_cost(cost), m_start(moving.matrixToWorld()) {}
	Eigen::Matrix4d pose(int n, const double* x) const
	{
		Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
		centre.block<3, 1>(0, 3) = m_start.block<3, 1>(0, 3);
		return centre * Pose::eulerToMat(std::vector<double>(x, x + n)) * centre.inverse() * m_start;
	}
	double evaluate(int n, const double* x, double*) override
	{
		m_moving.setMatrixToWorld(pose(n, x));
		return m_cost.evaluate(0, nullptr, nullptr);
	}
	/// From the start, restarted from each end until one gains nothing.
	std::vector<double> lowest(double& cost)
	{
		std::vector<double> x(6, 0.0);
		cost = evaluate(6, x.data(), nullptr);
		for (int round = 0; round < 6; ++round)
		{
			OptimizerNL optimizer(6, OptimizerNL::Bobyqa, this);
			optimizer.setSteps({2, 2, 2, 4, 4, 4});
			optimizer.setAbsoluteTolerance(0.001);
			optimizer.setMaxEvaluations(2000);
			std::vector<double> y = x;
			optimizer.execute(y.data());
			const double c = evaluate(6, y.data(), nullptr);
			if (c >= cost - 1e-6)
				break;
			cost = c;
			x = y;
		}
		m_moving.setMatrixToWorld(m_start);
		return x;
	}
	SharedImageSet& m_moving;
	CostFunction& m_cost;
	Eigen::Matrix4d m_start;
};

struct PredictionMapOptimum
{
	double truthCost = 0.0, cost = 0.0, worst = 0.0, degrees = 0.0;
	std::vector<double> pose = std::vector<double>(6, 0.0);    // about the phantom's axes
};

PredictionMapOptimum predictionMapOptimum(SharedImageSet& moving, CostFunction& cost, const UltrasoundSweep& sweep)
{
	PredictionMapOptimum o;
	PredictionMapPoseCost poseCost(moving, cost);
	o.truthCost = cost.evaluate(0, nullptr, nullptr);
	const std::vector<double> x = poseCost.lowest(o.cost);
	const Eigen::Matrix4d error = poseCost.pose(6, x.data()) * poseCost.m_start.inverse();
	for (int f = 0; f < sweep.size(); ++f)
	{
		const Eigen::Vector3d c = sweep.matrix(f).block<3, 1>(0, 3);
		o.worst = std::max(o.worst, ((error * c.homogeneous()).head<3>() - c).norm());
	}
	double t = 0.0;
	Pose::distance(Eigen::Matrix4d::Identity(), error, t, o.degrees);
	const Eigen::Matrix4d toPhantom = Tools::FreehandRecording::phantomToReference().inverse();
	o.pose = Pose::matToEuler(Eigen::Matrix4d(toPhantom * error * toPhantom.inverse()));
	return o;
}

void BM_PredictionMapCostOptimum(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const Tools::FreehandRecording made(fortyFrameRecording(state.range(0)));
	const Eigen::Matrix4d move = Pose::eulerToMat(std::vector<double>{10.63, -16.41, 12.18, 0, 0, 10});
	PredictionMapOptimum o;
	double turnMin = 0.0, searchCost = 0.0, searchWorst = 0.0, searchDegrees = 0.0;
	for (auto _ : state)
	{
		auto sweep = phantomRegistrationSweep(made);
		auto ct = made.phantom().rasteriseHounsfield(1.0, move * Tools::FreehandRecording::phantomToReference(), Tools::Phantom::ctGridShift());
		ct->setMatrixToWorld(move.inverse() * ct->matrixToWorld());
		UltrasoundRegistrationAlgorithm compounding(*sweep, *ct, nullptr);
		std::unique_ptr<SharedImageSet> compounded = compounding.compoundSweep();
		if (!compounded)
		{
			state.SkipWithError("The sweep could not be compounded.");
			return;
		}
		RegistrationFromPredictionMapAlgorithm registration(*compounded, *ct);
		registration.setOutputMaps(true);
		CostFunction& cost = registration.costFunction();
		o = predictionMapOptimum(*compounded, cost, *sweep);
		{
			// How far each kind of structure lies from the phantom's own border, along depth.
			const Tools::Phantom& phantom = made.phantom();
			const Eigen::Matrix4d toPhantom = Tools::FreehandRecording::phantomToReference().inverse();
			auto report = [&](const char* side, const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& toWorld) {
				double sum[3] = {}, sq[3] = {};
				int n[3] = {};
				for (const Eigen::Vector3d& q : points)
				{
					const Eigen::Vector3d p = (toPhantom * toWorld * q.homogeneous()).head<3>();
					const double off[3] = {p.y(), p.y() - phantom.fasciaTop(p.x(), p.z()), p.y() - phantom.boneTop(p.x(), p.z())};
					for (int g = 0; g < 3; ++g)
						if (std::abs(off[g]) < 2.5)
						{
							sum[g] += off[g];
							sq[g] += off[g] * off[g];
							++n[g];
							break;
						}
				}
				std::fprintf(stderr, "  %s below the border: skin %.3f (sd %.3f, %d), fascia %.3f (sd %.3f, %d), bone %.3f (sd %.3f, %d)\n", side,
				             sum[0] / std::max(n[0], 1), std::sqrt(std::max(sq[0] / std::max(n[0], 1) - std::pow(sum[0] / std::max(n[0], 1), 2), 0.0)), n[0],
				             sum[1] / std::max(n[1], 1), std::sqrt(std::max(sq[1] / std::max(n[1], 1) - std::pow(sum[1] / std::max(n[1], 1), 2), 0.0)), n[1],
				             sum[2] / std::max(n[2], 1), std::sqrt(std::max(sq[2] / std::max(n[2], 1) - std::pow(sum[2] / std::max(n[2], 1), 2), 0.0)), n[2]);
			};
			report("echoes ", registration.structurePoints(), compounded->matrix(0));
			report("CT     ", registration.surfacePoints(), ct->matrix(0));
		}
		// The turn about the middle frame's beam through the compounded volume's centre.
		const Eigen::Matrix4d start = compounded->matrixToWorld();
		const Eigen::Vector3d beam = sweep->matrix(sweep->size() / 2).block<3, 1>(0, 1).normalized();
		const Eigen::Vector3d centre = start.block<3, 1>(0, 3);
		double lowest = std::numeric_limits<double>::infinity();
		std::string line;
		for (int k = -12; k <= 12; ++k)
		{
			Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
			turn.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.5 * k * M_PI / 180.0, beam).toRotationMatrix();
			turn.block<3, 1>(0, 3) = centre - turn.block<3, 3>(0, 0) * centre;
			compounded->setMatrixToWorld(turn * start);
			const double c = cost.evaluate(0, nullptr, nullptr);
			line += fmt::format(" {:.4f}", c);
			if (c < lowest)
			{
				lowest = c;
				turnMin = 0.5 * k;
			}
		}
		compounded->setMatrixToWorld(start);
		std::fprintf(stderr, "seed %d, cost along the turn about the beam, -6 to 6 degrees:%s\n", int(state.range(0)), line.c_str());
		{
			// The whole search from the CT moved 20 mm and 10 degrees: where it ends, at what cost.
			ct->setMatrixToWorld(move * ct->matrixToWorld());
			registration.compute();
			const Eigen::Matrix4d error = compounded->matrixToWorld() * (move * start).inverse();
			searchCost = cost.evaluate(0, nullptr, nullptr);
			searchWorst = 0.0;
			for (int f = 0; f < sweep->size(); ++f)
			{
				const Eigen::Vector3d c = (move * sweep->matrix(f)).block<3, 1>(0, 3);
				searchWorst = std::max(searchWorst, ((error * c.homogeneous()).head<3>() - c).norm());
			}
			double t = 0.0;
			Pose::distance(Eigen::Matrix4d::Identity(), error, t, searchDegrees);
			compounded->setMatrixToWorld(start);
			ct->setMatrixToWorld(move.inverse() * ct->matrixToWorld());
		}
		if (state.range(1) == 0)
			continue;
		std::vector<std::unique_ptr<SharedImageSet>> maps = registration.takeOutput().extractAllImages();
		if (maps.size() != 2)
			continue;
		const SharedImageSet& mask = *maps[1];
		const Tools::Phantom& phantom = made.phantom();
		const Eigen::Matrix4d toPhantom = Tools::FreehandRecording::phantomToReference().inverse();
		auto groupOf = [&](const Eigen::Vector3d& world) {
			const Eigen::Vector3d p = (toPhantom * world.homogeneous()).head<3>();
			if (std::abs(p.y()) < 3.0)
				return 0;
			if (std::abs(p.y() - phantom.fasciaTop(p.x(), p.z())) < 3.0)
				return 1;
			if (std::abs(p.y() - phantom.boneTop(p.x(), p.z())) < 3.0)
				return 2;
			return 3;
		};
		const std::vector<std::pair<const char*, std::vector<int>>> groups = {
		    {"skin", {0}}, {"fascia", {1}}, {"bone", {2}}, {"rest", {3}}, {"fascia+bone", {1, 2}}, {"all but skin", {1, 2, 3}}, {"all", {0, 1, 2, 3}}};
		for (const auto& [name, members] : groups)
		{
			auto only = std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(mask.clone().release()));
			MemImage& m = *only->mem(0);
			const Eigen::Vector3i dims = m.descriptor().dimensions();
			auto* values = static_cast<uint8_t*>(m.data());
			int kept = 0;
			size_t k = 0;
			for (int z = 0; z < dims.z(); ++z)
				for (int y = 0; y < dims.y(); ++y)
					for (int x = 0; x < dims.x(); ++x, ++k)
					{
						if (!values[k])
							continue;
						const Eigen::Vector3d world = (mask.matrix(0) * m.descriptor().pixelToImage(Eigen::Vector3d(x, y, z)).homogeneous()).head<3>();
						values[k] = std::find(members.begin(), members.end(), groupOf(world)) != members.end() ? 1 : 0;
						kept += values[k];
					}
			RegistrationFromPredictionMapAlgorithm part(*compounded, *ct, only.get(), nullptr);
			const PredictionMapOptimum g = predictionMapOptimum(*compounded, part.costFunction(), *sweep);
			std::fprintf(stderr, "  %-12s %5d voxels: cost %.3f at the truth, %.3f at its optimum %.2f mm, %.2f deg off (t %.2f %.2f %.2f, r %.2f %.2f %.2f)\n",
			             name, kept, g.truthCost, g.cost, g.worst, g.degrees, g.pose[0], g.pose[1], g.pose[2], g.pose[3], g.pose[4], g.pose[5]);
		}
	}
	state.counters["truth cost"] = o.truthCost;
	state.counters["opt cost"] = o.cost;
	state.counters["opt worst mm"] = o.worst;
	state.counters["opt deg"] = o.degrees;
	state.counters["opt rx"] = o.pose.at(3);
	state.counters["opt ry"] = o.pose.at(4);
	state.counters["opt rz"] = o.pose.at(5);
	state.counters["turn min deg"] = turnMin;
	state.counters["search cost"] = searchCost;
	state.counters["search worst mm"] = searchWorst;
	state.counters["search deg"] = searchDegrees;
}
BENCHMARK(BM_PredictionMapCostOptimum)->ArgsProduct({{2024, 7, 99}, {0, 1}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
