/*
 * Builds the panel for marking needle tips on sweep frames and turns its clicks into calls on the
 * calibration algorithm. The algorithm's point set is the shared state: the panel changes points
 * there, and the set's added and removed signals bring the list rows into line and may start an
 * automatic calibration. After a fit, a reset or a change of needle stream, the drawn needle line
 * and the mean error are worked out anew, as both depend on the calibration or the stream. The
 * constructor makes the widgets and display objects; init() must follow to connect the buttons and
 * attach the line to a view.
 */
#include "us/calibration/NeedleSweepCalibrationController.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/display/View.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {

// Each list row carries its frame counted from 0 under this role, while its text counts from 1;
// code that needs the frame reads the role and not the text.
constexpr int kNeedleFrameRole = Qt::UserRole;    // 256
constexpr double kNeedleLength = 50.0;           // mm drawn along the needle's axis

}    // namespace

// The widgets are children of the panel, so Qt deletes them with it and these plain pointers own
// nothing.
struct NeedleSweepCalibrationController::Form
{
	QLabel* labelNeedle = nullptr;
	QComboBox* comboBoxNeedle = nullptr;
	QLabel* labelPointSizeText = nullptr;
	QSlider* pointSizeSlider = nullptr;
	QLabel* labelPointSize = nullptr;
	QPushButton* pushButtonAdd1 = nullptr;
	QListWidget* corrListWidget = nullptr;
	QPushButton* pushButtonClear = nullptr;
	QPushButton* pushButtonCalibrate = nullptr;
	QCheckBox* checkBoxAutoCalib = nullptr;
	QPushButton* pushButtonUndo = nullptr;
	QLabel* label_3 = nullptr;
	QLabel* labelError = nullptr;

	void setupUi(QWidget* w)
	{
		w->setObjectName("NeedleSweepCalibrationController");
		w->setWindowTitle(QObject::tr("Needle Sweep Calibration"));
		w->resize(290, 357);
		auto named = [](auto* widget, const char* name) {
			widget->setObjectName(name);
			return widget;
		};
		auto* layout = new QVBoxLayout(w);

		// Which tracked tool is the needle, where more than one may be.
		auto* needleRow = new QHBoxLayout;
		labelNeedle = named(new QLabel(QObject::tr("Needle"), w), "labelNeedle");
		comboBoxNeedle = named(new QComboBox(w), "comboBoxNeedle");
		comboBoxNeedle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
		comboBoxNeedle->setToolTip(QObject::tr("The tracked tool whose tip you mark: any stream but the probe's and its reference's"));
		needleRow->addWidget(labelNeedle);
		needleRow->addWidget(comboBoxNeedle);
		layout->addLayout(needleRow);

		auto* sizeRow = new QHBoxLayout;
		labelPointSizeText = named(new QLabel(QObject::tr("Point size"), w), "labelPointSizeText");
		labelPointSizeText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
		pointSizeSlider = named(new QSlider(Qt::Horizontal, w), "pointSizeSlider");
		pointSizeSlider->setRange(1, 30);
		pointSizeSlider->setValue(5);
		labelPointSize = named(new QLabel(w), "labelPointSize");
		sizeRow->addWidget(labelPointSizeText);
		sizeRow->addWidget(pointSizeSlider);
		sizeRow->addWidget(labelPointSize);
		layout->addLayout(sizeRow);

		auto* addRow = new QHBoxLayout;
		pushButtonAdd1 = named(new QPushButton(QObject::tr("Add Point"), w), "pushButtonAdd1");
		addRow->addWidget(pushButtonAdd1);
		layout->addLayout(addRow);

		corrListWidget = named(new QListWidget(w), "corrListWidget");
		corrListWidget->setSelectionMode(QAbstractItemView::ExtendedSelection);
		corrListWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
		corrListWidget->setMaximumHeight(300);
		layout->addWidget(corrListWidget);

		auto* grid = new QGridLayout;
		pushButtonClear = named(new QPushButton(QObject::tr("Clear"), w), "pushButtonClear");
		pushButtonClear->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
		pushButtonCalibrate = named(new QPushButton(QObject::tr("Calibrate"), w), "pushButtonCalibrate");
		checkBoxAutoCalib = named(new QCheckBox(QObject::tr("Auto calibrate"), w), "checkBoxAutoCalib");
		pushButtonUndo = named(new QPushButton(QObject::tr("Reset Calibration"), w), "pushButtonUndo");
		grid->addWidget(pushButtonClear, 0, 0);
		grid->addWidget(pushButtonCalibrate, 0, 1);
		grid->addWidget(checkBoxAutoCalib, 2, 0);
		grid->addWidget(pushButtonUndo, 2, 1);
		layout->addLayout(grid);

		auto* errorRow = new QHBoxLayout;
		errorRow->setSpacing(6);
		errorRow->setContentsMargins(9, 0, 9, 6);
		label_3 = named(new QLabel(QObject::tr("Mean Error:"), w), "label_3");
		labelError = named(new QLabel(QObject::tr("0 mm"), w), "labelError");
		errorRow->addWidget(label_3);
		errorRow->addWidget(labelError);
		layout->addLayout(errorRow);
	}
};

