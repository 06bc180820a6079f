/*
 * Drives the algorithm panels as a user would, by setting editors and clicking the compute button,
 * and checks what reaches the algorithm. Small algorithms record what they saw when compute() ran,
 * so a test can tell the value held by the parameter from the value used. The panels are given the
 * algorithm by pointer, so it is declared before them and outlives them.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/IoController.h"
#include "sdk/gui/ParameterForm.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/IoAlgorithm.h"
#include "tests/sdk/gui/GuiTestSupport.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <stdexcept>

using namespace Talvoren;

namespace {

// Records the parameter value that compute() ran with; seenIterations stays at -1 until then.
// Setting fail makes the run end in an error status, setting raise makes it throw before anything
// is recorded.
struct Counting : Algorithm
{
	Parameter<int> iterations{"iterations", 3, this};
	int seenIterations = -1;
	bool fail = false;
	bool raise = false;
	void compute() override
	{
		if (raise)
			throw std::runtime_error("the GPU went away");
		seenIterations = iterations;
		setStatus(fail ? Error : Success);
	}
};

struct Reader : IoAlgorithm
{
	explicit Reader(int mode) : IoAlgorithm(mode, SingleFile) {}
	std::string seenLocation;
	void compute() override
	{
		seenLocation = location();
		setStatus(Success);
	}
};

class AlgorithmPanelTest : public ::testing::Test
{
protected:
	// Qt widgets need an application object before the first one is constructed.
	void SetUp() override { Talvoren::Test::guiApplication(); }
};

TEST_F(AlgorithmPanelTest, GenericPanelAppliesEditsOnComputeAndReportsTheOutcome)
{
	struct Case
	{
		bool liveUpdate;
		bool closeAfterCompute;
		bool fail;
	};
	for (const Case c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false}, Case{false, true, true}})
	{
		SCOPED_TRACE(testing::Message() << c.liveUpdate << c.closeAfterCompute << c.fail);
		Counting algorithm;
		algorithm.fail = c.fail;
		DefaultAlgorithmController panel(&algorithm, "Counting", c.liveUpdate, c.closeAfterCompute);
		EXPECT_EQ(panel.algorithm(), &algorithm);
		EXPECT_EQ(panel.title(), "Counting");
		int closing = 0;
		QObject::connect(&panel, &DefaultAlgorithmController::closeRequested, [&closing]() { ++closing; });

		qobject_cast<QSpinBox*>(panel.form()->editor("iterations"))->setValue(9);
		// With live update the edit arrives at once; without it the parameter keeps its 3 until
		// the click applies the 9.
		EXPECT_EQ(algorithm.iterations.value(), c.liveUpdate ? 9 : 3);
		panel.computeButton()->click();
		EXPECT_EQ(algorithm.seenIterations, 9);
		// A failed run keeps the panel open even when it is set to close after computing.
		EXPECT_EQ(closing, c.closeAfterCompute && !c.fail ? 1 : 0);
		EXPECT_EQ(panel.statusLabel()->text().startsWith("Failed"), c.fail);
	}
}

TEST_F(AlgorithmPanelTest, AComputationThatThrowsIsReportedNotPassedOn)
{
	Counting algorithm;
	algorithm.raise = true;
	DefaultAlgorithmController panel(&algorithm);
	Log::CaptureSink log;
	EXPECT_EQ(panel.compute(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "the GPU went away"));
	EXPECT_THROW({ DefaultAlgorithmController panel(nullptr); }, std::invalid_argument);
}

TEST_F(AlgorithmPanelTest, IoPanelNamesItsActionAndHandsOverTheLocation)
{
	for (int mode : {IoAlgorithm::Load, IoAlgorithm::Save})
	{
		Reader reader(mode);
		IoController panel(&reader);
		EXPECT_EQ(panel.computeButton()->text(), mode == IoAlgorithm::Load ? "Load" : "Save");
		panel.locationEdit()->setText("/data/sweep.tvf");
		panel.computeButton()->click();
		EXPECT_EQ(reader.seenLocation, "/data/sweep.tvf");
	}
	// Counting is no IoAlgorithm, so it has no location for the panel to fill in.
	Counting notIo;
	EXPECT_THROW({ IoController panel(&notIo); }, std::invalid_argument);
}

}    // namespace
