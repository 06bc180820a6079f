// Probe compression on the phantom recorded pressed by the probe
// (`--press`): the phantom presses with the model the registration fits,
// placed where the registration places it, so what is left is the measure's
// and the search's.
//
// - CostAlongAmplitudeAtTheTruth/press%/spacing(0.1 mm)/speckle(0.1)/part/skin HU: the CT
//   at its true pose, LC2 of the local rigid pass for amplitudes 0-0.12
//   (non-linearity 0), one line each: where the measure itself peaks, over
//   the whole volume or (part 1, 2) nearer or further than 45 mm from the
//   probe's centre, with the CT's skin band as the phantom draws it (0) or
//   at the Hounsfield units given;
// - PressedRun/press%/from the truth/spacing(0.1 mm)/amplitude only: mode 2
//   with probeCompression from the CT moved 3 mm and 2 deg (or from the
//   truth); "amp%" the amplitude's error in percent of the press, "mm" the
//   mean error at the fan corners. Both lines print the parameters found.
#include "bench/BenchGl.h"
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/Optimizer.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ImageRegistration.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <tuple>
#include <memory>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

const Tools::FreehandRecording& pressedRecording(double press, int frames = 20, double speckle = 2.6)
{
	static std::map<std::tuple<double, int, double>, std::unique_ptr<Tools::FreehandRecording>> made;
	auto& r = made[{press, frames, speckle}];
	if (!r)
	{
		Tools::FreehandRecording::Settings settings;
		settings.frames = frames;
		settings.frameWidth = 128;
		settings.press = press;
		settings.speckleContrast = speckle;
		r = std::make_unique<Tools::FreehandRecording>(settings);
	}
	return *r;
}