NeedleSweepCalibrationController::NeedleSweepCalibrationController(NeedleSweepCalibrationAlgorithm* algorithm)
    : AlgorithmController(algorithm)
    , m_ui(std::make_unique<Form>())
    , m_algorithm(algorithm)
{
	m_ui->setupUi(this);
	m_manipulator = std::make_unique<PointsOnSweepManipulator>(m_algorithm->points());
	m_manipulator->setPointColor(Eigen::Vector3d(0.0, 1.0, 0.0));
	m_algorithm->sweep().selectionChanged.connect(this, [this] { selectionChanged(); });
	m_line = new GlLine(Eigen::Vector3d::Zero(), Eigen::Vector3d(1.0, 0.0, 0.0));
	m_line->setLabel({});
	m_line->setColor(Eigen::Vector3d(1.0, 0.0, 0.0));
	m_line->setVisible(false);
	m_needle = std::make_unique<InteractiveObject>(m_line, nullptr, true);
}

NeedleSweepCalibrationController::~NeedleSweepCalibrationController()
{
	// The signals are cut first so that none reaches the panel while its parts are taken down. The
	// views were handed a bare pointer to the needle object, so it has to leave them before it is
	// destroyed.
	m_algorithm->sweep().selectionChanged.disconnect(this);
	m_algorithm->points().pointsAdded.disconnect(this);
	m_algorithm->points().pointsRemoved.disconnect(this);
	if (MainWindowBase* window = mainWindowBase())
		for (GUI::View* view : window->display().views())
			view->glView().removeObject(m_needle.get());
	m_actions.clear();
	m_needle.reset();
	m_manipulator.reset();
}

