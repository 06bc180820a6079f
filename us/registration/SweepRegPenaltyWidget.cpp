/*
 * Shows the penalty terms of a registration with their current errors and lets the user switch
 * them and set their ranges. The values come from at most one global initialisation and one
 * landmark algorithm, neither owned here. One alone serves the registration directly; with both,
 * the landmarks feed the global one, which serves the registration. Edits go out through
 * `onParsChanged` and values come back through `updateGUI`. Providers must be dropped through the
 * remove methods, which hand the registration to the one that remains.
 */
#include "us/registration/SweepRegPenaltyWidget.h"

#include "sdk/core/Log.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/lib/AlgorithmController.h"
#include "sdk/lib/PointCorrespondences.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvoren::US {

namespace {

using Penalty = SweepGlobalInitAlgorithm::Penalty;

// Uses a fixed translation context, so the texts of the row table are looked up at run time under
// the widget's name.
QString penaltyText(const char* text)
{
	return QCoreApplication::translate("SweepRegPenaltyWidget", text);
}

void logConnection(const char* message)
{
	Log::log(1, "", message);
}

}    // namespace

// The edit handlers are connected last. By then open providers are attached and their ranges
// shown, so the form's initial values are not written into a provider while the rows are being
// built.
SweepRegPenaltyWidget::SweepRegPenaltyWidget(MainWindowBase* mainWindow, UltrasoundRegistrationAlgorithm* registration)
	: m_mainWindow(mainWindow), m_registration(registration)
{
	setObjectName("SweepRegPenaltyWidget");
	resize(409, 302);
	setWindowTitle(penaltyText("Penalty Functions"));
	auto* outer = new QVBoxLayout(this);
	m_group = new QGroupBox(penaltyText("Penalty Functions"), this);
	m_group->setObjectName("groupBoxPenalty");
	outer->addWidget(m_group);
	auto* grid = new QGridLayout(m_group);

	m_factorLabel = new QLabel(m_group);
	m_factorLabel->setObjectName("labelPenaltyVal");
	grid->addWidget(m_factorLabel, 0, 0);
	auto* rangeHeader = new QLabel(penaltyText("Range"), m_group);
	rangeHeader->setObjectName("label");
	auto* valueHeader = new QLabel(penaltyText("Value"), m_group);
	valueHeader->setObjectName("label_2");
	for (QLabel* header : {rangeHeader, valueHeader})
	{
		QFont font = header->font();
		font.setBold(true);
		header->setFont(font);
		header->setAlignment(Qt::AlignCenter);
	}
	grid->addWidget(rangeHeader, 0, 1);
	grid->addWidget(valueHeader, 0, 2);

	struct RowForm
	{
		const char* check;
		const char* text;
		const char* spin;
		const char* label;
		double minimum;
		double maximum;
		double initial;
		const char* suffix;
	};
	// The index of an entry is cast to `Penalty` and also picks the element of the error vector,
	// so the order here must match both. The minimum of 0.1 in the landmark row keeps an edited
	// range away from 0.0, which stands for "use the default range" in the per-landmark ranges.
	const RowForm forms[5] = {
		{"checkBoxDistancePenalty", "Landmark Distance", "doubleSpinBoxDistanceRange", "labelDistanceVal", 0.1, 99.9, 10.0, " mm"},
		{"checkBoxBeamAnglePenalty", "Beam Angle", "doubleSpinBoxBeamAngleRange", "labelBeamAngleVal", 0.0, 99.99, 45.0, " \u00b0"},
		{"checkBoxSkinDistPenalty", "Skin Distance", "doubleSpinBoxSkinDistRange", "labelSkinDistVal", 0.1, 99.9, 10.0, " mm"},
		{"checkBoxSkinAnglePenalty", "Skin Angle", "doubleSpinBoxSkinAngleRange", "labelSkinAngleVal", 0.0, 99.99, 45.0, " \u00b0"},
		{"checkBoxPredMapPenalty", "Diaphragm+IVC+GB", "doubleSpinBoxPredMapRange", "labelPredMapVal", 0.1, 99.9, 10.0, " mm"},
	};
	m_landmarkList = new QComboBox(m_group);
	m_landmarkList->setObjectName("comboBoxSelectedLandmark");
	m_landmarkList->addItem(penaltyText("All"));
	for (int i = 0; i < 5; ++i)
	{
		const RowForm& f = forms[i];
		Row& row = m_rows[size_t(i)];
		row.enabled = new QCheckBox(penaltyText(f.text), m_group);
		row.enabled->setObjectName(f.check);
		row.enabled->setChecked(true);
		row.range = new QDoubleSpinBox(m_group);
		row.range->setObjectName(f.spin);
		row.range->setDecimals(1);
		// The decimals are set before this because Qt rounds the bounds to them: with one decimal,
		// 99.99 becomes 100.0. The bounds in turn precede the value, which would be clamped to the
		// old ones.
		row.range->setRange(f.minimum, f.maximum);
		row.range->setValue(f.initial);
		// The degree sign takes more than one byte in UTF-8, so the suffix is decoded as such.
		row.range->setSuffix(QString::fromUtf8(f.suffix));
		row.value = new QLabel(m_group);
		row.value->setObjectName(f.label);
		connect(row.enabled, &QCheckBox::toggled, row.range, &QWidget::setEnabled);
		// The landmark row has its name above the list of landmarks.
		const int gridRow = i == 0 ? 2 : i + 2;
		// Grid row 0 holds the headers. The landmark row takes grid rows 1 and 2, and the others
		// follow with i + 2, from grid row 3 for i = 1 to grid row 6 for i = 4.
		if (i == 0)
		{
			grid->addWidget(row.enabled, 1, 0);
			grid->addWidget(m_landmarkList, 2, 0);
		}
		else
			grid->addWidget(row.enabled, gridRow, 0);
		grid->addWidget(row.range, gridRow, 1);
		grid->addWidget(row.value, gridRow, 2);
	}
	// Stays hidden until `updateGUI` finds a provider attached.
	m_group->hide();

	connectOpenProviders();
	updateGUI();

	for (const Row& row : m_rows)
	{
		connect(row.enabled, &QCheckBox::toggled, this, &SweepRegPenaltyWidget::onParsChanged);
		connect(row.range, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &SweepRegPenaltyWidget::onParsChanged);
	}
	// A change of the landmark range runs both handlers, in the order they were connected:
	// `onParsChanged` stores the value, then `onLandmarkRangeChanged` drops individual ranges if
	// "All" is chosen.
	connect(m_rows[0].range, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &SweepRegPenaltyWidget::onLandmarkRangeChanged);
	connect(m_landmarkList, qOverload<int>(&QComboBox::currentIndexChanged), this, &SweepRegPenaltyWidget::onLandmarkChosen);
}

