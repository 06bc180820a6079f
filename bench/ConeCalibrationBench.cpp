// The two loops of the cone calibration that grow with the data, each beside
// the plain work it is made of, measured in the same run:
// - the RANSAC over 200 tip matches (a fifth of them wrong, so that no
//   candidate explains all and every one of the 50,000 samples is drawn),
//   beside 50,000 bare 12 × 9 least-squares solves: iterations/s for both;
// - the cone tracking of a sweep's label maps (base line fit, erasing,
//   components, tracking), beside one plain pass reading the same pixels:
//   frames/s for both.
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/calibration/ConePhantomSweeps.h"
#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"

#include <benchmark/benchmark.h>

#include <Eigen/SVD>

#include <random>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int coneBenchMatches = 200;
constexpr int coneBenchIterations = 50000;

UltrasoundConeCalibrationAlgorithm::Matches coneBenchMatchSet()
{
	const Eigen::Matrix4d calibration = Test::conePhantomCalibration();
	std::mt19937 random(3);
	std::uniform_real_distribution<double> angle(-60.0, 60.0), place(-30.0, 30.0), image(-15.0, 15.0);
	auto tipOf = [&](const Eigen::Vector3d& world) {
		// One draw per statement: a call's arguments have no fixed order.
		Eigen::Vector3d position = Eigen::Vector3d::Zero();
		position.y() = image(random);
		position.x() = image(random);
		Eigen::Matrix4d frame = Pose::eulerToMat(std::vector<double>{0, 0, 0, angle(random), angle(random), angle(random)});
		frame.topRightCorner<3, 1>() = world - frame.topLeftCorner<3, 3>() * position;
		DetectedTip tip;
		tip.imagePosition = position;
		tip.trackingMatrix = frame * calibration.inverse();
		return tip;
	};
	UltrasoundConeCalibrationAlgorithm::Matches matches;
	for (int k = 0; k < coneBenchMatches; ++k)
	{
		Eigen::Vector3d point;
		point.z() = 20.0 + place(random);
		point.y() = place(random);
		point.x() = place(random);
		const Eigen::Vector3d other = k % 5 == 0 ? Eigen::Vector3d(point + Eigen::Vector3d(30.0, -20.0, 15.0)) : point;
		const DetectedTip otherTip = tipOf(other);
		matches.add(tipOf(point), otherTip);
	}
	return matches;
}

void BM_ConeCalibrationRansac(benchmark::State& state)
{
	const auto matches = coneBenchMatchSet();
	UltrasoundConeCalibrationAlgorithm algorithm(std::vector<UltrasoundSweep*>{});
	algorithm.ransacIterations = coneBenchIterations;
	for (auto _ : state)
		benchmark::DoNotOptimize(algorithm.runRANSAC(matches));
	state.counters["iterations/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * coneBenchIterations, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConeCalibrationRansac)->Unit(benchmark::kMillisecond);

void BM_PlainLeastSquares12x9(benchmark::State& state)
{
	const auto matches = coneBenchMatchSet();
	Eigen::MatrixXd a(12, 9);
	Eigen::VectorXd b(12);
	for (auto _ : state)
		for (int i = 0; i < coneBenchIterations; ++i)
		{
			for (int k = 0; k < 4; ++k)
			{
				const size_t m = static_cast<size_t>((4 * i + k) % coneBenchMatches);
				a.block<3, 9>(3 * k, 0) = matches.lhs[m];
				b.segment<3>(3 * k) = matches.rhs[m];
			}
			Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
			benchmark::DoNotOptimize(svd.solve(b).eval());
		}
	state.counters["iterations/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * coneBenchIterations, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainLeastSquares12x9)->Unit(benchmark::kMillisecond);

/// The ground-truth label maps of one pass over the phantom (287 frames of 180 × 190).
const SharedImageSet& coneBenchLabels()
{
	static const std::unique_ptr<SharedImageSet> labels = [] {
		std::unique_ptr<SharedImageSet> out;
		Test::conePhantomSweep(Test::ConePhantom::standard(), Test::conePhantomPasses()[1], Test::conePhantomCalibration(), Eigen::Matrix4d::Identity(), &out);
		return out;
	}();
	return *labels;
}

void BM_ConeCalibrationDetectCones(benchmark::State& state)
{
	const SharedImageSet& labels = coneBenchLabels();
	UltrasoundConeCalibrationAlgorithm algorithm(std::vector<UltrasoundSweep*>{});
	for (auto _ : state)
	{
		state.PauseTiming();
		auto copy = labels.clone();
		state.ResumeTiming();
		benchmark::DoNotOptimize(algorithm.detectCones(copy.get(), 0));
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * labels.size(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConeCalibrationDetectCones)->Unit(benchmark::kMillisecond);

void BM_PlainPassOverTheLabelMaps(benchmark::State& state)
{
	const SharedImageSet& labels = coneBenchLabels();
	for (auto _ : state)
	{
		size_t plate = 0;
		for (int f = 0; f < labels.size(); ++f)
		{
			const auto* frame = static_cast<const TypedImage<unsigned char>*>(labels.mem(f));
			const unsigned char* p = frame->pointer();
			for (uint64_t i = 0; i < frame->size(); ++i)
				plate += p[i] == 1;
		}
		benchmark::DoNotOptimize(plate);
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * labels.size(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainPassOverTheLabelMaps)->Unit(benchmark::kMillisecond);

}    // namespace

BENCHMARK_MAIN();