void NeedleSweepCalibrationController::init()
{
	MainWindowBase* window = mainWindowBase();
	// There may be no main window; the manipulator then gets a null display, and the needle line
	// is not added to a view further down.
	m_manipulator->init(window ? &window->display() : nullptr);
	m_manipulator->setPointSize(static_cast<float>(m_ui->pointSizeSlider->value()));

	m_ui->corrListWidget->setContextMenuPolicy(Qt::CustomContextMenu);
	auto* group = new QActionGroup(this);
	group->setExclusive(false);
	m_actions["GoTo"] = group->addAction(tr("Go to"));
	m_actions["Remove"] = group->addAction(tr("Remove"));
	connect(group, &QActionGroup::triggered, this, &NeedleSweepCalibrationController::contextMenuEvaluate);

	m_ui->pushButtonUndo->setEnabled(false);
	connect(m_ui->pointSizeSlider, &QSlider::valueChanged, this, &NeedleSweepCalibrationController::onPointSizeChanged);
	connect(m_ui->pushButtonAdd1, &QPushButton::clicked, this, &NeedleSweepCalibrationController::onAddPoint);
	connect(m_ui->corrListWidget, &QListWidget::customContextMenuRequested, this, &NeedleSweepCalibrationController::showContextMenu);
	connect(m_ui->pushButtonClear, &QPushButton::clicked, this, &NeedleSweepCalibrationController::onClear);
	connect(m_ui->pushButtonCalibrate, &QPushButton::clicked, this, &NeedleSweepCalibrationController::onCalibrate);
	connect(m_ui->pushButtonUndo, &QPushButton::clicked, this, &NeedleSweepCalibrationController::onUndoCalibrate);
	// The point set names its ranges by their last index; the panel by the index after it.
	m_algorithm->points().pointsAdded.connect(this, [this](int first, int last) { onNewPointsCreated(first, last + 1); });
	m_algorithm->points().pointsRemoved.connect(this, [this](int first, int last) { onPointsRemoved(first, last + 1); });

	// Filled before the connection below is made, so setting up the box does not count as the user
	// choosing a needle.
	fillNeedleStreams();
	connect(m_ui->comboBoxNeedle, qOverload<int>(&QComboBox::currentIndexChanged), this, &NeedleSweepCalibrationController::onNeedleStreamChanged);

	const PointsOnImage& points = m_algorithm->points();
	// Points that were in the algorithm before the signals were connected have no row yet, so
	// their rows are made here.
	for (int i = 0; i < points.size(); ++i)
		addEntry(points.imagePoint(i).second);
	if (points.size() > 0)
		updateErrorLabel();

	m_ui->labelPointSize->setText(QString::number(m_ui->pointSizeSlider->value()));
	if (window)
		if (GUI::ImageView2D* view = window->display().view2D(0))
			view->glView().addObject(m_needle.get());
	selectionChanged();
}

void NeedleSweepCalibrationController::fillNeedleStreams()
{
	QComboBox* box = m_ui->comboBoxNeedle;
	// Clearing and filling the box moves its current index; without the blocker a later refill
	// would run onNeedleStreamChanged() for each such step.
	const QSignalBlocker blocker(box);
	box->clear();
	const UltrasoundSweep& sweep = m_algorithm->sweep();
	for (const int i : m_algorithm->needleCandidates())
	{
		const TrackingSequence* stream = sweep.tracking(i);
		std::string name = stream ? stream->name() : std::string();
		if (name.empty() && stream)
			name = stream->trackerID().ID();
		// The stream index is stored with the row because the two differ: if stream 0 is in use
		// and stream 1 is its reference, row 0 stands for stream 2. The label falls back from the
		// stream's name to its tracker ID and then to "Stream 2".
		box->addItem(QString::fromStdString(name.empty() ? fmt::format("Stream {}", i) : fmt::format("{}: {}", i, name)), i);
		if (i == m_algorithm->needleStream())
			box->setCurrentIndex(box->count() - 1);
	}
	// A single candidate leaves nothing to choose.
	box->setEnabled(box->count() > 1);
}

void NeedleSweepCalibrationController::onNeedleStreamChanged(int row)
{
	// The row is -1 when the box has no current entry. If the algorithm turns the stream down,
	// nothing is refreshed, as the needle has not changed.
	if (row < 0 || !m_algorithm->setNeedleStream(m_ui->comboBoxNeedle->itemData(row).toInt()))
		return;
	selectionChanged();
	repaint();
	updateErrorLabel();
	autoCalibrate();
}

QAction* NeedleSweepCalibrationController::action(const std::string& key) const
{
	auto it = m_actions.find(key);
	return it == m_actions.end() ? nullptr : it->second;
}

void NeedleSweepCalibrationController::addEntry(int frame)
{
	// Padding to four digits makes the text sort in frame order up to 9999: frame 8 becomes "Frame
	// 0009" and stays ahead of "Frame 0010". Rows of the same frame have equal text and so end up
	// next to each other, which onPointsRemoved() relies on.
	auto* item = new QListWidgetItem(QString::fromStdString(fmt::format("Frame {:0>4d}", frame + 1)));
	item->setData(kNeedleFrameRole, frame);
	m_ui->corrListWidget->addItem(item);
	m_ui->corrListWidget->sortItems(Qt::AscendingOrder);
}

bool NeedleSweepCalibrationController::hasPointOnFrame(int frame) const
{
	const PointsOnImage& points = m_algorithm->points();
	for (int i = 0; i < points.size(); ++i)
		if (points.imagePoint(i).second == frame)
			return true;
	return false;
}

