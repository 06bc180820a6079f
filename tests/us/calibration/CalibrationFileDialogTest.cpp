// The editing dialog of calibration files against a user's keyboard and
// against files it cannot read whole: nothing is written but by Save, and
// Save never writes over what could not be read.
#include "sdk/core/Log.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/SweepCalibrationDataWidget.h"
#include "us/calibration/SweepCalibrationFileDialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

namespace Talvoren::US {
namespace {

using Talvoren::Test::TemporaryDirectory;
using US::Test::countContaining;
using US::Test::fileBytes;
using US::Test::writeBytes;

const char* const kTwoBlocks = R"(<?xml version="1.0" encoding="UTF-8"?>
<properties version="1">
	<properties name="Calibration">
		<param name="mat" value="1 0 0 10 0 0 -1 20 0 1 0 30 0 0 0 1" />
		<properties name="ProbeTracker">
			<param name="probe" value="C5" />
			<param name="trackerID" value="Optical-2" />
		</properties>
	</properties>
%s</properties>
)";

std::string fileWith(const std::string& extra)
{
	std::string text = kTwoBlocks;
	text.replace(text.find("%s"), 2, extra);
	return text;
}

std::string block(const std::string& name, const std::string& matrix, const std::string& probe = "L14-5")
{
	return "\t<properties name=\"" + name + "\">\n\t\t<param name=\"" + matrix + "\n\t\t<properties name=\"ProbeTracker\">\n\t\t\t<param name=\"probe\" value=\"" +
	       probe + "\" />\n\t\t\t<param name=\"trackerID\" value=\"Optical-2\" />\n\t\t</properties>\n\t</properties>\n";
}

/// Return pressed in a field, as the keyboard sends it: to the field, and on
/// to its parents when the field leaves it.
void pressReturn(QWidget* field)
{
	for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
	{
		QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
		QApplication::sendEvent(field, &event);
	}
}

TEST(SweepCalibrationFileDialog, ReturnInAFieldAppliesItAndOnlySaveWrites)
{
	Talvoren::Test::guiApplication();
	const TemporaryDirectory folder;
	const auto file = folder / "probes.ucal";
	writeBytes(file, fileWith(""));
	const std::string before = fileBytes(file);
	auto loaded = SweepCalibrationDataIO::load(file);
	ASSERT_TRUE(loaded);
	SweepCalibrationFileDialog dialog(std::move(*loaded), file);
	dialog.show();
	QApplication::processEvents();
	dialog.dataWidget()->listWidget()->setCurrentRow(0);

	// The translation's z, typed and confirmed with Return.
	QLineEdit* field = dialog.dataWidget()->matrixWidget()->field(2, 3);
	ASSERT_TRUE(field);
	field->setFocus();
	field->selectAll();
	field->setText(QStringLiteral("42.5"));
	pressReturn(field);
	QApplication::processEvents();

	const ProbeTrackerPair key("C5", "Optical-2");
	EXPECT_DOUBLE_EQ((*dialog.calibrationData().tipOfProbeCalibration(key))(2, 3), 42.5);
	EXPECT_TRUE(dialog.isVisible());
	EXPECT_NE(dialog.result(), QDialog::Accepted);
	EXPECT_EQ(fileBytes(file), before);

	// Return elsewhere in the dialog does not save either; Save does.
	pressReturn(dialog.dataWidget()->listWidget());
	EXPECT_EQ(fileBytes(file), before);
	dialog.buttonBox()->button(QDialogButtonBox::Save)->pressed();
	EXPECT_EQ(dialog.result(), QDialog::Accepted);
	const auto reread = SweepCalibrationDataIO::load(file);
	ASSERT_TRUE(reread);
	EXPECT_DOUBLE_EQ((*reread->tipOfProbeCalibration(key))(2, 3), 42.5);
}

// Each block that cannot be read is named with its reason as the file is
// read; the dialog shows the rest, names them, and does not save over them.
TEST(SweepCalibrationFileDialog, BlocksThatCannotBeReadAreNamedAndNeverSavedOver)
{
	Talvoren::Test::guiApplication();
	const TemporaryDirectory folder;
	struct Case
	{
		const char* name;
		std::string extra;    // after a readable block
		std::string reason;
		int readable;
	};
	const Case cases[] = {
		{"15 values", block("Calibration", "mat\" value=\"0 -1 0 1.5 1 0 0 -2 0 0 1 30 0 0 0\" />"),
			"block 2 \"Calibration\" (probe \"L14-5\") was skipped: its \"mat\" holds 15 values; a 4 x 4 matrix needs 16", 1},
		{"17 values", block("Calibration", "mat\" value=\"0 -1 0 1.5 1 0 0 -2 0 0 1 30 0 0 0 1 1\" />"),
			"its \"mat\" holds 17 values; a 4 x 4 matrix needs 16", 1},
		{"a stray character", block("Calibration", "mat\" value=\"0 -1 0 1.5 1 0 0 -2 0 0 1 30x 0 0 0 1\" />"),
			"its \"mat\" holds \"30x\", which is no number", 1},
		{"an unknown key", block("Calibration", "matrix\" value=\"0 -1 0 1.5 1 0 0 -2 0 0 1 30 0 0 0 1\" />"),
			"block 2 \"Calibration\" (probe \"L14-5\") was skipped: it has no \"mat\"", 1},
		{"a translation beyond reach", block("Calibration", "mat\" value=\"0 -1 0 1.5 1 0 0 -2 0 0 1 1e308 0 0 0 1\" />"),
			"its matrix is no transformation", 1},
		{"axes that are not perpendicular", block("Calibration", "mat\" value=\"1 0.1 0 1.5 0 1 0 -2 0 0 1 30 0 0 0 1\" />"),
			"its matrix is not a rigid transformation", 1},
		{"a block of another kind", block("Probe", "mat\" value=\"0 -1 0 1.5 1 0 0 -2 0 0 1 30 0 0 0 1\" />"),
			"block 2 \"Probe\" is no calibration block", 1},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const auto file = folder / "probes.ucal";
		writeBytes(file, fileWith(c.extra));
		const std::string before = fileBytes(file);
		Log::CaptureSink log(Log::Warning);
		auto loaded = SweepCalibrationDataIO::load(file);
		ASSERT_TRUE(loaded);
		EXPECT_EQ(loaded->size(), c.readable);
		EXPECT_EQ(countContaining(log, Log::Warning, c.reason), 1u);
		ASSERT_EQ(loaded->unreadBlocks().size(), 1u);

		SweepCalibrationFileDialog dialog(std::move(*loaded), file);
		dialog.show();
		QApplication::processEvents();
		EXPECT_EQ(dialog.dataWidget()->listWidget()->count(), c.readable);
		ASSERT_TRUE(dialog.unreadNote());
		EXPECT_TRUE(dialog.unreadNote()->text().contains(QString::fromStdString(c.reason)));
		QPushButton* save = dialog.buttonBox()->button(QDialogButtonBox::Save);
		EXPECT_FALSE(save->isEnabled());
		save->click();
		pressReturn(dialog.dataWidget()->matrixWidget()->field(0, 3));
		EXPECT_NE(dialog.result(), QDialog::Accepted);
		EXPECT_EQ(fileBytes(file), before);
	}
	// A file read whole has no note, and its Save is on.
	writeBytes(folder / "whole.ucal", fileWith(""));
	SweepCalibrationFileDialog whole(*SweepCalibrationDataIO::load(folder / "whole.ucal"), folder / "whole.ucal");
	EXPECT_EQ(whole.unreadNote(), nullptr);
	EXPECT_TRUE(whole.buttonBox()->button(QDialogButtonBox::Save)->isEnabled());
}

}    // namespace
}    // namespace Talvoren::US
