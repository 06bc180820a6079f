// Where LC2 holds the rigid and affine optimum on the phantom, started at
// the truth: by the hand's tilt, the speckle, the compounded volume's
// content and grid, the structures drawn, the CT grid's phase; the turns
// around where the local pass ends; the pressed phantom; and whether the
// compounding keeps a sweep's content in place (RegistrationPhantomBench.cpp
// describes every case).

#include "bench/BenchGl.h"
#include "bench/RegistrationPhantomRecordings.h"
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
using namespace Talvoren::Bench;

namespace {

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

}    // namespace