// Offers every algorithm on the registration's sweep that has an open panel. When several of one
// kind are open, each replaces the one before, so the last visited stays attached.
void SweepRegPenaltyWidget::connectOpenProviders()
{
	if (m_mainWindow && m_registration && m_registration->sweep())
		for (Algorithm* algorithm : m_mainWindow->algorithmsOn(*m_registration->sweep()))
			if (AlgorithmController* panel = m_mainWindow->controllerOf(algorithm))
				connectPenaltyAlgorithm(panel, algorithm);
}

// Dropping the global provider first hands the registration to the landmarks for a moment; the
// second step then takes it from them as well. The child widgets still exist here, which the
// `updateGUI` calls inside both steps need.
SweepRegPenaltyWidget::~SweepRegPenaltyWidget()
{
	// The registration outlives this widget but must not call providers that
	// may go before it.
	if (m_global)
		removeGlobalProvider(m_global);
	if (m_landmarks)
		removeLandmarkProvider(m_landmarks);
}

// Attaches a provider by its kind and ignores any other algorithm. The panel must be a QWidget,
// because its signals drive the refresh and the detaching. A second provider of the same kind
// pushes out the first.
void SweepRegPenaltyWidget::connectPenaltyAlgorithm(AlgorithmController* controller, Algorithm* algorithm)
{
	auto* widget = dynamic_cast<QWidget*>(controller);
	if (!widget || !algorithm)
		return;
	// The panel's type is not known here, so the signal is looked up by name. A panel without it
	// is attached all the same, but does not trigger a refresh by itself.
	const bool announces = widget->metaObject()->indexOfSignal("penaltyChanged()") >= 0;
	if (auto* global = dynamic_cast<SweepGlobalInitAlgorithm*>(algorithm))
	{
		// Leaving early for a provider already attached avoids connecting the `destroyed` handler
		// a second time.
		if (global == m_global)
			return;
		if (m_global)
			removeGlobalProvider(m_global);
		logConnection("Connected SweepGlobalInit to Penalty");
		m_global = global;
		global->setRegistrationAlgorithm(m_registration);
		if (m_landmarks)
		{
			// From here on the landmarks reach the registration through the global provider only;
			// left attached directly as well, they would compete for the same place.
			global->setPointCorrAlgorithm(m_landmarks);
			m_landmarks->setRegistrationAlgorithm(nullptr);
			// Taking the landmarks back may have cleared the registration's
			// provider when the landmarks held it last.
			global->setRegistrationAlgorithm(m_registration);
		}
		updateGUI();
		if (announces)
			connect(widget, SIGNAL(penaltyChanged()), this, SLOT(updateGUI()), Qt::UniqueConnection);
		// Runs when the panel is destroyed. If its provider was the attached one, another open
		// panel of the same kind may take its place. With this widget as context, Qt drops the
		// connection when the widget goes.
		connect(widget, &QObject::destroyed, this, [this, global] {
			// Compared before use: the provider may be gone with its panel.
			const bool connected = global == m_global;
			removeGlobalProvider(global);
			if (connected)
				connectOpenProviders();
		});
	}
	else if (auto* landmarks = dynamic_cast<SweepPointCorrAlgorithm*>(algorithm))
	{
		if (landmarks == m_landmarks)
			return;
		if (m_landmarks)
			removeLandmarkProvider(m_landmarks);
		logConnection("Connected SweepPointCorr to Penalty");
		m_landmarks = landmarks;
		// Landmarks alone answer the registration themselves. With a global provider present they
		// only feed it, and it is set on the registration again.
		if (!m_global)
			landmarks->setRegistrationAlgorithm(m_registration);
		else
		{
			m_global->setPointCorrAlgorithm(landmarks);
			m_global->setRegistrationAlgorithm(m_registration);
		}
		updateGUI();
		if (announces)
			connect(widget, SIGNAL(penaltyChanged()), this, SLOT(updateGUI()), Qt::UniqueConnection);
		connect(widget, &QObject::destroyed, this, [this, landmarks] {
			const bool connected = landmarks == m_landmarks;
			removeLandmarkProvider(landmarks);
			if (connected)
				connectOpenProviders();
		});
	}
}

