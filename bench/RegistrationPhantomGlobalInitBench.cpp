// The initialisations followed by the local rigid pass on the phantom, in
// this process and through the programs, SpinePhantomFreehand by NCC, and
// where the anatomy registration's own cost has its optimum
// (RegistrationPhantomBench.cpp describes every case).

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