void NeedleSweepCalibrationController::onAddPoint()
{
	// Clear and Calibrate stay disabled until onNewPointsCreated() receives the point, so the set
	// is not cleared or fitted from the panel in between.
	updateButtons(true);
	m_manipulator->startPointCreation();
}

void NeedleSweepCalibrationController::updateButtons(bool creating)
{
	m_ui->pushButtonAdd1->setText(creating ? tr("Cancel") : tr("Add point"));
	m_ui->pushButtonClear->setEnabled(!creating);
	m_ui->pushButtonCalibrate->setEnabled(!creating);
}

// Takes a half-open range, last being one past the final new point. The list row is added before
// an older point of the same frame is removed, so for a moment that frame can have two rows.
void NeedleSweepCalibrationController::onNewPointsCreated(int first, int last)
{
	PointsOnImage& points = m_algorithm->points();
	if (last - first >= 2)
	{
		Log::log(Log::Warning, "US.NeedleSweepCalibration", "NeedleSweepCalibrationController::onNewPointsCreated() received more than 1 point");
		// One point per click: the batch's last point stays, at index first.
		points.remove(first, last - first - 1);
		// With first = 3 and last = 6 the call above removes the two points at 3 and 4; the one
		// from 5 moves down to 3, and the range becomes 3 to 4.
		last = first + 1;
	}
	if (first >= last || first >= points.size())
		return;

	const auto [position, frame] = points.imagePoint(first);
	addEntry(frame);
	// A new point replaces the older one of its frame.
	for (int i = 0; i < points.size(); ++i)
	{
		if (i == first)
			continue;
		const auto [other, otherFrame] = points.imagePoint(i);
		if (otherFrame != frame)
			continue;
		const bool same = (other.array() == position.array()).all();
		if (!same)
		{
			// The removal signal leads to onPointsRemoved(), which drops the surplus row of this
			// frame. The loop has to end here, because the removal shifts the indices and first
			// may no longer name the new point.
			points.remove(i, 1);
			break;
		}
	}
	updateButtons(false);
	repaint();
	autoCalibrate();
}

// Compares the rows with the points still in the set instead of using the removed range, since
// rows are sorted by frame and do not follow point indices. For rows 4, 7, 7 with one point left
// on 7 and none on 4, the lower 7 stays and the other two go.
void NeedleSweepCalibrationController::onPointsRemoved(int, int)
{
	QListWidget* list = m_ui->corrListWidget;
	int after = -1;    // frame of the entry after the one visited; -1 none
	// From the bottom up, so that taking a row out does not move the ones still to be visited.
	for (int row = list->count() - 1; row >= 0; --row)
	{
		const int frame = list->item(row)->data(kNeedleFrameRole).toInt();
		if (!hasPointOnFrame(frame) || frame == after)
		{
			delete list->takeItem(row);
			continue;
		}
		after = frame;
	}
	autoCalibrate();
}

void NeedleSweepCalibrationController::autoCalibrate()
{
	// Four is also the least that compute() accepts, so the first three marks do not each bring up
	// a failure message.
	if (!m_ui->checkBoxAutoCalib->isChecked() || m_algorithm->points().size() < 4)
		return;
	onCalibrate();
}

// The rows are not touched here; they are removed in onPointsRemoved() when the point set reports
// the change.
void NeedleSweepCalibrationController::onClear() { m_algorithm->points().clear(); }

void NeedleSweepCalibrationController::onCalibrate()
{
	// An old failure message goes before the new run, so what is shown belongs to the latest
	// attempt. The line and the error are refreshed after a failure too, and the reset button is
	// enabled whatever the outcome.
	clearPanelFailure(this);
	const PanelRun run = computeFromPanel(*m_algorithm);
	selectionChanged();
	repaint();
	updateErrorLabel();
	m_ui->pushButtonUndo->setEnabled(true);
	if (run.failed())
		showPanelFailure(this, mainWindowBase(), "Calibration failed: " + run.reason);
}

void NeedleSweepCalibrationController::onUndoCalibrate()
{
	m_algorithm->undo();
	selectionChanged();
	repaint();
	updateErrorLabel();
}

