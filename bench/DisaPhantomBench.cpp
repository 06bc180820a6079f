// The learned-feature registration on the phantom recording (40 frames, as
// the guide's run) against the phantom's CT, whose truth is exact:
//
// - the feature similarity along lines through the truth: translations
//   along the middle frame's lateral, depth and across-the-sweep axes and
//   turns about them, ±10 mm / ±10° in steps of 0.5; counters: where each
//   line peaks ("<axis>" in mm or degrees, 0 at the truth) and how much the
//   peak stands above the line's ends ("<axis>_rise", in similarity units);
//   and LC2 along the same lines, the reference that the truth is where
//   the two modalities agree; "<axis>_curv" and "<axis>_vertex" the
//   curvature and the vertex of a parabola fitted within ±2 of the truth
//   (how sharply the line holds there; compare a measure's axes with each
//   other, the two measures' scales differ); on the recordings of three
//   seeds (the argument);
// - local runs (mode 0) from the CT moved 10 mm and from 5 mm / 5°, and
//   global runs (mode 1) from 25 mm / 20° and from the guide's 10 mm, on
//   recordings of three seeds (the second argument): "mm" mean error at the
//   sweep's fan corners, "deg" turn left, "evals_screen", "evals_grid" and
//   "evals_full" the similarity evaluations on the screening's voxels, on
//   the grid's thinned voxels and on all;
//   after a global run, LC2's local rigid pass (mode 2) from where it
//   ended: "lc2_mm", "lc2_deg";
// - the recording pressed by the probe (amplitude 0.05), the CT at its true
//   pose, a local run with probeDeformation: "amplitude" the compression
//   fitted, "amp%" its error in percent of 0.05; and the feature
//   similarity at the true pose along the compression's amplitude (0 to
//   0.12, the non-linearity 0): "peak" where it peaks, "rise" how far that
//   stands above the value without compression, "slope" the similarity's
//   change per 0.01 of amplitude at the true 0.05 (central difference).
//
// The feature models are the checkout's shipped ones unless
// TALVOREN_DISA_MODELS names a folder holding us-Torch.yaml and
// volume-Torch.yaml (a training's output, say); TALVOREN_DISA_PROFILE=1
// prints every line's values; TALVOREN_DISA_COVERAGE_MARGIN=N has the lines
// taken with the coverage weight's margin N; TALVOREN_DISA_PICTURES=FOLDER writes the
// middle frame's plane (lateral across, depth down) of the compounded
// sweep, of every feature channel of both sides (the CT's sampled where the
// sweep's voxels lie at the truth) and of their dot product, as PNG: whether
// the features carry structure that varies along the probe's face.
#include "bench/BenchGl.h"
#include "sdk/cl/ClDeformation.h"
#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PngWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"
#include "sdk/reg/ImageRegistration.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

bool ready(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return false;
	try
	{
		ClEnvironment::defaultEnvironment();
	}
	catch (const std::exception& e)
	{
		state.SkipWithError(e.what());
		return false;
	}
	return true;
}

/// The phantom recording of 40 frames drawn from `seed` (2024: the guide's).
const Tools::FreehandRecording& recording(std::uint64_t seed = 2024)
{
	static std::map<std::uint64_t, std::unique_ptr<Tools::FreehandRecording>> made;
	std::unique_ptr<Tools::FreehandRecording>& r = made[seed];
	if (!r)
	{
		Tools::FreehandRecording::Settings settings;
		settings.frames = 40;
		settings.seed = seed;
		r = std::make_unique<Tools::FreehandRecording>(settings);
	}
	return *r;
}

void useModels(UltrasoundDISARegistrationAlgorithm& disa)
{
	const char* given = std::getenv("TALVOREN_DISA_MODELS");
	const std::filesystem::path folder =
		given && *given ? std::filesystem::path(given) : std::filesystem::path(TALVOREN_SOURCE_DIR) / "us" / "resources" / "models" / "DISA" / "Features";
	disa.p_volumeModelPath.setValue((folder / "volume-Torch.yaml").string());
	disa.p_ultrasoundModelPath.setValue((folder / "us-Torch.yaml").string());
}

