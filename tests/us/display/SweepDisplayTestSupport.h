/*
 * Registers the sweep display handler and slice renderer around a test, collects log entries, and
 * builds synthetic tracked sweeps from pixel and pose functions. SetUp has to finish before
 * handler() is used, since the lookup goes through the factory entry made there. TearDown takes
 * the entries out again while the GL fixture is still up. makeSweep and translation share no state
 * with the fixture.
 */
#pragma once

#include "sdk/core/Log.h"
#include "sdk/display/DataDisplayHandlerFactory.h"
#include "sdk/display/RendererFactory.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/display/GlSliceRendererSweep.h"
#include "us/display/SweepDisplayHandler.h"
#include "us/sweep/UltrasoundSweep.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren::US::Test {

/// The plug-in's display registrations and GPU programs, as `init` makes them
/// available, for tests that link the plug-in without loading it.
class SweepDisplayTest : public Talvoren::Test::GlTest
{
protected:
	void SetUp() override
	{
		Talvoren::Test::GlTest::SetUp();
		// A skip or fatal failure in the base SetUp only returns from that call, so it is tested
		// here before anything is registered.
		if (IsSkipped() || HasFatalFailure())
			return;
		DataDisplayHandlerFactory::get().registerHandler(kHandler, [] { return std::make_unique<SweepDisplayHandler>(); });
		RendererFactory::get().registerRenderer(kRenderer, [](bool) { return std::make_unique<GlSliceRendererSweep>(); });
		m_sink = Log::addSink([this](const Log::Entry& e) { entries.push_back(e); }, Log::Diagnostic);
	}
	void TearDown() override
	{
		// Still 0 when SetUp returned early. The sink captures this, so it has to go before the
		// fixture does.
		if (m_sink)
			Log::removeSink(m_sink);
		DataDisplayHandlerFactory::get().unregisterHandler(kHandler);
		RendererFactory::get().unregisterRenderer(kRenderer);
		Talvoren::Test::GlTest::TearDown();
	}

	SweepDisplayHandler& handler() { return *dynamic_cast<SweepDisplayHandler*>(DataDisplayHandlerFactory::get().handler(kHandler)); }

	// Compares the level and the whole message text, and ignores the category.
	int count(int level, const std::string& message) const
	{
		int n = 0;
		for (const auto& e : entries)
			n += e.level == level && e.message == message;
		return n;
	}

	std::vector<Log::Entry> entries;
	static constexpr const char* kHandler = "Talvoren.SweepDisplayHandler";
	static constexpr const char* kRenderer = "GlSliceRendererSweep";

private:
	Talvoren::Test::PluginShaderSources m_shaders;
	int m_sink = 0;
};

/// An 8-bit sweep of `n` frames of w × h pixels of `spacing` mm; frame f's
/// pixel (x, y) holds value(f, x, y) and its image-to-world pose is pose(f).
inline std::unique_ptr<UltrasoundSweep> makeSweep(int n, int w, int h, double spacing, const std::function<int(int, int, int)>& value,
                                                  const std::function<Eigen::Matrix4d(int)>& pose)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int f = 0; f < n; ++f)
	{
		ImageDescriptor descriptor(5121, w, h, 1, 1);
		descriptor.setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
		auto image = std::make_shared<TypedImage<unsigned char>>(descriptor);
		// Rows are stored one after another: in a frame 80 wide, pixel (3, 2) is element 163.
		// Values are narrowed to 8 bits, so 256 would become 0.
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				image->pointer()[y * w + x] = static_cast<unsigned char>(value(f, x, y));
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		// One pose per image keeps frame and tracking indices in step.
		tracking->add(pose(f));
	}
	sweep->addTracking(std::move(tracking));
	sweep->setName("probe sweep");
	return sweep;
}

inline Eigen::Matrix4d translation(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
	return m;
}

}    // namespace Talvoren::US::Test
