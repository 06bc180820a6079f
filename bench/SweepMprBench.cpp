// MPR pictures of 512 x 512 pixels through a 300-frame sweep (256 x 256
// frames of 0.3 mm, 0.3 mm apart along a gentle arc), reconstructed from the
// frames by the sweep slice renderer in direct and in backward mode, and in
// the same run the same plane cut from the sweep's compounded volume (0.5 mm
// voxels) by the platform's image renderer. Each reports pictures/s.
#include "bench/BenchShaderSources.h"
#include "sdk/display/DataDisplayHandlerFactory.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/RendererFactory.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/display/GlSliceRendererSweep.h"
#include "us/display/SweepDisplayHandler.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int kFrames = 300;
constexpr int kFrameSize = 256;
constexpr double kPixel = 0.3;
constexpr int kPicture = 512;

Eigen::Matrix4d framePose(int i)
{
	const double angle = (10.0 * i / kFrames) * M_PI / 180.0;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitX()).toRotationMatrix();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(0.0, 0.0, 0.3 * i);
	return m;
}

struct Scene
{
	std::unique_ptr<UltrasoundSweep> sweep;
	std::unique_ptr<SharedImageSet> volume;
};

Scene& scene()
{
	static Scene s = [] {
		Scene made;
		made.sweep = std::make_unique<UltrasoundSweep>();
		auto tracking = std::make_unique<TrackingSequence>();
		for (int i = 0; i < kFrames; ++i)
		{
			ImageDescriptor descriptor(5121, kFrameSize, kFrameSize, 1, 1);
			descriptor.setSpacing(Eigen::Vector3d(kPixel, kPixel, 1.0), true);
			auto image = std::make_shared<TypedImage<unsigned char>>(descriptor);
			for (int y = 0; y < kFrameSize; ++y)
				for (int x = 0; x < kFrameSize; ++x)
					image->pointer()[y * kFrameSize + x] = static_cast<unsigned char>((x * 7 + y * 3 + i * 5) % 251);
			made.sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
			tracking->add(framePose(i));
		}
		made.sweep->addTracking(std::move(tracking));
		made.sweep->setSelection(Selection::fromAll(kFrames));
		GlSweepCompounding compounding(*made.sweep);
		compounding.setSpacing(0.5);
		compounding.setVerbose(false);
		compounding.compute();
		made.volume = compounding.takeOutput().extractFirstImage();
		return made;
	}();
	return s;
}

/// The plane across the frames through the sweep's middle, 512 pixels of 0.15 mm.
Slice middleCut()
{
	Eigen::Matrix4d pose = framePose(kFrames / 2);
	pose.block<3, 3>(0, 0) = pose.block<3, 3>(0, 0) * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix();
	return Slice(pose, 0.5 * 0.15 * kPicture, 0.5 * 0.15 * kPicture);
}

// mode 0: direct reconstruction, 1: backward reconstruction, 2: the compounded volume.
void BM_SweepMpr(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	DataDisplayHandlerFactory::get().registerHandler("Talvoren.SweepDisplayHandler", [] { return std::make_unique<SweepDisplayHandler>(); });
	RendererFactory::get().registerRenderer("GlSliceRendererSweep", [](bool) { return std::make_unique<GlSliceRendererSweep>(); });
	Scene& s = scene();
	const int mode = static_cast<int>(state.range(0));
	Data* shown = mode == 2 ? static_cast<Data*>(s.volume.get()) : s.sweep.get();
	if (!shown)
	{
		state.SkipWithError("The sweep could not be compounded.");
		return;
	}
	{
		GUI::ImageView2D view(GlView::Mpr);
		view.setVisibleData({shown});
		if (auto* renderer = dynamic_cast<GlSliceRendererSweep*>(view.sliceView().slice().renderer(shown)))
			renderer->setCompoundingMode(mode == 1 ? GlSliceRendererSweep::BackwardCompounding : GlSliceRendererSweep::DirectRendering);
		view.sliceView().slice().setSlice(middleCut());
		view.draw(QSize(kPicture, kPicture));    // GPU caches of the frames, untimed
		for (auto _ : state)
			view.draw(QSize(kPicture, kPicture));
	}
	state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
	DataDisplayHandlerFactory::get().unregisterHandler("Talvoren.SweepDisplayHandler");
	RendererFactory::get().unregisterRenderer("GlSliceRendererSweep");
}

}    // namespace

BENCHMARK(BM_SweepMpr)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