/// The parameters of a turn by `degrees` about the world direction `axis`
/// (through the features' centre).
Eigen::VectorXd turnParameters(const Eigen::Vector3d& axis, double degrees, int count)
{
	Eigen::VectorXd x = Eigen::VectorXd::Zero(count);
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	x.segment<3>(3) = Pose::matToEuler(turn);
	return x;
}

/// One picture per channel of the moving features and of the fixed ones
/// sampled at the moving voxels, on the moving grid's plane through the
/// middle frame's centre spanned by its lateral and depth axes; each
/// channel stretched over 0 … 255 on its own. Tiles of 4 × 4 channels.
void writeFeaturePictures(const std::filesystem::path& folder, const DescriptorsRegistrationAlgorithm& descriptors, const SharedImageSet& moving,
                          const Eigen::Matrix4d& middle)
{
	const SharedImageSet* fm = descriptors.featuresMoving();
	const SharedImageSet* ff = descriptors.featuresFixed();
	if (!fm || !ff)
		return;
	std::filesystem::create_directories(folder);
	const MemImage& mov = *fm->mem(0);
	const MemImage& fix = *ff->mem(0);
	const MemImage& grey = *moving.mem(0);
	const int channels = mov.channels();
	const Eigen::Matrix4d worldToFixed = (ff->matrix(0) * fix.descriptor().pixelToImageMatrix()).inverse();
	const Eigen::Matrix4d movingToWorld = fm->matrix(0) * mov.descriptor().pixelToImageMatrix();
	const Eigen::Matrix4d worldToMoving = movingToWorld.inverse();
	const Eigen::Matrix4d worldToGrey = (moving.matrix(0) * grey.descriptor().pixelToImageMatrix()).inverse();
	const Eigen::Vector3d centre = middle.block<3, 1>(0, 3);
	const Eigen::Vector3d lateral = middle.block<3, 1>(0, 0).normalized(), depth = middle.block<3, 1>(0, 1).normalized();
	const int w = 120, h = 150;
	auto world = [&](int i, int j) { return Eigen::Vector3d(centre + lateral * (i - w / 2) * 0.5 + depth * (j - h / 2) * 0.5); };
	auto inside = [](const MemImage& image, const Eigen::Vector3d& p) {
		for (int a = 0; a < 3; ++a)
			if (!(p[a] >= 0.0 && p[a] <= image.dimensions()[a] - 1))
				return false;
		return true;
	};
	std::vector<std::vector<double>> usPlanes(channels + 1, std::vector<double>(w * h, 0.0)), ctPlanes = usPlanes;
	std::vector<double> greyPlane(w * h, 0.0);
	for (int j = 0; j < h; ++j)
		for (int i = 0; i < w; ++i)
		{
			const Eigen::Vector3d p = world(i, j);
			const Eigen::Vector3d m = (worldToMoving * p.homogeneous()).head<3>(), f = (worldToFixed * p.homogeneous()).head<3>();
			const Eigen::Vector3d g = (worldToGrey * p.homogeneous()).head<3>();
			if (inside(grey, g))
				greyPlane[j * w + i] = grey.interpolatedValue(g);
			if (!inside(mov, m) || !inside(fix, f))
				continue;
			double dot = 0.0;
			for (int c = 0; c < channels; ++c)
			{
				usPlanes[c][j * w + i] = mov.interpolatedValue(m, c);
				ctPlanes[c][j * w + i] = fix.interpolatedValue(f, c);
				dot += usPlanes[c][j * w + i] * ctPlanes[c][j * w + i];
			}
			usPlanes[channels][j * w + i] = ctPlanes[channels][j * w + i] = dot;
		}
	auto write = [&](const std::string& name, const std::vector<const std::vector<double>*>& planes) {
		const int columns = std::min<int>(4, static_cast<int>(planes.size()));
		const int rows = (static_cast<int>(planes.size()) + columns - 1) / columns;
		std::vector<unsigned char> pixels(static_cast<size_t>(columns * (w + 2)) * rows * (h + 2), 255);
		for (size_t k = 0; k < planes.size(); ++k)
		{
			const auto& plane = *planes[k];
			const auto [low, high] = std::minmax_element(plane.begin(), plane.end());
			const double range = *high - *low > 0 ? *high - *low : 1.0;
			const int ox = static_cast<int>(k % columns) * (w + 2), oy = static_cast<int>(k / columns) * (h + 2);
			for (int j = 0; j < h; ++j)
				for (int i = 0; i < w; ++i)
					pixels[static_cast<size_t>(oy + j) * columns * (w + 2) + ox + i] =
						static_cast<unsigned char>(std::lround(255.0 * (plane[j * w + i] - *low) / range));
		}
		std::string error;
		PngWriter::write(folder / name, pixels.data(), columns * (w + 2), rows * (h + 2), 1, 8, error);
	};
	std::vector<const std::vector<double>*> us, ct;
	for (int c = 0; c < channels; ++c)
	{
		us.push_back(&usPlanes[c]);
		ct.push_back(&ctPlanes[c]);
	}
	write("ultrasound.png", {&greyPlane, &usPlanes[channels]});
	write("ultrasound-features.png", us);
	write("ct-features.png", ct);
}

