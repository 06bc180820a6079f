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
//
// The cases are spread over RegistrationPhantomBench.cpp (modes 3, 7 and 2
// from offsets and the truth), RegistrationPhantomOptimumBench.cpp (where
// LC2 holds the optimum, and the compounding) and
// RegistrationPhantomGlobalInitBench.cpp (the initialisations followed by the
// local pass); one program runs them all in this order.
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

}    // namespace

BENCHMARK_MAIN();
