/*
 * Drives the sweep processing panel through its widgets and checks what reaches the algorithm, the
 * sweep's selection and the host. A stub host records the calls made to it. The steps of the
 * single test build on each other: the host is set before init, the panel opens with proposed
 * values, then frame choice, resolution and finally the compute button are worked in turn.
 */
#include "sdk/gui/AlgorithmPanelHost.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "us/processing/SweepProcessingAlgorithm.h"
#include "us/processing/SweepProcessingController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// 6 frames of 40 x 60 pixels of 0.2 x 0.3 mm, 1 mm apart.
std::unique_ptr<UltrasoundSweep> anisotropicSweep()
{
	auto s = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	ImageDescriptor d(UByte, 40, 60, 1, 1);
	// The frame measures 40 x 0.2 = 8 mm by 60 x 0.3 = 18 mm; the resolution figures in the test
	// follow from these extents.
	d.setSpacing(Eigen::Vector3d(0.2, 0.3, 1.0), true);
	for (int f = 0; f < 6; ++f)
	{
		auto image = std::make_shared<TypedImage<unsigned char>>(d);
		for (int i = 0; i < 40 * 60; ++i)
			image->pointer()[i] = static_cast<unsigned char>(20 + (i + 13 * f) % 200);
		s->add(std::static_pointer_cast<MemImage>(image));
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(2, 3) = f;
		tracking->add(pose);
	}
	s->addTracking(std::move(tracking));
	return s;
}

class Host : public AlgorithmPanelHost
{
public:
	void hideData(const Data&, int) override {}
	void addData(OwningDataList data, const std::string&, const std::string&) override { added += data.size(); }
	void closeAlgorithm(AlgorithmController&, bool) override { ++closed; }
	void showStatusMessage(const std::string& message, int timeoutMs) override
	{
		status = message;
		// A timeout other than 0 fails the test from inside the callback, at the moment the
		// message is shown.
		EXPECT_EQ(timeoutMs, 0);
	}
	void setSelectionWidgetEnabled(bool enabled) override { selectionEnabled = enabled; }

	int added = 0;
	int closed = 0;
	std::string status;
	bool selectionEnabled = true;
};

template <typename W>
W* child(QWidget& panel, const char* name)
{
	// findChild needs both the widget type and the object name to match, so renaming a widget in
	// the panel means renaming it here too.
	W* w = panel.findChild<W*>(name);
	EXPECT_NE(w, nullptr) << name;
	return w;
}

TEST(SweepProcessingController, OpensWithTheAnalysisAndDrivesTheAlgorithm)
{
	// Qt needs an application object before the first widget is created.
	Talvoren::Test::guiApplication();
	auto sweep = anisotropicSweep();
	SweepProcessingAlgorithm algorithm(*sweep);
	SweepProcessingController panel(&algorithm);
	Host host;
	panel.setHost(&host);
	panel.init();

	// Resampling to the larger pixel size changes the frame size: proposed.
	EXPECT_TRUE(child<QCheckBox>(panel, "checkBoxResample")->isChecked());
	EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "doubleSpinBoxSpacing")->value(), 0.3);
	EXPECT_TRUE(child<QComboBox>(panel, "comboBoxResample")->isEnabled());
	EXPECT_TRUE(child<QDoubleSpinBox>(panel, "doubleSpinBoxSpacing")->isEnabled());

	// Custom frames select exactly the listed ones; All selects all again.
	auto* frames = child<QComboBox>(panel, "comboBoxFrames");
	auto* custom = child<QLineEdit>(panel, "lineEditFrames");
	// Text entered before the mode changes has to be used on switching; the second edit checks
	// that a change takes effect while the mode is active.
	custom->setText("1 4");
	frames->setCurrentIndex(2);
	EXPECT_FALSE(host.selectionEnabled);
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->selection().isSelected(i), i == 1 || i == 4) << i;
	custom->setText("0 2 5");
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->selection().isSelected(i), i == 0 || i == 2 || i == 5) << i;
	frames->setCurrentIndex(0);
	EXPECT_TRUE(host.selectionEnabled);
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_TRUE(sweep->selection().isSelected(i));

	// Width 256: the spacing is the extent in x over 256, the height on the status bar.
	child<QComboBox>(panel, "comboBoxResample")->setCurrentIndex(1);
	child<QSpinBox>(panel, "spinBoxResolution")->setValue(256);
	// The algorithm holds the full 0.03125 while the box shows 0.031, so the rounded display must
	// not be read back into it. The height in the message is 18 / 0.03125 = 576.
	EXPECT_DOUBLE_EQ(algorithm.resampleSpacing, 8.0 / 256);
	EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "doubleSpinBoxSpacing")->value(), 0.031);
	EXPECT_EQ(host.status, "Target resolution 256 x 576, spacing 0.03125 mm");

	// Create New off: the sweep changes in place, nothing is added.
	child<QCheckBox>(panel, "checkBoxCreateNew")->setChecked(false);
	child<QCheckBox>(panel, "checkBoxResample")->setChecked(false);
	child<QCheckBox>(panel, "checkBoxSkipFrames")->setChecked(true);
	child<QPushButton>(panel, "pushButtonCompute")->click();
	EXPECT_EQ(host.added, 0);
	EXPECT_EQ(host.closed, 1);
	EXPECT_TRUE(algorithm.skipFrames);
	// Resampling was switched off above, so the run leaves the frame size alone.
	EXPECT_EQ(sweep->img(0)->descriptor().dimensions(), Eigen::Vector3i(40, 60, 1));
}

}    // namespace
