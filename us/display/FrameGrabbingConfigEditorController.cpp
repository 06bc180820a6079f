/*
 * Builds the panel of a presets editor and its two overlays in the 2D view, a fan and a box. A
 * focus change of the input brings that image's preset into the depth field and the fan, and edits
 * of either go back through setPreset under the focus index. The box and the new speed are read
 * when the export button is pressed. Focus changes have no effect until init has built the form.
 */
#include "us/display/FrameGrabbingConfigEditorController.h"

#include "sdk/core/Log.h"
#include "sdk/display/BoxAnnotationManipulator.h"
#include "sdk/display/GlBox.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/display/FrameGrabbingConfigEditorAlgorithm.h"
#include "us/display/InteractiveFanAnnotation.h"

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {

QWidget* row(const QString& label, QWidget* field)
{
	auto* widget = new QWidget;
	auto* layout = new QHBoxLayout(widget);
	layout->setContentsMargins(0, 0, 0, 0);
	layout->addWidget(new QLabel(label));
	layout->addWidget(field);
	return widget;
}

QDoubleSpinBox* spinBox(double minimum, double maximum, int decimals, double step, const QString& suffix)
{
	auto* box = new QDoubleSpinBox;
	box->setRange(minimum, maximum);
	box->setDecimals(decimals);
	box->setSingleStep(step);
	box->setSuffix(suffix);
	return box;
}

}    // namespace

FrameGrabbingConfigEditorController::FrameGrabbingConfigEditorController(FrameGrabbingConfigEditorAlgorithm& algorithm)
    : AlgorithmController(&algorithm)
    , m_algorithm(algorithm)
{
	// Connected before init has built the form, so onFocusChanged has to cope with a null m_depth.
	m_focusConnection = algorithm.input().selectionChanged.connect([this] { onFocusChanged(); });
}

FrameGrabbingConfigEditorController::~FrameGrabbingConfigEditorController()
{
	// The callback captures this and the signal belongs to the input, so the link is cut before
	// anything is torn down.
	if (m_focusConnection)
		m_focusConnection->disconnect();
	if (GlView* v = view())
	{
		// The view was given plain pointers, so both overlays leave it before their unique_ptrs
		// free them.
		if (m_box)
			v->removeObject(m_box.get());
		if (m_fan)
			v->removeObject(m_fan.get());
	}
}

GlView* FrameGrabbingConfigEditorController::view() const
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
		return nullptr;
	GUI::ImageView2D* view2D = window->display().view2D(0);
	return view2D ? &view2D->glView() : nullptr;
}

void FrameGrabbingConfigEditorController::updateDisplay()
{
	MainWindowBase* window = mainWindowBase();
	if (GUI::ImageView2D* view2D = window ? window->display().view2D(0) : nullptr)
		view2D->updateRequested.emitSignal();
}

void FrameGrabbingConfigEditorController::init()
{
	FrameGrabbingPresets& presets = m_algorithm.presets();
	auto* layout = new QVBoxLayout(this);
	m_speedOfSoundLabel = new QLabel(QString("Current Speed of Sound: %1m/s").arg(presets.speedOfSound(), 0, 'g'));
	layout->addWidget(m_speedOfSoundLabel);
	m_newSpeedOfSound = spinBox(50.0, 9999.0, 0, 10.0, "m/s");
	m_newSpeedOfSound->setValue(presets.speedOfSound());
	layout->addWidget(row("New Speed Of Sound", m_newSpeedOfSound));
	m_depth = spinBox(0.01, 9999.0, 2, 0.1, "mm");
	layout->addWidget(row("Depth", m_depth));
	// The null geometry tells setPreset to keep the fan and change the depth, from which it also
	// makes the new name.
	connect(m_depth, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
	        [this](double value) { m_algorithm.presets().setPreset(m_algorithm.input().focus(), nullptr, value); });
	m_export = new QPushButton("Export with New SpeedOfSound");
	layout->addWidget(m_export);
	connect(m_export, &QPushButton::clicked, this, &FrameGrabbingConfigEditorController::onExport);
	layout->addStretch();

	// The crop rectangle in pixel units about the image centre, so that it
	// lies over the first image wherever that image is placed.
	const SharedImageSet& input = m_algorithm.input();
	Eigen::Vector3d dims(1.0, 1.0, 1.0);
	Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
	if (input.size() > 0)
	{
		dims = input.get(0)->dimensions().cast<double>();
		placement = input.matrix(0);
		// Scaling the three axis columns by the spacing lets the box be given in pixels, while the
		// translation column stays as it is: at a spacing of 0.5, 10 pixels span 5 units.
		placement.block<4, 3>(0, 0) = placement.block<4, 3>(0, 0) * input.get(0)->spacing().asDiagonal();
	}
	const FrameGrabbingPresets::ROI roi = presets.roi();
	auto* box = new GlBox;
	// Shifts pixel corners to an origin at the image centre: for a width of 640, a left edge at
	// 100 becomes 100 - 320 = -220. Both corners get the same z, so the box is flat.
	box->createMesh(Eigen::Vector3d(roi.topLeft.x() - dims.x() / 2, roi.topLeft.y() - dims.y() / 2, -dims.z() / 2),
	                Eigen::Vector3d(roi.bottomRight.x() - dims.x() / 2, roi.bottomRight.y() - dims.y() / 2, -dims.z() / 2));
	box->setMatrix(placement);
	m_box = std::make_unique<Interactive<GlBox, BoxAnnotationManipulator>>(box, new BoxAnnotationManipulator(*box));
	if (GlView* v = view())
		v->addObject(m_box.get());
	onFocusChanged();
}

