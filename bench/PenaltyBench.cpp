// Penalised evaluations of the anatomy registration's cost: the bare
// similarity (mean surface distance of the ultrasound's structure voxels)
// beside the same cost penalised by the global initialisation with the skin
// statistics of a sweep of 300 frames, both in one run (evaluations/s).

#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <memory>

using namespace Talvoren;

namespace {

// Times one registration cost with and without the global initialisation's penalty, on synthetic
// data shared by both benchmarks. Two height functions describe skin and bone, and the CT, the
// skin labels and the ultrasound echo are all derived from them, so they fit together by
// construction. Each benchmark makes the GL context current before it asks for the fixture,
// because the first request builds the volumes and runs the probe computation. The penalised loop
// evaluates the same cost as the bare one, so the difference in time per evaluation is the
// penalty's share.
constexpr int kPenaltyFrames = 300;
constexpr int kPenaltySize = 128;

// Calls value once per voxel with x running fastest. The pixel type follows from T, so the
// callback's return type must match the modality's data.
template <typename T>
std::unique_ptr<SharedImageSet> penaltyVolume(int size, Data::Modality modality, const std::function<T(int, int, int)>& value)
{
	ImageDescriptor desc(Utils::pixelTypeId<T>(), size, size, size);
	desc.setSpacing(Eigen::Vector3d::Ones(), true);
	auto image = std::make_shared<TypedImage<T>>(desc);
	for (int z = 0; z < size; ++z)
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
				image->at(x, y, z) = value(x, y, z);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(std::move(image)));
	set->setModality(modality);
	return set;
}

/// Skin 20 voxels down, a bone plate 60 down that bulges across.
double penaltySkin(int x, int z) { return kPenaltySize / 4.0 + 4.0 * std::sin(x * 0.1) + 3.0 * std::cos(z * 0.07) - 12.0; }
// Stays within 58 to 70 for a size of 128, while the skin stays within 13 to 27, so the two
// surfaces never cross.
double penaltyBone(int x) { return kPenaltySize / 2.0 + 6.0 * std::sin(x * 0.05); }

std::unique_ptr<US::UltrasoundSweep> penaltySweep()
{
	auto result = std::make_unique<US::UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	ImageDescriptor desc(UByte, 16, 16);
	desc.setSpacing(Eigen::Vector3d(2.0, 2.0, 1.0), true);
	// All 300 frames share this one image; only their poses differ.
	auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::make_shared<TypedImage<uint8_t>>(desc)));
	for (int i = 0; i < kPenaltyFrames; ++i)
	{
		const double t = double(i) / kPenaltyFrames;
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// The path sways in x by up to 25.6, keeps y at -16 and runs along z from -38.4 to just
		// under 38.4, as t stays below 1.
		m.block<3, 1>(0, 3) = Eigen::Vector3d(0.2 * kPenaltySize * std::sin(5.0 * t), -kPenaltySize / 4.0 + 16.0, (t - 0.5) * 0.6 * kPenaltySize);
		result->add(image);
		tracking->add(m);
	}
	result->addTracking(std::move(tracking));
	result->setModality(Data::Ultrasound);
	return result;
}

// The order of the members matters: the three algorithms are built from the sets declared above
// them, and destruction in reverse order removes the algorithms first.
struct PenaltyFixture
{
	std::unique_ptr<SharedImageSet> ct = penaltyVolume<int16_t>(kPenaltySize, Data::CT, [](int x, int y, int z) {
		// Bone is tested first because bone voxels also lie below the skin. At x = 0, z = 0 the
		// skin is at 23 and the bone at 64, so y = 10 gives -1000, y = 40 gives 40 and y = 100
		// gives 1200.
		return int16_t(y > penaltyBone(x) ? 1200 : (y > penaltySkin(x, z) ? 40 : -1000));
	});
	std::unique_ptr<SharedImageSet> skin =
	    penaltyVolume<uint8_t>(kPenaltySize, Data::Label, [](int x, int y, int z) { return uint8_t(y > penaltySkin(x, z) ? 1 : 0); });
	/// The ultrasound: the bone's echo as a bright line, a little off.
	std::unique_ptr<SharedImageSet> echoes = penaltyVolume<uint8_t>(kPenaltySize / 2, Data::Ultrasound, [](int x, int y, int) {
		// Adding a quarter of the size maps this half-size cube onto the middle of the CT grid. At
		// x = 0 the bone height is just under 70, so y = 34 and 35 light up, which is 66 and 67 in
		// CT voxels: about 3 short of the bone.
		return uint8_t(std::abs(y + kPenaltySize / 4.0 + 3.0 - penaltyBone(x + kPenaltySize / 4)) < 1.0 ? 240 : 60);
	});
	std::unique_ptr<US::UltrasoundSweep> frames = penaltySweep();
	US::ProbeDeformationAlgorithm probe{*ct, frames.get(), skin.get()};
	US::SweepGlobalInitAlgorithm init{*frames, *ct};
	RegistrationFromPredictionMapAlgorithm registration{*echoes, *ct};

	PenaltyFixture()
	{
		// Runs before init receives the probe, so the skin statistics exist by the first penalised
		// evaluation.
		probe.compute();
		init.setProbeDeformationAlgorithm(&probe);
	}
};

// Built on the first call, inside whichever benchmark runs first but ahead of its timed loop.
PenaltyFixture& penaltyFixture()
{
	static PenaltyFixture fixture;
	return fixture;
}

void BM_BareSimilarity(benchmark::State& state)
{
	GL::ContextManager::get().makeCurrent();
	PenaltyFixture& f = penaltyFixture();
	// A cost that is not finite would still yield a rate, but a meaningless one, so the run is
	// skipped instead.
	if (!std::isfinite(f.registration.costFunction().evaluate(0, nullptr, nullptr)))
	{
		state.SkipWithError("The anatomy cost has nothing to match.");
		return;
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(f.registration.costFunction().evaluate(0, nullptr, nullptr));
	state.counters["points"] = f.registration.structurePointCount();
	state.counters["evaluations/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PenalisedSimilarity(benchmark::State& state)
{
	GL::ContextManager::get().makeCurrent();
	PenaltyFixture& f = penaltyFixture();
	if (!f.probe.distanceVolume())
	{
		state.SkipWithError("No skin distance volume was made.");
		return;
	}
	for (auto _ : state)
	{
		const double cost = f.registration.costFunction().evaluate(0, nullptr, nullptr);
		benchmark::DoNotOptimize(f.init.penalize(cost, {}));
		// Starts empty in each iteration, so filling it is part of the measured time.
		std::vector<double> errors;
		f.init.evaluateError(errors);    // hands out the parked errors, as an optimiser does
	}
	state.counters["frames"] = kPenaltyFrames;
	state.counters["evaluations/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_BareSimilarity)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PenalisedSimilarity)->Unit(benchmark::kMillisecond)->UseRealTime();
