/*
 * Builds the settings panel of the bone segmentation, passes its values to the algorithm and draws
 * the bone found over the ultrasound frames. The form is copied into the algorithm before a
 * computation, and onAlgorithmOutputChanged turns the results into a yellow detection line and a
 * red segmentation line per frame, held per sweep in two maps. selectionChanged shows the lines of
 * the focused frame and hides the rest. init must follow construction, since it finds the view,
 * sizes the line lists and connects the buttons. Point clouds go to the main window as data, with
 * an annotation that draws them.
 */
#include "us/learning/BoneSegmentationController.h"

#include "sdk/core/Log.h"
#include "sdk/core/ScalarColors.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlPointCloud.h"
#include "sdk/display/GlSpline.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/Spline.h"
#include "us/learning/BoneSegmentationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvoren::US {

// Plain pointers to the widgets, filled in by the constructor. Qt's parent-child tree owns the
// widgets, so destroying a Form deletes none of them.
struct BoneSegmentationController::Form
{
	QWidget* body = nullptr;
	QLineEdit* predictionModelPath = nullptr;
	QPushButton* autoDetect = nullptr;
	QDoubleSpinBox* outlierness = nullptr;
	QCheckBox* colorOutliers = nullptr;
	QPushButton* extractPointCloud = nullptr;
	// Handed to the point cloud extraction as an argument, while `skip` below goes to the
	// algorithm as "Slice Step".
	QSpinBox* exportSkip = nullptr;
	QCheckBox* advancedSettings = nullptr;
	QWidget* advanced = nullptr;
	QSpinBox* skip = nullptr;
	QDoubleSpinBox* probabilityThreshold = nullptr;
	QDoubleSpinBox* depthPenalization = nullptr;
	QDoubleSpinBox* segmentationOffset = nullptr;
	QDoubleSpinBox* gradientFactor = nullptr;
	QDoubleSpinBox* removeSides = nullptr;
	QCheckBox* exportImages = nullptr;
	QCheckBox* detection = nullptr;
	// Read when results arrive: if checked, a newly created line is dimmed by its frame's
	// confidence.
	QCheckBox* confidence = nullptr;
	QCheckBox* exportAllRelative = nullptr;
	QCheckBox* exportFrameBased = nullptr;
	QPushButton* detectFrame = nullptr;
	QPushButton* detection3D = nullptr;
};

namespace {

QFrame* boneSegmentationLine(const char* name)
{
	auto* line = new QFrame;
	line->setObjectName(name);
	line->setFrameShape(QFrame::HLine);
	line->setFrameShadow(QFrame::Sunken);
	line->setLineWidth(2);
	return line;
}

template <typename T>
T* boneSegmentationNamed(T* widget, const char* name)
{
	widget->setObjectName(name);
	return widget;
}

QLabel* boneSegmentationLabel(const char* name, const char* text, bool right = false)
{
	auto* label = boneSegmentationNamed(new QLabel(text), name);
	if (right)
		label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
	return label;
}

}    // namespace