void FrameGrabbingConfigEditorController::onFocusChanged()
{
	if (!m_depth)
		return;    // before init
	FrameGrabbingPresets& presets = m_algorithm.presets();
	const int focus = m_algorithm.input().focus();
	if (focus < 0 || !presets.geometry(focus))
		return;
	m_depth->setValue(presets.depth(focus));
	const FrameGeometry& geometry = *presets.geometry(focus);
	try
	{
		// The fan is created once and afterwards just gets new points, so the listener and the
		// view are registered a single time. If creating it throws, m_fan stays null and the next
		// focus change tries again.
		if (m_fan)
			m_fan->gl()->updatePoints(geometry);
		else
		{
			auto fan = std::make_unique<InteractiveFanAnnotation>(new GlFanGeometry(geometry));
			fan->manipulator()->setEnabled(true);
			fan->gl()->showControlPoints(true);
			fan->manipulator()->addListener(this);
			if (GlView* v = view())
				v->addObject(fan.get());
			m_fan = std::move(fan);
		}
	}
	catch (const std::exception& e)
	{
		// A fan in pixels of no known image cannot be drawn; the depth is still edited.
		Log::logf(Log::Warning, "FrameGrabbingConfigEditor", "The fan of preset '{}' cannot be shown: {}", presets.name(focus), e.what());
	}
	updateDisplay();
}

void FrameGrabbingConfigEditorController::onManipulatorEvent(Manipulator* manipulator, void*)
{
	if (!m_fan || manipulator != m_fan->manipulator())
		return;
	// One clone serves twice: it refreshes the annotation's points and then moves into the preset.
	// The depth goes along because setPreset overwrites it on each call.
	std::unique_ptr<FrameGeometry> edited = m_fan->gl()->geometry().clone();
	m_fan->gl()->updatePoints(*edited);
	m_algorithm.presets().setPreset(m_algorithm.input().focus(), std::move(edited), m_depth->value());
}

void FrameGrabbingConfigEditorController::onVisibleDataChanged(const DataList& visible)
{
	bool shown = false;
	for (int i = 0; i < visible.size(); ++i)
		shown = shown || visible[i] == &m_algorithm.input();
	if (m_box)
		m_box->setVisible(shown);
	if (m_fan)
		m_fan->setVisible(shown);
}

void FrameGrabbingConfigEditorController::onExport()
{
	FrameGrabbingPresets& presets = m_algorithm.presets();
	const SharedImageSet& input = m_algorithm.input();
	if (m_box && input.size() > 0)
	{
		const double w = input.get(0)->width();
		const double h = input.get(0)->height();
		const Eigen::Vector3d c = m_box->gl()->centre();
		const Eigen::Vector3d s = m_box->gl()->size();
		// Undoes the centring done in init: with a width of 640, a centre of -120 and a size of
		// 200 give 320 - 120 - 100 = 100 and 320 - 120 + 100 = 300. Parts outside the image are
		// cut by setRoi.
		FrameGrabbingPresets::ROI roi;
		roi.topLeft = Eigen::Vector2i(static_cast<int>(std::trunc(w / 2 + c.x() - s.x() / 2)), static_cast<int>(std::trunc(h / 2 + c.y() - s.y() / 2)));
		roi.bottomRight = Eigen::Vector2i(static_cast<int>(std::trunc(w / 2 + c.x() + s.x() / 2)), static_cast<int>(std::trunc(h / 2 + c.y() + s.y() / 2)));
		presets.setRoi(roi);
	}
	const double speedOfSound = m_newSpeedOfSound->value();
	// Has to come before toSis, which copies the depths. The edited presets themselves take the
	// new speed, so a second export at the same speed multiplies by 1.
	presets.setSpeedOfSound(speedOfSound, true);
	std::unique_ptr<SharedImageSet> set = presets.toSis();
	set->setName(fmt::format("{} - SoS {}", input.name(), static_cast<int>(speedOfSound)));
	MainWindowBase* window = mainWindowBase();
	if (!window)
	{
		Log::log(Log::Warning, "FrameGrabbingConfigEditor", "The exported presets have no application to go to.");
		return;
	}
	// Copied beforehand, since the evaluation order of add's arguments is not fixed and set might
	// already be moved from.
	const std::string name = set->name();
	window->dataModel().add(std::move(set), name, {});
}

}    // namespace Talvoren::US