void BM_CostAlongAmplitudeAtTheTruth(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const double press = double(state.range(0)) / 100.0;
	const double spacing = double(state.range(1)) / 10.0;
	const Tools::FreehandRecording& recording = pressedRecording(press, 20, double(state.range(2)) / 10.0);
	for (auto _ : state)
	{
		auto sweep = phantomRegistrationSweep(recording);
		PhantomMovedCt moved = phantomMovedCt(recording, {0, 0, 0, 0, 0, 0}, spacing);
		if (state.range(4) != 0)
		{
			// The skin's band in the CT at range(4) HU instead of 40: is it
			// the thin band beside the stronger skin-fat edge that holds the
			// near field's optimum off?
			MemImage& ct = *moved.ct->mem(0);
			const ImageDescriptor d = ct.descriptor();
			const Eigen::Matrix4d toPhantom =
			    Tools::FreehandRecording::phantomToReference().inverse() * moved.ct->matrix(0) * d.pixelToImageMatrix();
			auto* v = static_cast<int16_t*>(ct.data());
			for (int z = 0; z < d.slices(); ++z)
				for (int y = 0; y < d.height(); ++y)
					for (int x = 0; x < d.width(); ++x)
					{
						const double depth = (toPhantom * Eigen::Vector4d(x, y, z, 1)).y();
						if (depth >= 0.0 && depth < 1.2)
							v[(size_t(z) * d.height() + size_t(y)) * d.width() + size_t(x)] = int16_t(state.range(4));
					}
		}
		UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(spacing);
		registration.setProbeCompression(true);
		if (!registration.prepareData())
		{
			state.SkipWithError("no data");
			return;
		}
		auto* reg = dynamic_cast<ImageRegistration*>(registration.prepareRegAlgorithm(1));
		auto* probe = dynamic_cast<GlProbeDeformation*>(registration.deformation());
		const GlProbeDeformation none;
		const auto* truth = recording.pressure() ? recording.pressure().get() : &none;
		std::printf("probe: registration at %.2f %.2f %.2f r %.2f..%.2f; phantom at %.2f %.2f %.2f r %.2f..%.2f amp %.3f\n", probe->probePosition.x(),
		            probe->probePosition.y(), probe->probePosition.z(), probe->probeRadiusMin, probe->probeRadiusMax, truth->probePosition.x(),
		            truth->probePosition.y(), truth->probePosition.z(), truth->probeRadiusMin, truth->probeRadiusMax, truth->deformationAmplitude);
		// range(3): 0 every voxel, 1 only those nearer the probe's centre than
		// 45 mm (skin, fat, fascia), 2 only those further (muscle, bone).
		std::shared_ptr<SharedImage> weight;
		if (state.range(3) != 0)
		{
			const SharedImageSet& us = reg->image1();
			const ImageDescriptor d = us.img(-1)->descriptor();
			ImageDescriptor wd(Float, d.width(), d.height(), d.slices(), 1);
			wd.setSpacing(d.spacing(), true);
			auto w = std::make_shared<TypedImage<float>>(wd);
			const Eigen::Matrix4d toWorld = us.matrix(-1) * d.pixelToImageMatrix();
			for (int z = 0; z < d.slices(); ++z)
				for (int y = 0; y < d.height(); ++y)
					for (int x = 0; x < d.width(); ++x)
					{
						const double l = ((toWorld * Eigen::Vector4d(x, y, z, 1)).head<3>() - probe->probePosition).norm();
						w->at(x, y, z) = (l < 45.0) == (state.range(3) == 1) ? 1.f : 0.f;
					}
			weight = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(w));
			reg->parametric()->setWeights(weight.get(), nullptr);
		}
		for (double nl : {0.0})
			for (int k = 0; k <= 24; ++k)
			{
				const double a = 0.005 * k;
				probe->setParameters({100.0 * a, 100.0 * nl});
				std::printf("press %.2f spacing %.1f nl %.2f amplitude %.3f cost %.6f\n", press, spacing, nl, a, reg->parametric()->currentSimilarity());
			}
	}
}
BENCHMARK(BM_CostAlongAmplitudeAtTheTruth)
    ->Args({5, 10, 26, 0, 0})
    ->Args({8, 10, 26, 0, 0})
    ->Args({5, 5, 26, 0, 0})
    ->Args({5, 10, 0, 0, 0})
    ->Args({5, 10, 26, 1, 0})
    ->Args({5, 10, 26, 2, 0})
    ->Args({5, 10, 26, 1, 300})
    ->Args({5, 10, 26, 0, 300})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PressedRun(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const double press = double(state.range(0)) / 100.0;
	const bool fromTruth = state.range(1) != 0;
	const double spacing = double(state.range(2)) / 10.0;
	const bool amplitudeOnly = state.range(3) != 0;
	const Tools::FreehandRecording& recording = pressedRecording(press);
	PhantomRegistrationError e;
	std::vector<double> found;
	for (auto _ : state)
	{
		auto sweep = phantomRegistrationSweep(recording);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(recording, fromTruth ? std::vector<double>{0, 0, 0, 0, 0, 0} : std::vector<double>{3, -2, 1, 2, 0, -1}, spacing);
		UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(spacing);
		registration.setProbeCompression(true);
		if (amplitudeOnly)
			dynamic_cast<GlProbeDeformation*>(registration.deformation())->setUsedParameters({"Radial amplitude"});
		registration.compute();
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		registration.deformation()->parameters(found);
		const Optimizer* o = registration.optimizer();
		std::printf("press %.3f spacing %.1f %s from %s: %.3f mm %.3f deg depth %.2f, parameters %.3f %.3f, %d evaluations, cost %.6f\n", press, spacing, amplitudeOnly ? "amplitude only" : "both",
		            fromTruth ? "truth" : "offset", e.mean, e.degrees, e.shift.y(), found.at(0), found.size() > 1 ? found[1] : 0.0,
		            o ? o->numberOfEvaluations() : 0, o ? o->bestCost() : 0.0);
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["amp%"] = found.empty() ? 0.0 : 100.0 * (found[0] / 100.0 - press) / press;
}
BENCHMARK(BM_PressedRun)
    ->Args({3, 0, 10, 0})
    ->Args({5, 0, 10, 0})
    ->Args({8, 0, 10, 0})
    ->Args({5, 1, 10, 0})
    ->Args({5, 0, 10, 1})
    ->Args({5, 0, 5, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