// Builds the widgets and the layout but connects no signals; init does that. `algorithm` must not
// be null, as the initialisers already ask it for its sweeps.
BoneSegmentationController::BoneSegmentationController(BoneSegmentationAlgorithm* algorithm)
	: AlgorithmController(algorithm)
	, m_form(std::make_unique<Form>())
	, m_algorithm(algorithm)
	, m_sweeps(algorithm->sweeps())
	, m_current(algorithm->sweep())
{
	setObjectName("BoneSegmentationController");
	setWindowTitle("Ultrasound Bone Segmentation");
	Form& f = *m_form;
	auto* outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	f.body = new QWidget;
	f.body->setProperty("expandable", true);
	outer->addWidget(f.body);
	auto* grid = new QGridLayout(f.body);
	// `row` moves on with the last widget of a row: the label is placed at `row` and its field at
	// `row++`, so both share row 0 and the button after them gets row 1.
	int row = 0;
	grid->addWidget(boneSegmentationLabel("label_8", "Prediction Model Path"), row, 0);
	f.predictionModelPath = boneSegmentationNamed(new QLineEdit, "predictionModelPath_edit");
	grid->addWidget(f.predictionModelPath, row++, 1);
	f.autoDetect = boneSegmentationNamed(new QPushButton("Run Automatic Segmentation"), "autoDetect_Button");
	grid->addWidget(f.autoDetect, row++, 0, 1, 2);
	grid->addWidget(boneSegmentationLine("line_2"), row++, 0, 1, 2);
	grid->addWidget(boneSegmentationLabel("label_4", "Outliers Threshold", true), row, 0);
	f.outlierness = boneSegmentationNamed(new QDoubleSpinBox, "outlierness_doubleSpinBox");
	f.outlierness->setMaximum(1.0);
	f.outlierness->setSingleStep(0.1);
	f.outlierness->setValue(1.0);
	grid->addWidget(f.outlierness, row++, 1);
	f.colorOutliers = boneSegmentationNamed(new QCheckBox("Color Outliers"), "outlierness_checkBox");
	grid->addWidget(f.colorOutliers, row++, 0, 1, 2);
	f.extractPointCloud = boneSegmentationNamed(new QPushButton("Extract Point Cloud"), "extractPointCloud_Button");
	f.extractPointCloud->setEnabled(false);
	grid->addWidget(f.extractPointCloud, row++, 0, 1, 2);
	grid->addWidget(boneSegmentationLabel("label_3", "Skip", true), row, 0);
	f.exportSkip = boneSegmentationNamed(new QSpinBox, "exportSkip_spinBox");
	// The minimum has to be lowered before the value is set: a QSpinBox starts with the range 0 to
	// 99 and would turn -1 into 0.
	f.exportSkip->setMinimum(-1);
	f.exportSkip->setValue(-1);
	grid->addWidget(f.exportSkip, row++, 1);
	grid->addWidget(boneSegmentationLine("line"), row++, 0, 1, 2);
	f.advancedSettings = boneSegmentationNamed(new QCheckBox("Show Advanced Settings"), "advancedSettings_checkBox");
	grid->addWidget(f.advancedSettings, row++, 0, 1, 2);
	f.advanced = boneSegmentationNamed(new QWidget, "advancedSettings_widget");
	grid->addWidget(f.advanced, row++, 0, 1, 2);

	auto* advanced = new QGridLayout(f.advanced);
	int a = 0;
	// Advances `a` by reference, so later widgets continue below: the six calls fill rows 0 to 5
	// and the export checkbox lands in row 6.
	auto addRow = [&](const char* labelName, const char* text, QWidget* widget) {
		advanced->addWidget(boneSegmentationLabel(labelName, text), a, 0);
		advanced->addWidget(widget, a++, 1);
	};
	f.skip = boneSegmentationNamed(new QSpinBox, "skip_SpinBox");
	f.skip->setValue(10);
	addRow("label_17", "Skip frames", f.skip);
	f.probabilityThreshold = boneSegmentationNamed(new QDoubleSpinBox, "probaThreshold_doubleSpinBox");
	f.probabilityThreshold->setMaximum(1.0);
	f.probabilityThreshold->setSingleStep(0.1);
	f.probabilityThreshold->setValue(0.3);
	addRow("label", "Probability threshold", f.probabilityThreshold);
	f.depthPenalization = boneSegmentationNamed(new QDoubleSpinBox, "depthPenalization_doubleSpinBox");
	f.depthPenalization->setMaximum(5.0);
	f.depthPenalization->setValue(1.0);
	addRow("label_5", "Depth Penalization", f.depthPenalization);
	f.segmentationOffset = boneSegmentationNamed(new QDoubleSpinBox, "segmentationOffset_doubleSpinBox");
	addRow("label_6", "Segmentation Offset", f.segmentationOffset);
	f.gradientFactor = boneSegmentationNamed(new QDoubleSpinBox, "gradientFactor_doubleSpinBox");
	addRow("label_7", "Segmentation Gradient Factor", f.gradientFactor);
	f.removeSides = boneSegmentationNamed(new QDoubleSpinBox, "removeSides_doubleSpinBox");
	f.removeSides->setMaximum(0.8);
	f.removeSides->setSingleStep(0.01);
	addRow("label_2", "Remove Segmentation Corners", f.removeSides);
	f.exportImages = boneSegmentationNamed(new QCheckBox("Export Intermediate Images"), "exportImages_checkBox");
	advanced->addWidget(f.exportImages, a++, 0, 1, 2);
	f.detection = boneSegmentationNamed(new QCheckBox("Display bone detection"), "detection_checkBox");
	f.confidence = boneSegmentationNamed(new QCheckBox("Display confidence"), "confidence_checkBox");
	f.confidence->setChecked(true);
	advanced->addWidget(f.detection, a, 0);
	advanced->addWidget(f.confidence, a++, 1);
	f.exportAllRelative = boneSegmentationNamed(new QCheckBox("Export for all relative targets"), "exportAllRelative_checkBox");
	f.exportFrameBased = boneSegmentationNamed(new QCheckBox("Export frameb.-PC"), "exportFramebasedPC_checkBox");
	advanced->addWidget(f.exportAllRelative, a, 0);
	advanced->addWidget(f.exportFrameBased, a++, 1);
	f.detectFrame = boneSegmentationNamed(new QPushButton("Run Detection on Current Frame"), "detectFrame_Button");
	advanced->addWidget(f.detectFrame, a++, 0, 1, 2);
	f.detection3D = boneSegmentationNamed(new QPushButton("Compute 3D Detection"), "detection3D_button");
	advanced->addWidget(f.detection3D, a++, 0, 1, 2);
	f.advanced->setVisible(false);
	f.exportFrameBased->setVisible(false);
}

