#pragma once

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/sdk/gui/GuiTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <epoxy/gl.h>

#include <memory>

namespace Talvoren::Test {

/// Views on screen: the headless GL context and the offscreen Qt application.
class ViewFixture : public GlTest
{
public:
	void SetUp() override
	{
		GlTest::SetUp();
		guiApplication();
	}

	/// A 16³ volume of 0.8 mm voxels whose values rise along x, y and z, so
	/// that every slice, pan and window shows a different picture.
	static std::unique_ptr<SharedImageSet> rampVolume(const std::string& name = "ramp")
	{
		ImageDescriptor descriptor(GL_UNSIGNED_BYTE, Eigen::Vector3i(16, 16, 16));
		descriptor.setSpacing(Eigen::Vector3d::Constant(0.8), true);
		std::shared_ptr<MemImage> image(MemImage::create(descriptor));
		auto* pixels = static_cast<unsigned char*>(image->data());
		for (int z = 0; z < 16; ++z)
			for (int y = 0; y < 16; ++y)
				for (int x = 0; x < 16; ++x)
					pixels[(z * 16 + y) * 16 + x] = static_cast<unsigned char>(x * 5 + y * 3 + z * 7);
		auto set = std::make_unique<SharedImageSet>();
		set->add(image);
		set->setName(name);
		return set;
	}

	/// Runs the event loop until the predicate holds (at most two seconds).
	template <typename Predicate>
	static bool processUntil(Predicate done)
	{
		QElapsedTimer timer;
		timer.start();
		while (!done() && timer.elapsed() < 2000)
			QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
		return done();
	}
};

}    // namespace Talvoren::Test