// Does nothing unless `provider` is the attached one, so a late call for a provider already
// replaced cannot detach its successor.
void SweepRegPenaltyWidget::removeGlobalProvider(const SweepGlobalInitAlgorithm* provider)
{
	if (!provider || provider != m_global)
		return;
	SweepGlobalInitAlgorithm* global = m_global;
	// Cleared before the rest, so that `updateGUI` below no longer asks this provider for errors.
	m_global = nullptr;
	// The provider still refers to the registration (and may survive its
	// panel): it lets go so that neither calls the other after either ends.
	if (global->registrationAlgorithm() == m_registration)
		global->setRegistrationAlgorithm(nullptr);
	if (m_registration)
		m_registration->removePenaltyProvider(global);
	if (m_landmarks)
	{
		if (global->pointCorrAlgorithm() == m_landmarks)
			global->setPointCorrAlgorithm(nullptr);
		// Comes after the global provider has let go, so the landmarks take over a free place and
		// the distance penalty goes on without it.
		m_landmarks->setRegistrationAlgorithm(m_registration);
	}
	updateGUI();
	logConnection("Removed SweepGlobalInit from Penalty");
}

// Mirrors `removeGlobalProvider` for the landmarks: same guard, same order, and the provider that
// remains is the global one.
void SweepRegPenaltyWidget::removeLandmarkProvider(const SweepPointCorrAlgorithm* provider)
{
	if (!provider || provider != m_landmarks)
		return;
	SweepPointCorrAlgorithm* landmarks = m_landmarks;
	m_landmarks = nullptr;
	if (landmarks->registrationAlgorithm() == m_registration)
		landmarks->setRegistrationAlgorithm(nullptr);
	if (m_registration)
		m_registration->removePenaltyProvider(landmarks);
	if (m_global)
	{
		// The global provider must not keep measuring landmarks whose panel went.
		if (m_global->pointCorrAlgorithm() == landmarks)
			m_global->setPointCorrAlgorithm(nullptr);
		// Set again because detaching the landmarks may have cleared the registration's provider.
		m_global->setRegistrationAlgorithm(m_registration);
	}
	updateGUI();
	logConnection("Removed SweepPointCorr from Penalty");
}

// A range entered under "All" is meant for every landmark, so the individual ones are dropped and
// the default applies again.
void SweepRegPenaltyWidget::onLandmarkRangeChanged()
{
	if (m_landmarkList->currentIndex() == 0 && m_landmarks)
		m_landmarks->clearPerLandmarkRanges();
}

void SweepRegPenaltyWidget::onLandmarkChosen(int index)
{
	if (!m_landmarks)
		return;
	// Entry 0 is "All", so entry 3 stands for landmark 2. If that landmark's own range is 0.0, the
	// default is shown, for instance 10.0 mm. It is set silently, because `valueChanged` would
	// lead `onParsChanged` to store the default as the landmark's own range.
	const double own = index >= 1 ? m_landmarks->perLandmarkRange(index - 1) : 0.0;
	QtHelpers::setSilent(m_rows[0].range, own != 0.0 ? own : m_landmarks->penaltyRange());
}