BoneSegmentationController::~BoneSegmentationController()
{
	clearAnnotations();
}

// Meant to run once: Qt adds a new connection on every connect call, so a second run would make
// each button click act twice.
void BoneSegmentationController::init()
{
	if (MainWindowBase* window = mainWindowBase())
		m_view = window->display().view2D(0);
	for (UltrasoundSweep* sweep : m_sweeps)
	{
		sweep->deleted.connect(this, [this](Data* data) { dataDeleted(data); });
		sweep->selectionChanged.connect(this, [this] { selectionChanged(); });
	}
	clearAnnotations();
	// The form takes over the algorithm's values before the signals are connected, so filling it
	// runs none of the handlers below.
	onAlgorithmParametersChanged();
	Form& f = *m_form;
	connect(f.autoDetect, &QPushButton::clicked, this, &BoneSegmentationController::run);
	connect(f.detectFrame, &QPushButton::clicked, this, &BoneSegmentationController::runDetection);
	connect(f.detection3D, &QPushButton::clicked, this, &BoneSegmentationController::runDetection3D);
	connect(f.extractPointCloud, &QPushButton::clicked, this, &BoneSegmentationController::extractPointCloud);
	connect(f.advancedSettings, &QCheckBox::toggled, this, &BoneSegmentationController::showAdvancedSettings);
	connect(f.detection, &QCheckBox::toggled, this, [this] {
		selectionChanged();
		if (MainWindowBase* window = mainWindowBase())
			window->display().update();
	});
	f.extractPointCloud->setEnabled(false);
	f.advanced->setVisible(false);
	f.exportFrameBased->setVisible(false);
}

// Copies the form into the algorithm. The three run methods call it first, so an edited field
// takes effect with the next computation, not while typing. The keys have to match those
// onAlgorithmParametersChanged reads, or a setting would travel in one direction.
void BoneSegmentationController::setAlgoParameters()
{
	const Form& f = *m_form;
	Properties p;
	p.setParam("Prediction Model", f.predictionModelPath->text().toStdString());
	p.setParam("Probability Threshold", f.probabilityThreshold->value());
	p.setParam("Depth Penalization", f.depthPenalization->value());
	p.setParam("Segmentation Gradient Factor", f.gradientFactor->value());
	p.setParam("Segmentation Offset", f.segmentationOffset->value());
	p.setParam("Remove Side Percent", f.removeSides->value());
	p.setParam("Slice Step", f.skip->value());
	p.setParam("Intermediate Output", f.exportImages->isChecked());
	p.setParam("Export All Relative Point Clouds", f.exportAllRelative->isChecked());
	m_algorithm->configure(&p);
}

