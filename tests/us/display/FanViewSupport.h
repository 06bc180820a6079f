#pragma once

#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/lib/Slice.h"
#include "tests/sdk/gui/ViewFixture.h"

#include <QImage>
#include <QMouseEvent>

#include <Eigen/Core>

namespace Talvoren::US::Test {

/// A 2D view of the world's x-y plane around the origin, 40 mm across in 160
/// pixels (0.25 mm per pixel), with x to the right and y down the picture.
struct PlaneView
{
	static constexpr int kPixels = 160;

	explicit PlaneView(const Eigen::Matrix4d& pose = Eigen::Matrix4d::Identity(), double halfHeight = 20.0)
	    : view(GlView::Mpr)
	{
		view.sliceView().slice().setSlice(Slice(pose, 20.0, halfHeight));
		view.sliceView().setViewport(Eigen::Vector4i(0, 0, kPixels, int(kPixels * halfHeight / 20.0)));
	}

	/// Window position (x right, y down, in view pixels) of a world point.
	Eigen::Vector2d screen(const Eigen::Vector3d& world) const { return view.glView().viewState().project(world).head<2>(); }

	/// A mouse event at a world point, handed to the target object (whose
	/// answer is returned), or along the view's own order without one.
	bool mouse(QEvent::Type type, const Eigen::Vector3d& world, Qt::MouseButton button = Qt::NoButton, Qt::MouseButtons held = Qt::NoButton)
	{
		const Eigen::Vector2d at = screen(world);
		QMouseEvent event(type, QPointF(at.x(), at.y()), QPointF(at.x(), at.y()), button, held, Qt::NoModifier);
		return send(&event);
	}
	bool send(QEvent* event) { return target ? target->handleInputEvent(event, view.glView()) : view.dispatchEvent(event); }
	bool move(const Eigen::Vector3d& world, Qt::MouseButtons held = Qt::NoButton) { return mouse(QEvent::MouseMove, world, Qt::NoButton, held); }
	bool press(const Eigen::Vector3d& world, Qt::MouseButton button = Qt::LeftButton) { return mouse(QEvent::MouseButtonPress, world, button, button); }
	bool release(const Eigen::Vector3d& world, Qt::MouseButton button = Qt::LeftButton) { return mouse(QEvent::MouseButtonRelease, world, button, Qt::NoButton); }

	QImage picture() { return view.render(QSize(view.sliceView().viewport()[2], view.sliceView().viewport()[3])); }

	/// The brightest value of a channel (0 red, 1 green, 2 blue) in the 3 x 3
	/// pixels around a world point: lines of width 2 lie across pixel borders.
	int channelNear(const QImage& image, const Eigen::Vector3d& world, int channel) const
	{
		const Eigen::Vector2d at = screen(world);
		int best = 0;
		for (int dy = -1; dy <= 1; ++dy)
			for (int dx = -1; dx <= 1; ++dx)
			{
				const int x = int(std::floor(at.x())) + dx, y = int(std::floor(at.y())) + dy;
				if (!image.rect().contains(x, y))
					continue;
				const QRgb p = image.pixel(x, y);
				best = std::max(best, channel == 0 ? qRed(p) : channel == 1 ? qGreen(p) : qBlue(p));
			}
		return best;
	}

	GUI::ImageView2D view;
	InteractiveObject* target = nullptr;
};

}    // namespace Talvoren::US::Test