void NeedleSweepCalibrationController::onPointSizeChanged(int size)
{
	m_manipulator->setPointSize(static_cast<float>(size));
	// The needle line's width also follows the slider, so it has to be set again along with the
	// point size.
	selectionChanged();
	repaint();
}

void NeedleSweepCalibrationController::showContextMenu(const QPoint& position)
{
	QMenu menu(this);
	contextMenuCreate(menu, m_ui->corrListWidget->indexAt(position));
	if (!menu.isEmpty())
		menu.exec(m_ui->corrListWidget->mapToGlobal(position));
}

void NeedleSweepCalibrationController::contextMenuCreate(QMenu& menu, const QModelIndex&)
{
	const QModelIndexList selected = m_ui->corrListWidget->selectionModel()->selectedIndexes();
	// Both actions work on a single frame, so with no row or several rows selected the menu stays
	// empty and showContextMenu() does not open it.
	if (selected.size() != 1 || !selected.front().isValid())
		return;
	menu.addAction(m_actions["GoTo"]);
	menu.addAction(m_actions["Remove"]);
}

void NeedleSweepCalibrationController::contextMenuEvaluate(QAction* action)
{
	// The selection is read afresh, as the action carries no frame of its own.
	const QModelIndexList selected = m_ui->corrListWidget->selectionModel()->selectedIndexes();
	if (!action || selected.size() != 1 || !selected.front().isValid())
		return;
	const int frame = selected.front().data(kNeedleFrameRole).toInt();
	UltrasoundSweep& sweep = m_algorithm->sweep();
	if (action == m_actions["GoTo"])
	{
		Selection selection = sweep.selection();
		selection.setFocus(frame);
		sweep.setSelection(selection);
		repaint();
	}
	else if (action == m_actions["Remove"])
	{
		PointsOnImage& points = m_algorithm->points();
		for (int i = 0; i < points.size(); ++i)
			if (points.imagePoint(i).second == frame)
			{
				// Leaving the loop at once avoids going on with shifted indices. The row
				// disappears through the removal signal, so it must not be deleted here as well.
				points.remove(i, 1);
				break;
			}
		repaint();
	}
}

// Thins the line as the tip leaves the image plane. Point size 5 gives 10 at distance 0 and 7 at
// 0.3; from 0.9 mm on, to either side, the width stays at 1. A NaN or infinite distance gives 1
// too.
double NeedleSweepCalibrationController::needleLineWidth(int pointSize, double distance)
{
	const double width = pointSize * 2.0 * (1.0 - std::abs(distance));
	return std::isfinite(width) ? std::max(width, 1.0) : 1.0;
}

void NeedleSweepCalibrationController::selectionChanged()
{
	const std::optional<Eigen::Matrix4d> needle = m_algorithm->hasNeedle();
	if (!needle)
	{
		m_line->setVisible(false);
		return;
	}
	// Column 3 of the pose is the tip and column 2 its z axis, so the line runs 50 mm from the tip
	// along z. The tip's own z is its distance from the image plane, which sets the line width.
	const Eigen::Vector3d tip = needle->block<3, 1>(0, 3);
	const Eigen::Vector3d end = tip + kNeedleLength * needle->block<3, 1>(0, 2);
	m_line->setPoints({tip, end});
	m_line->setLineWidth(needleLineWidth(m_ui->pointSizeSlider->value(), tip.z()));
	// The line lives in the focused frame's image coordinates, as the marked points do.
	const UltrasoundSweep& sweep = m_algorithm->sweep();
	if (sweep.size() > 0)
		m_needle->setMatrix(sweep.matrix(-1));
	// Shown only after the points and the matrix are set, so a line hidden until now does not
	// appear at its former place.
	m_line->setVisible(true);
}

void NeedleSweepCalibrationController::updateErrorLabel()
{
	m_ui->labelError->setText(tr("%1 mm").arg(m_algorithm->residualError(), 0, 'g'));
}

void NeedleSweepCalibrationController::repaint()
{
	// Without a main window there is no display to update, and the call does nothing.
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

}    // namespace Talvoren::US