// The reverse of setAlgoParameters. A number whose key is missing keeps what its field shows,
// while a missing path becomes empty and a missing flag unchecked.
void BoneSegmentationController::onAlgorithmParametersChanged()
{
	Properties p;
	m_algorithm->configuration(&p);
	Form& f = *m_form;
	const QSignalBlocker blockers[] = {QSignalBlocker(f.detection), QSignalBlocker(f.advancedSettings)};
	f.predictionModelPath->setText(QString::fromStdString(p.paramValue<std::string>("Prediction Model").value_or("")));
	f.probabilityThreshold->setValue(p.paramValue<double>("Probability Threshold").value_or(f.probabilityThreshold->value()));
	// The spin box clamps to its range and rounds to its decimals, two by default. A depth
	// penalization of 7 is shown as 5, and 5 is what the next setAlgoParameters sends back.
	f.depthPenalization->setValue(p.paramValue<double>("Depth Penalization").value_or(f.depthPenalization->value()));
	f.gradientFactor->setValue(p.paramValue<double>("Segmentation Gradient Factor").value_or(f.gradientFactor->value()));
	f.segmentationOffset->setValue(p.paramValue<double>("Segmentation Offset").value_or(f.segmentationOffset->value()));
	f.removeSides->setValue(p.paramValue<double>("Remove Side Percent").value_or(f.removeSides->value()));
	f.skip->setValue(p.paramValue<int>("Slice Step").value_or(f.skip->value()));
	f.exportImages->setChecked(p.paramValue<bool>("Intermediate Output").value_or(false));
	f.exportAllRelative->setChecked(p.paramValue<bool>("Export All Relative Point Clouds").value_or(false));
	f.exportFrameBased->setChecked(p.paramValue<bool>("Export Frame-based Point Clouds").value_or(false));
}

void BoneSegmentationController::showCurrentSweep()
{
	MainWindowBase* window = mainWindowBase();
	if (!window || !m_current)
		return;
	if (m_view)
	{
		// The view's data is replaced only when the sweep is not among it, so other data shown
		// together with the sweep is kept.
		const std::vector<Data*>& shown = m_view->visibleData();
		if (std::find(shown.begin(), shown.end(), m_current) == shown.end())
			m_view->setVisibleData({m_current});
	}
	window->display().update();
}

void BoneSegmentationController::run()
{
	setAlgoParameters();
	clearPanelFailure(this);
	if (const PanelRun run = computeFromPanel(*m_algorithm); run.failed())
		showPanelFailure(this, mainWindowBase(), "Segmentation failed: " + run.reason);
	// m_bestFrame comes from onAlgorithmOutputChanged; a negative value means there is no frame to
	// jump to.
	if (m_bestFrame >= 0 && m_current)
	{
		Selection selection = m_current->selection();
		selection.setFocus(m_bestFrame);
		m_current->setSelection(selection);
	}
	showCurrentSweep();
	m_form->extractPointCloud->setEnabled(true);
}

// Detects the bone in one frame, the focused one. A negative focus is raised to 0, so -1 computes
// the first frame.
void BoneSegmentationController::runDetection()
{
	setAlgoParameters();
	if (m_algorithm->sweep())
		m_algorithm->computeDetection(std::max(m_algorithm->sweep()->selection().focus(), 0));
	showCurrentSweep();
}

void BoneSegmentationController::runDetection3D()
{
	setAlgoParameters();
	m_algorithm->computeCompoundedProbability();
	showCurrentSweep();
}

void BoneSegmentationController::showAdvancedSettings(bool on)
{
	m_form->advanced->setVisible(on);
}

// Hands a point cloud to the main window and also draws it as an annotation. `data` is taken over:
// without a main window, or when it is no PointCloud, it is destroyed on return. `outlierness` may
// be null, which leaves the cloud's colours alone.
void BoneSegmentationController::addPointCloud(std::unique_ptr<Data> data, const std::vector<double>* outlierness)
{
	MainWindowBase* window = mainWindowBase();
	auto* cloud = dynamic_cast<PointCloud*>(data.get());
	if (!window || !cloud)
		return;
	auto* drawn = new GlPointCloud(cloud, false);
	// The values must match the points one to one: 500 values for a cloud of 499 points leave its
	// colours as they are.
	if (outlierness && outlierness->size() == static_cast<size_t>(cloud->size()))
	{
		drawn->setColors(Math::convertScalarsToColors(*outlierness, 0, 0));
		// The views draw the cloud as data too, in its own colours: the
		// same colours there, or the outliers would hide under yellow.
		cloud->setColors(drawn->colors());
	}
	drawn->setMaterialMode(2);
	auto* object = new InteractiveObject(drawn, nullptr, true);
	// The annotation draws the cloud: it goes when the cloud goes.
	AnnotationModel& annotations = window->annotationModel();
	// The pointer leaves m_cloudAnnotations first, so the list does not keep an object the
	// annotation model has removed.
	cloud->deleted.connect(this, [this, object, &annotations](Data*) {
		std::erase(m_cloudAnnotations, object);
		annotations.remove(object);
	});
	OwningDataList list;
	list.add(std::move(data));
	window->addData(std::move(list), "", "");
	annotations.add(object, nullptr, -1);
	m_cloudAnnotations.push_back(object);
}