/// The curvature (minus twice the quadratic coefficient) of a parabola
/// fitted by least squares to the values within ±`reach` of 0, and its
/// vertex: how sharply a line holds near the truth, in similarity units per
/// mm² or degree², and where the parabola peaks.
std::pair<double, double> curvatureNearTruth(const std::vector<double>& offsets, const std::vector<double>& values, double reach = 2.0)
{
	Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
	Eigen::Vector3d right = Eigen::Vector3d::Zero();
	for (std::size_t i = 0; i < offsets.size(); ++i)
		if (std::abs(offsets[i]) <= reach + 1e-9 && std::isfinite(values[i]))
		{
			const Eigen::Vector3d row(offsets[i] * offsets[i], offsets[i], 1.0);
			normal += row * row.transpose();
			right += row * values[i];
		}
	const Eigen::Vector3d c = normal.fullPivLu().solve(right);
	return {-2.0 * c[0], c[0] < 0.0 ? -0.5 * c[1] / c[0] : std::nan("")};
}

/// Along the lines, the feature similarity (`lc2` false) or, as the
/// reference that the truth is where the modalities agree, LC2 between the
/// same compounded sweep and the CT (patch radius 3, as the LC2 passes).
void alongLines(benchmark::State& state, bool lc2)
{
	if (!ready(state))
		return;
	const bool print = std::getenv("TALVOREN_DISA_PROFILE") != nullptr;
	const auto seed = static_cast<std::uint64_t>(state.range(0));
	for (auto _ : state)
	{
		auto sweep = phantomRegistrationSweep(recording(seed));
		PhantomMovedCt ct = phantomMovedCt(recording(seed), {0, 0, 0, 0, 0, 0});
		UltrasoundDISARegistrationAlgorithm disa(*sweep, *ct.ct, nullptr);
		useModels(disa);
		if (!disa.prepare() || !disa.registrationAlgorithm() || !disa.registrationAlgorithm()->registrationAlgorithm())
		{
			state.SkipWithError("The features could not be prepared.");
			return;
		}
		if (const char* margin = std::getenv("TALVOREN_DISA_COVERAGE_MARGIN"); margin && *margin)
		{
			DescriptorsRegistrationAlgorithm& descriptors = *disa.registrationAlgorithm();
			descriptors.p_coverageMargin.setValue(std::atoi(margin));
			descriptors.setMovingVolume(descriptors.movingVolume(), nullptr);
		}
		FeatureMapsRegistrationAlgorithm& features = *disa.registrationAlgorithm()->registrationAlgorithm();
		const int count = features.numberOfParameters();
		const Eigen::Matrix4d middle = sweep->matrix(sweep->size() / 2);
		if (const char* folder = std::getenv("TALVOREN_DISA_PICTURES"); folder && *folder && !lc2)
			writeFeaturePictures(folder, *disa.registrationAlgorithm(), *disa.movingImages(), middle);
		const Eigen::Vector3d axes[3] = {middle.block<3, 1>(0, 0).normalized(), middle.block<3, 1>(0, 1).normalized(),
		                                 middle.block<3, 1>(0, 2).normalized()};
		const char* names[3] = {"lateral", "depth", "across"};
		std::vector<double> offsets;
		for (int i = -20; i <= 20; ++i)
			offsets.push_back(0.5 * i);
		for (int line = 0; line < 6; ++line)
		{
			const bool turn = line >= 3;
			const Eigen::Vector3d& axis = axes[line % 3];
			std::vector<Eigen::VectorXd> poses;
			for (double o : offsets)
			{
				Eigen::VectorXd x = turn ? turnParameters(axis, o, count) : Eigen::VectorXd::Zero(count);
				if (!turn)
					x.head<3>() = o * axis;
				poses.push_back(x);
			}
			std::vector<double> values = features.similarities(poses);
			if (lc2)
			{
				SharedImageSet& moving = *disa.movingImages();
				const Eigen::Matrix4d reference = moving.matrixToWorld();
				ParametricVolumeRegistration measure(moving, *ct.ct, false);
				measure.setIgnoreZeros(true);
				for (std::size_t i = 0; i < poses.size(); ++i)
				{
					moving.setMatrixToWorld(features.transform(poses[i]) * reference);
					values[i] = measure.currentSimilarity();
				}
				moving.setMatrixToWorld(reference);
			}
			const std::string name = std::string(turn ? "turn_" : "") + names[line % 3];
			const double peak = FeatureMapsRegistrationAlgorithm::peakAlongLine(offsets, values);
			double top = values[0];
			for (double v : values)
				top = std::max(top, v);
			state.counters[name] = peak;
			state.counters[name + "_rise"] = top - 0.5 * (values.front() + values.back());
			const auto [curvature, vertex] = curvatureNearTruth(offsets, values);
			state.counters[name + "_curv"] = curvature;
			state.counters[name + "_vertex"] = vertex;
			if (print)
			{
				std::printf("%s:", name.c_str());
				for (std::size_t i = 0; i < values.size(); ++i)
					std::printf(" %.1f:%.5f", offsets[i], values[i]);
				std::printf("\n");
			}
		}
	}
}
void BM_DisaSimilarityAlongLines(benchmark::State& state) { alongLines(state, false); }
BENCHMARK(BM_DisaSimilarityAlongLines)->Arg(2024)->Arg(7)->Arg(99)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
void BM_Lc2AlongLines(benchmark::State& state) { alongLines(state, true); }
BENCHMARK(BM_Lc2AlongLines)->Arg(2024)->Arg(7)->Arg(99)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

