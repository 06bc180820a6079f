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
//   largest departure of the found change's scales from 1;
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
//   global search. "mm" mean error at the fan corners, "worst mm" of the
//   frames' centres, "deg"; "init mm"/"init deg" the initialisation's move
//   as the result table gives it ("Inter-RelTrans", "Inter-RelRot") and
//   "start mm"/"start deg" the move back to the truth, by the same measure.
#include "bench/BenchGl.h"
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Resource.h"
#include "sdk/lib/CsvTable.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/Optimizer.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tests/us/registration/SkinSegmentationStandIn.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/plugin/Repository_TalvorenUSModels.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <unistd.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

bool ready(benchmark::State& state)
{
	if (!Bench::glReady(state))
		return false;
	Log::setConsoleLevel(Log::Warning);
	return true;
}

/// The recording of `frames` frames `width` pixels wide (0: the probe's own
/// 0.3 mm pixels), made once.
const Tools::FreehandRecording& recording(int frames = 20, int width = 128)
{
	static std::map<std::pair<int, int>, std::unique_ptr<Tools::FreehandRecording>> made;
	std::unique_ptr<Tools::FreehandRecording>& r = made[{frames, width}];
	if (!r)
	{
		Tools::FreehandRecording::Settings settings;
		settings.frames = frames;
		settings.frameWidth = width;
		r = std::make_unique<Tools::FreehandRecording>(settings);
	}
	return *r;
}

void phantomRun(benchmark::State& state, int mode, const Tools::FreehandRecording& recording)
{
	if (!ready(state))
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

void BM_Mode7FromOffset(benchmark::State& state) { phantomRun(state, 7, recording()); }
BENCHMARK(BM_Mode7FromOffset)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Mode7FromOffsetDefaultRecording(benchmark::State& state) { phantomRun(state, 7, recording(160, 0)); }
BENCHMARK(BM_Mode7FromOffsetDefaultRecording)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Where LC2's optimum lies on the phantom: mode 2 started at the truth (CT
// moving), on variants of the recording. range(0): 0 as the oracle's
// recording, 1 without speckle, 2 another seed, 3 the default recording (160
// frames at the probe's pixels). The speckle is a field fixed in the
// phantom, the same in every frame that crosses a point: more frames do not
// average it away, and the turn it leaves changes with the seed.
void BM_Mode2FromTruth(benchmark::State& state)
{
	if (!ready(state))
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

void BM_PressedPhantomWithProbeCompression(benchmark::State& state)
{
	if (!ready(state))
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
	if (!ready(state))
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
	if (!ready(state))
		return;
	const int initialization = int(state.range(0));
	Tools::FreehandRecording::Settings settings;
	settings.frames = 40;
	settings.frameWidth = 128;
	settings.seed = std::uint64_t(state.range(1));
	const Tools::FreehandRecording made(settings);
	// 10° about the world's origin, with a translation that leaves the
	// phantom's centre 20 mm from where it was.
	const Eigen::Matrix4d move = Pose::eulerToMat(std::vector<double>{10.63, -16.41, 12.18, 0, 0, 10});
	// The phantom's coupling gel reads 0 HU, as tissue does: the stand-in
	// gives the body the phantom knows, on the CT's grid.
	SkinSegmentationRegistration skin;
	SkinSegmentationStandIn::segment = [&](const SharedImageSet& volume) {
		auto body = made.phantom().rasteriseBody(1.0, move * Tools::FreehandRecording::phantomToReference());
		return body->mem(0)->dimensions() == volume.mem(0)->dimensions() ? std::move(body) : nullptr;
	};
	Repository_TalvorenUSModels models;
	Resource::addRepository(&models);
	const std::filesystem::path table = std::filesystem::temp_directory_path() / ("bench-initialisation-" + std::to_string(::getpid()) + ".csv");
	PhantomRegistrationError e;
	double worst = 0.0, initMm = 0.0, initDeg = 0.0, startMm = 0.0, startDeg = 0.0;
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
}
BENCHMARK(BM_InitialisationThenLocalRigid)->ArgsProduct({{1, 2}, {2024, 7, 99}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