// Does not call setAlgoParameters, unlike the run methods: the two settings it uses go in as
// arguments.
void BoneSegmentationController::extractPointCloud()
{
	std::vector<double> outlierness;
	std::vector<std::unique_ptr<PointCloud>> clouds = m_algorithm->extractPointClouds(m_form->exportSkip->value(), m_form->outlierness->value(), &outlierness);
	const bool colored = m_form->colorOutliers->isChecked();
	for (auto& cloud : clouds)
		if (cloud && !cloud->empty())
			addPointCloud(std::move(cloud), colored ? &outlierness : nullptr);
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

// Looks a line up without creating an entry, which `operator[]` would do. Null stands for an
// unknown sweep, a frame out of range (with 20 frames, -1 or 20) and a frame without a line, so
// callers need a single check.
InteractiveObject* BoneSegmentationController::line(const UltrasoundSweep* sweep, int frame, bool detection) const
{
	const auto& lines = detection ? m_detectionLines : m_segmentationLines;
	const auto it = lines.find(sweep);
	if (it == lines.end() || frame < 0 || frame >= static_cast<int>(it->second.size()))
		return nullptr;
	return it->second[static_cast<size_t>(frame)];
}

// Hides all lines first and then shows at most two, those of the focused frame, so nothing has to
// remember which were visible before. A focus of -1 needs no check here, as `line` answers it with
// null.
void BoneSegmentationController::selectionChanged()
{
	for (auto* lines : {&m_detectionLines, &m_segmentationLines})
		for (auto& [sweep, list] : *lines)
			for (InteractiveObject* object : list)
				if (object)
					object->setVisible(false);
	if (!m_inputSelected || !m_current)
		return;
	const int focus = m_current->selection().focus();
	if (m_form->detection->isChecked())
		if (InteractiveObject* object = line(m_current, focus, true))
			object->setVisible(true);
	if (InteractiveObject* object = line(m_current, focus, false))
		object->setVisible(true);
}

// m_current keeps its sweep when the new selection holds none of the inputs, so the buttons still
// have one to work on, and m_inputSelected hides the lines. With several inputs selected, the last
// one in the list becomes current.
void BoneSegmentationController::onSelectedDataChanged(const DataList& selection)
{
	m_inputSelected = false;
	for (int i = 0; i < selection.size(); ++i)
		for (UltrasoundSweep* sweep : m_sweeps)
			if (selection.at(i) == sweep)
			{
				m_inputSelected = true;
				m_current = sweep;
			}
	selectionChanged();
}

void BoneSegmentationController::dataDeleted(const Data*)
{
	Log::log(Log::Warning, "", "A sweep of the bone segmentation was deleted; the bone segmentation closes.");
	// Null from here on, so showCurrentSweep and selectionChanged return early if they are called
	// while the window closes the panel.
	m_current = nullptr;
	// The lines refer to frames of the sweep that goes.
	clearAnnotations();
	m_sweeps.clear();
	if (MainWindowBase* window = mainWindowBase())
		window->closeAlgorithm(*this, true);
	// The panel may be gone now.
}

// Deletes the lines and leaves both maps with one null slot per frame for every sweep in m_sweeps.
// The point cloud annotations in m_cloudAnnotations are not touched.
void BoneSegmentationController::clearAnnotations()
{
	for (auto* lines : {&m_detectionLines, &m_segmentationLines})
	{
		for (auto& [sweep, list] : *lines)
			for (InteractiveObject*& object : list)
			{
				// The view has to let go of the object before it is deleted, or it would be left
				// with a dangling pointer.
				if (object && m_view)
					m_view->glView().removeObject(object);
				delete object;
				object = nullptr;
			}
		lines->clear();
		// A negative size is raised to 0 before the cast, since -1 as size_t would ask for a huge
		// list.
		for (const UltrasoundSweep* sweep : m_sweeps)
			(*lines)[sweep].assign(static_cast<size_t>(std::max(sweep->size(), 0)), nullptr);
	}
}

// Turns the results into lines, then passes images and point cloud to the main window. A line that
// exists from an earlier output is reused and gets new points.
void BoneSegmentationController::onAlgorithmOutputChanged()
{
	const bool weighted = m_form->confidence->isChecked();
	for (UltrasoundSweep* sweep : m_sweeps)
	{
		// A sweep without a record (or without frames) has nothing to show.
		if (!m_algorithm->isResultAvailable(0, sweep))
			continue;
		m_bestFrame = m_algorithm->bestSlice(sweep);
		const std::vector<double>& confidences = m_algorithm->detectionConfidence(sweep);
		// Keeps `f` valid for both the sweep and the confidences: 100 frames with 80 confidences
		// give 80 passes.
		const int frames = std::min(sweep->size(), static_cast<int>(confidences.size()));
		auto& detections = m_detectionLines[sweep];
		auto& segmentations = m_segmentationLines[sweep];
		// New slots are null, and slots within the size keep their lines. The lists are not
		// resized again in the loop, so references into them stay valid.
		detections.resize(static_cast<size_t>(std::max(sweep->size(), 0)), nullptr);
		segmentations.resize(detections.size(), nullptr);
		for (int f = 0; f < frames; ++f)
		{
			// Maps a confidence of -1 to 1 onto a brightness of 0 to 1: -1 gives 0, 0 gives 0.5, 1
			// gives 1, and values outside are clamped. At 0.5 the red line is drawn as (0.5, 0,
			// 0).
			const double w = weighted ? std::clamp((confidences[static_cast<size_t>(f)] + 1.0) / 2.0, 0.0, 1.0) : 1.0;
			const Eigen::Matrix4d toWorld = sweep->get(f)->matrix();
			for (const bool detection : {true, false})
			{
				const std::vector<Eigen::Vector3d>& points = detection ? m_algorithm->detectedBone(f, sweep) : m_algorithm->segmentedBone(f, sweep);
				if (points.empty())
					continue;
				const Eigen::Vector3d colour = detection ? Eigen::Vector3d(1.0, 1.0, 0.0) : Eigen::Vector3d(1.0, 0.0, 0.0);
				InteractiveObject*& object = (detection ? detections : segmentations)[static_cast<size_t>(f)];
				if (!object)
				{
					auto* spline = new GlSpline;
					spline->setPointSize(0.1);
					spline->setLineWidth(4.0);
					spline->setLabelVisible(false);
					spline->setColor(w * colour);
					spline->setPointColor(colour);
					spline->setClosed(false);
					object = new InteractiveObject(spline, nullptr, true);
					if (m_view)
						m_view->glView().addObject(object);
				}
				const int focus = sweep->selection().focus();
				// The same rule as in selectionChanged, applied here so that a new line starts out
				// right without waiting for a change of selection.
				object->setVisible(f == focus && sweep == m_current && m_inputSelected && (!detection || m_form->detection->isChecked()));
				std::vector<Eigen::Vector3d> world;
				// The frame's matrix takes the points from image to world coordinates; the fourth
				// coordinate of 1 added by `homogeneous` makes its translation count.
				for (const Eigen::Vector3d& p : points)
					world.push_back((toWorld * p.homogeneous()).head<3>());
				std::vector<Eigen::Vector3d> samples = world;
				// A single point makes no curve and is passed on as it is; from two points on,
				// samples along a spline through them take their place.
				if (world.size() >= 2)
					Spline(world).getUniformSamples(8, samples, 1e-10);
				static_cast<GlSpline*>(object->object())->setPoints(samples);
			}
		}
	}
	if (MainWindowBase* window = mainWindowBase())
	{
		// Taken inside the window check, so without a main window the output stays with the
		// algorithm.
		OwningDataList output = m_algorithm->takeOutput();
		OwningDataList images;
		for (auto& set : output.extractAllImages())
			images.add(std::move(set));
		if (!images.empty())
			window->addData(std::move(images), "", "");
		// The cloud goes through addPointCloud rather than with the images, as it also needs its
		// annotation; null means no outlier colours.
		if (std::unique_ptr<PointCloud> cloud = output.extractFirst<PointCloud>())
			addPointCloud(std::move(cloud), nullptr);
		window->display().update();
	}
}

}    // namespace Talvoren::US