/// (mm, degrees) the CT is moved by, and the mode.
struct DisaStart
{
	std::vector<double> offset;
	int mode;
};
const DisaStart disaStarts[] = {
	{{10, 0, 0, 0, 0, 0}, 0},     {{0, 0, 10, 0, 0, 0}, 0},       {{3, 3, 2.6, 3, -3, 2}, 0}, {{-3, 2.6, -3, -2, 3, 3}, 0},
	{{15, 15, 13, 12, -12, 10}, 1}, {{-20, 10, -10, 0, 20, -5}, 1}, {{10, 0, 0, 0, 0, 0}, 1},
};

void BM_DisaFromStart(benchmark::State& state)
{
	if (!ready(state))
		return;
	const DisaStart& start = disaStarts[state.range(0)];
	const auto seed = static_cast<std::uint64_t>(state.range(1));
	PhantomRegistrationError e, after;
	FeatureMapsRegistrationAlgorithm::Evaluations evaluations;
	double similarityFound = 0.0, similarityTruth = 0.0;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(recording(seed));
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(recording(seed), start.offset);
		UltrasoundDISARegistrationAlgorithm disa(*sweep, *moved.ct, nullptr);
		useModels(disa);
		disa.p_mode.setValue(UltrasoundDISARegistrationAlgorithm::Mode(start.mode));
		state.ResumeTiming();
		disa.compute();
		state.PauseTiming();
		if (disa.status() != Algorithm::Success)
			state.SkipWithError("The registration failed.");
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		if (disa.registrationAlgorithm() && disa.registrationAlgorithm()->registrationAlgorithm())
		{
			FeatureMapsRegistrationAlgorithm& features = *disa.registrationAlgorithm()->registrationAlgorithm();
			evaluations = features.evaluations();
			// The similarity where the run ended and at the truth: whether
			// the run stopped short of the peak or the peak lies off the truth.
			const Eigen::Matrix4d now = disa.movingImages()->matrixToWorld();
			const Eigen::Matrix4d usChange = sweep->matrix(0) * sweepStart.inverse();
			const Eigen::Matrix4d toTruth = moved.ct->matrix(0) * moved.truth.inverse() * usChange.inverse();
			const Eigen::Matrix4d reference = features.referencePose();
			similarityFound = features.similarity(features.parametersOf(now * reference.inverse()));
			similarityTruth = features.similarity(features.parametersOf(toTruth * now * reference.inverse()));
		}
		if (start.mode == 1)
		{
			// LC2's local rigid pass (mode 2) from where the global search
			// ended, as the guide runs it after.
			UltrasoundRegistrationAlgorithm lc2(*sweep, *moved.ct, nullptr);
			lc2.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
			lc2.setTargetVolumeSpacing(1.0);
			lc2.compute();
			if (lc2.status() != Algorithm::Success)
				state.SkipWithError("The local rigid pass failed.");
			after = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		}
		state.ResumeTiming();
	}
	if (start.mode == 1)
	{
		state.counters["lc2_mm"] = after.mean;
		state.counters["lc2_deg"] = after.degrees;
	}
	state.counters["sim_found"] = similarityFound;
	state.counters["sim_truth"] = similarityTruth;
	for (int a = 0; a < 3; ++a)
	{
		state.counters[std::string("err_t") + "xyz"[a]] = e.shift[a];
		state.counters[std::string("err_r") + "xyz"[a]] = e.pose.size() == 6 ? e.pose[3 + a] : 0.0;
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["mode"] = start.mode;
	state.counters["evals_screen"] = static_cast<double>(evaluations.screened);
	state.counters["evals_grid"] = static_cast<double>(evaluations.thinned);
	state.counters["evals_full"] = static_cast<double>(evaluations.full);
	state.counters["start_mm"] = std::sqrt(start.offset[0] * start.offset[0] + start.offset[1] * start.offset[1] + start.offset[2] * start.offset[2]);
}
BENCHMARK(BM_DisaFromStart)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {2024, 7, 99}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

