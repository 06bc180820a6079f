/*
 * Shows the result of a fan detection in the main window and hands it to the sweep on request.
 * When the algorithm reports new output, a queued call to updateFan copies the detected geometry,
 * creates or updates one outline over the first 2D view and puts the debug image into a separate
 * view. The outline and its placement are set up on the first drawable result and reused
 * afterwards. assignGeometry reads the detection itself, not the drawn outline.
 */
#include "us/display/GeometryDetectionController.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/display/FanPlacement.h"
#include "us/display/GlFanGeometry.h"
#include "us/processing/BaseGeometryDetectionAlgorithm.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvoren::US {

namespace {
constexpr const char* geometryDetectionControllerCategory = "US.GeometryDetection";
}

GeometryDetectionController::GeometryDetectionController(BaseGeometryDetectionAlgorithm* algorithm, bool showComputeButton)
    : DefaultAlgorithmController(algorithm, std::string(), true, false)
    , m_detection(algorithm)
    , m_showComputeButton(showComputeButton)
{
}

GeometryDetectionController::~GeometryDetectionController()
{
	// The placement was given a raw pointer to the outline, so it goes first. The outline then
	// leaves the view before it is destroyed, because the view was handed a raw pointer too.
	m_placement.reset();
	if (m_fan)
		if (GlView* view = firstView())
			view->removeObject(m_fan.get());
	m_fan.reset();
	if (m_debugView)
		if (MainWindowBase* window = mainWindowBase())
			window->display().removeView(m_debugView);
	m_debugView = nullptr;
}

GlView* GeometryDetectionController::firstView() const
{
	MainWindowBase* window = mainWindowBase();
	GUI::ImageView2D* view = window ? window->display().view2D(0) : nullptr;
	return view ? &view->glView() : nullptr;
}

void GeometryDetectionController::updateDisplay()
{
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

void GeometryDetectionController::init()
{
	DefaultAlgorithmController::init();
	hideComputeButton(!m_showComputeButton);
	// The cast gives null both for a missing image and for one that is not a sweep; the panel then
	// stays without the button.
	auto* sweep = dynamic_cast<UltrasoundSweep*>(m_detection->factoryInfo().data.getImage(Data::AnyKind, Data::AnyModality));
	if (!sweep)
		return;
	m_assign = new QPushButton(tr("Assign Geometry to Sweep"), this);
	m_assign->setObjectName("assignGeometry");
	contentLayout()->addWidget(m_assign);
	connect(m_assign, &QPushButton::clicked, this, [this, sweep] { assignGeometry(*sweep); });
}

void GeometryDetectionController::onAlgorithmOutputChanged()
{
	// Queued: the detection announces its result from inside compute, and
	// the drawing must wait until that call has returned.
	QMetaObject::invokeMethod(this, "updateFan", Qt::QueuedConnection);
}

void GeometryDetectionController::onSelectedDataChanged(const DataList& selected)
{
	if (!m_fan)
		return;
	const Data* input = m_detection->factoryInfo().data[0];
	// Compared by pointer: a missing input or an empty selection hides the outline.
	m_fan->setVisible(input && std::find(selected.begin(), selected.end(), input) != selected.end());
	updateDisplay();
}

// Queued by name from onAlgorithmOutputChanged, so it has to remain a slot called updateFan. The
// debug image is handled even when the fan is skipped or cannot be drawn; without a geometry the
// method changes nothing.
void GeometryDetectionController::updateFan()
{
	const FrameGeometry* detected = m_detection->geometry();
	if (!detected)
		return;
	std::unique_ptr<FrameGeometry> copy = detected->clone();
	if (copy->imgDesc().isValid())
	{
		try
		{
			if (m_fan)
				m_fan->updatePoints(*copy);
			else
			{
				// Held in a local pointer first, so a throwing constructor leaves m_fan null and
				// the next result tries again. The later move does not relocate the object, so the
				// address given to the view stays valid.
				auto fan = std::make_unique<GlFanGeometry>(*copy);
				if (GlView* view = firstView())
					view->addObject(fan.get());
				m_fan = std::move(fan);
				if (SharedImageSet* input = m_detection->factoryInfo().data.getImage(Data::AnyKind, Data::AnyModality))
				{
					m_placement = std::make_unique<FanPlacement>(*input);
					m_placement->add(m_fan.get());
				}
			}
		}
		catch (const std::exception& e)
		{
			// A degenerate fan (a run that found none) cannot be drawn; the last outline stays.
			Log::logf(Log::Warning, geometryDetectionControllerCategory, "The detected fan cannot be drawn: {}", e.what());
		}
	}
	if (SharedImageSet* debug = m_detection->debugImage())
	{
		MainWindowBase* window = mainWindowBase();
		if (!m_debugView && window)
		{
			m_debugView = window->display().addView2D(true, true);
			m_debugView->setVisible(true);
		}
		if (m_debugView)
			m_debugView->setVisibleData({debug});
	}
	updateDisplay();
}

void GeometryDetectionController::assignGeometry(UltrasoundSweep& sweep)
{
	const FrameGeometry* detected = m_detection->geometry();
	// A failed run leaves a placeholder geometry behind; neither it nor its
	// mask may reach the sweep.
	if (m_detection->status() != Algorithm::Success || !detected)
	{
		Log::log(Log::Warning, geometryDetectionControllerCategory, "There is no detected geometry to assign to the sweep: run the detection successfully first.");
		return;
	}
	sweep.setFrameGeometry(*detected);
	if (m_detection->mask())
	{
		// Built once from the detected geometry and shared by pointer among the frames.
		auto mask = std::make_shared<FanMask>(*detected);
		for (int i = 0; i < sweep.size(); ++i)
			sweep.setMask(mask, i);
	}
	updateDisplay();
}

}    // namespace Talvoren::US