// Sends all rows whichever one changed, so one slot serves every check box and spin box.
void SweepRegPenaltyWidget::onParsChanged()
{
	const int k = m_landmarkList->currentIndex();
	for (int i = 0; i < 5; ++i)
	{
		const bool e = m_rows[size_t(i)].enabled->isChecked();
		const double r = m_rows[size_t(i)].range->value();
		if (m_global)
		{
			m_global->setPenaltyEnabled(Penalty(i), e);
			m_global->setPenaltyRange(Penalty(i), r);
		}
		if (m_landmarks && i == 0)
		{
			// With the row ticked and entry 3 chosen, the range is stored for landmark 2 alone.
			if (e && k >= 1)
				m_landmarks->setPerLandmarkRange(k - 1, r);
			else
				m_landmarks->setPenaltyRange(r);
		}
	}
}

// Pulls the state from the providers into the rows. Where both are attached, the global one
// supplies ranges, switches and errors, and the landmarks just fill the list.
void SweepRegPenaltyWidget::updateGUI()
{
	m_group->setVisible(m_global || m_landmarks);
	m_landmarkList->setVisible(m_landmarks != nullptr);
	if (m_landmarks)
	{
		// Removing entries can change the current index, which would otherwise run
		// `onLandmarkChosen` in the middle of the update.
		const QSignalBlocker blocker(m_landmarkList);
		PointCorrespondences& pairs = m_landmarks->correspondences();
		// One entry more than there are pairs, for "All". With three pairs, a list of five loses
		// its last entry, and a list of two gains the names of pairs 1 and 2.
		const int wanted = 1 + pairs.size();
		while (m_landmarkList->count() > wanted)
			m_landmarkList->removeItem(m_landmarkList->count() - 1);
		for (int i = m_landmarkList->count() - 1; i < pairs.size(); ++i)
			m_landmarkList->addItem(QString::fromStdString(pairs.name(i)));
	}

	std::vector<double> errors;
	if (m_global)
		errors = m_global->computeErrors();
	else if (m_landmarks)
		errors = m_landmarks->computeErrors();

	const int k = m_landmarkList->currentIndex();
	for (int i = 0; i < 5; ++i)
	{
		Row& row = m_rows[size_t(i)];
		bool available = false;
		bool enabled = false;
		double range = 0.0;
		if (m_global)
		{
			available = m_global->penaltyAvailable(Penalty(i)) || (i == 0 && m_landmarks);
			enabled = m_global->penaltyEnabled(Penalty(i));
			range = m_global->penaltyRange(Penalty(i));
		}
		else if (m_landmarks && i == 0)
		{
			// Without a global provider only the landmark row can be available; the other four
			// stay hidden.
			available = true;
			enabled = true;
			const double own = k >= 1 ? m_landmarks->perLandmarkRange(k - 1) : 0.0;
			range = own != 0.0 ? own : m_landmarks->penaltyRange();
		}
		row.enabled->setVisible(available);
		row.range->setVisible(available);
		row.value->setVisible(available);
		if (!available)
			continue;
		QtHelpers::setSilent(row.range, range);
		QtHelpers::setSilent(row.enabled, enabled);
		// Set directly, because `toggled` is not emitted when the check box already has this
		// state.
		row.range->setEnabled(enabled);
		if (size_t(i) < errors.size())
		{
			// With a range of 10.0 mm an error of 12.3 appears in bold red and one of 8.0 in plain
			// text. A range of 0 never marks the value.
			const double error = errors[size_t(i)];
			const bool angle = i == 1 || i == 3;
			row.value->setText(QString("%1 %2").arg(error, 0, 'g', 3).arg(angle ? QString::fromUtf8("\u00b0") : QString("mm")));
			// A value within its range takes the palette's text colour: a fixed
			// white would vanish on a light panel.
			row.value->setStyleSheet(range > 0.0 && error > range ? "font-weight: bold; color: red;" : "font-weight: normal; color: palette(window-text);");
		}
		else
			row.value->clear();
	}

	if (!errors.empty())
	{
		// A cost of 1.0 goes in, so what comes back can be read as the factor itself. Exactly 1.0
		// means the cost is left as it is, and the label stays empty.
		double factor = 1.0;
		if (m_global)
			factor = m_global->penalize(1.0, errors);
		else if (m_landmarks)
			factor = m_landmarks->penalize(1.0, errors);
		if (factor == 1.0)
			m_factorLabel->clear();
		else
			m_factorLabel->setText(penaltyText("Penalty %1").arg(factor, 0, 'g', 3));
	}
}

}    // namespace Talvoren::US