/// The recording of 40 frames pressed by the probe (amplitude 0.05, the
/// phantom's `--press`).
const Tools::FreehandRecording& pressedRecording()
{
	static const Tools::FreehandRecording pressed([] {
		Tools::FreehandRecording::Settings settings;
		settings.frames = 40;
		settings.press = 0.05;
		return settings;
	}());
	return pressed;
}

// The recording pressed by the probe (amplitude 0.05, the phantom's
// `--press`), the CT at its true pose: the local search with
// `probeDeformation` on, "amplitude" the compression it fits.
void BM_DisaPressedFromTheTruth(benchmark::State& state)
{
	if (!ready(state))
		return;
	const Tools::FreehandRecording& pressed = pressedRecording();
	PhantomRegistrationError e;
	double found[2] = {0.0, 0.0};
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(pressed);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(pressed, {0, 0, 0, 0, 0, 0});
		UltrasoundDISARegistrationAlgorithm disa(*sweep, *moved.ct, nullptr);
		useModels(disa);
		disa.p_probeDeformation.setValue(true);
		state.ResumeTiming();
		disa.compute();
		state.PauseTiming();
		if (disa.status() != Algorithm::Success)
			state.SkipWithError("The registration failed.");
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		if (disa.registrationAlgorithm() && disa.registrationAlgorithm()->registrationAlgorithm() &&
		    disa.registrationAlgorithm()->registrationAlgorithm()->deformation())
			disa.registrationAlgorithm()->registrationAlgorithm()->deformation()->getParameters(found);
		state.ResumeTiming();
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["amplitude"] = found[0] / 100.0;
	state.counters["amp%"] = 100.0 * (found[0] / 100.0 - 0.05) / 0.05;
}
BENCHMARK(BM_DisaPressedFromTheTruth)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DisaPressedAlongAmplitude(benchmark::State& state)
{
	if (!ready(state))
		return;
	const bool print = std::getenv("TALVOREN_DISA_PROFILE") != nullptr;
	const Tools::FreehandRecording& pressed = pressedRecording();
	for (auto _ : state)
	{
		auto sweep = phantomRegistrationSweep(pressed);
		PhantomMovedCt moved = phantomMovedCt(pressed, {0, 0, 0, 0, 0, 0});
		UltrasoundDISARegistrationAlgorithm disa(*sweep, *moved.ct, nullptr);
		useModels(disa);
		disa.p_probeDeformation.setValue(true);
		if (!disa.prepare() || !disa.registrationAlgorithm() || !disa.registrationAlgorithm()->registrationAlgorithm() ||
		    !disa.registrationAlgorithm()->registrationAlgorithm()->deformation())
		{
			state.SkipWithError("The features could not be prepared.");
			return;
		}
		FeatureMapsRegistrationAlgorithm& features = *disa.registrationAlgorithm()->registrationAlgorithm();
		const int count = features.numberOfParameters();
		std::vector<double> amplitudes;
		std::vector<Eigen::VectorXd> poses;
		for (int k = 0; k <= 24; ++k)
		{
			amplitudes.push_back(0.005 * k);
			Eigen::VectorXd x = Eigen::VectorXd::Zero(count);
			x[6] = 100.0 * amplitudes.back();
			poses.push_back(x);
		}
		const std::vector<double> values = features.similarities(poses);
		double top = values[0];
		for (double v : values)
			top = std::max(top, v);
		state.counters["peak"] = FeatureMapsRegistrationAlgorithm::peakAlongLine(amplitudes, values);
		state.counters["rise"] = top - values[0];
		state.counters["slope"] = (values[12] - values[8]) / 2.0;
		if (print)
		{
			std::printf("amplitude:");
			for (std::size_t i = 0; i < values.size(); ++i)
				std::printf(" %.3f:%.6f", amplitudes[i], values[i]);
			std::printf("\n");
			// The first hundredth finely: whether the line falls before it climbs.
			std::vector<Eigen::VectorXd> near;
			for (int k = 0; k <= 10; ++k)
			{
				Eigen::VectorXd x = Eigen::VectorXd::Zero(count);
				x[6] = 0.1 * k;
				near.push_back(x);
			}
			const std::vector<double> fine = features.similarities(near);
			std::printf("amplitude (fine):");
			for (std::size_t i = 0; i < fine.size(); ++i)
				std::printf(" %.3f:%.6f", 0.001 * double(i), fine[i]);
			std::printf("\n");
		}
	}
}
BENCHMARK(BM_DisaPressedAlongAmplitude)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
