// The optimisation dialog panels share: its parameter list, the optimisers
// it makes, and the results of the runs it starts.
#include "sdk/gui/OptimizationDialog.h"

#include "sdk/lib/CostFunction.h"
#include "sdk/lib/OptimizerNL.h"
#include "tests/sdk/gui/GuiTestSupport.h"

#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace Talvoren;

namespace {

/// (x - 3)² + (y + 1)² + z² over three parameters.
struct OptimizationDialogBowl : CostFunction
{
	// Lowest at (3, -1, 0), where the cost is 0. The start (0, 0, 0) used below costs 9 + 1 + 0 =
	// 10. With fewer than three values it returns 0 rather than read past the end of x.
	double evaluate(int n, const double* x, double*) override
	{
		return n < 3 ? 0.0 : (x[0] - 3.0) * (x[0] - 3.0) + (x[1] + 1.0) * (x[1] + 1.0) + x[2] * x[2];
	}
};

}    // namespace

TEST(OptimizationDialog, ListsParametersAndKeepsTheUsersChecksWhenTheListIsMadeAgain)
{
	Talvoren::Test::guiApplication();
	OptimizationDialog dialog;
	// Adds six checked entries at 0 to 5, translations before rotations.
	dialog.addRigidParameters(false);
	// The first flag tells whether the list is emptied beforehand, the second is the check the
	// entry starts with. This one is appended at 6, unchecked.
	dialog.addParameter("Temporal Offset", false, false);
	ASSERT_EQ(dialog.numberOfParameters(), 7);
	EXPECT_EQ(dialog.parameterNames().front(), "Translation X");
	EXPECT_EQ(dialog.parameterNames()[5], "Rotation Z");
	EXPECT_EQ(dialog.selection(), std::vector<bool>({true, true, true, true, true, true, false}));

	dialog.setSelected(2, false);
	dialog.setSelected(6, true);
	// Made again with one more parameter: the old checks stay, the new one takes its default.
	dialog.addRigidParameters(true);
	dialog.addParameter("Temporal Offset", false, false);
	dialog.addParameter("Sweep 1 Motion 1", false, true);
	// Entry 2 stays unchecked and entry 6 checked, both against their defaults. Entry 7 is new and
	// takes the true passed with it.
	EXPECT_EQ(dialog.selection(), std::vector<bool>({true, true, false, true, true, true, true, true}));
	// Emptying the list first leaves this entry as the only one.
	dialog.addParameter("Only", true, true);
	EXPECT_EQ(dialog.parameterNames(), std::vector<std::string>({"Only"}));
}

TEST(OptimizationDialog, AffineParametersAreTheRigidSixCheckedThenScalingAndShearUnchecked)
{
	Talvoren::Test::guiApplication();
	OptimizationDialog dialog;
	dialog.addParameter("Before", false, true);
	struct Case
	{
		const char* name;
		bool clear;
		// 1 when "Before" stays in front of the twelve, giving 13 names in all, and 0 when the
		// list is emptied, giving 12.
		size_t offset;    // where the twelve start
	};
	for (const Case& c : {Case{"appended", false, 1}, Case{"list emptied first", true, 0}})
	{
		SCOPED_TRACE(c.name);
		// A fresh dialog for each case, so that no remembered checks carry over from one to the
		// next.
		OptimizationDialog d;
		d.addParameter("Before", false, true);
		d.addAffineParameters(c.clear);
		const std::vector<std::string> names = d.parameterNames();
		ASSERT_EQ(names.size(), c.offset + 12);
		// Compares only the part from the offset on. The cast gives the iterator the signed
		// distance it works with.
		EXPECT_EQ(std::vector<std::string>(names.begin() + long(c.offset), names.end()),
		          std::vector<std::string>({"Translation X", "Translation Y", "Translation Z", "Rotation X", "Rotation Y", "Rotation Z", "Scaling X",
		                                    "Scaling Y", "Scaling Z", "Shear XY", "Shear XZ", "Shear YZ"}));
		const std::vector<bool> checks = d.selection();
		EXPECT_EQ(std::vector<bool>(checks.begin() + long(c.offset), checks.end()),
		          std::vector<bool>({true, true, true, true, true, true, false, false, false, false, false, false}));
	}
	// A user's check of a shear entry survives the list being made again.
	dialog.addAffineParameters(true);
	// Entry 10 is Shear XZ: six rigid entries take 0 to 5, scaling takes 6 to 8 and shear starts
	// at 9.
	dialog.setSelected(10, true);
	dialog.addAffineParameters(true);
	EXPECT_TRUE(dialog.selection()[10]);
}

TEST(OptimizationDialog, MakesOptimisersOfItsSettingsAndListsTheResultsOfItsRuns)
{
	Talvoren::Test::guiApplication();
	OptimizationDialog dialog;
	for (const char* name : {"x", "y", "z"})
		dialog.addParameter(name, false, true);
	// Unchecking z does not remove it: the optimiser below still has dimension 3 and all three
	// names, with z marked false in its selection.
	dialog.setSelected(2, false);
	dialog.setMethod(OptimizerNL::NelderMead);
	dialog.setMaxEvaluations(300);
	dialog.setAbsoluteTolerance(1e-4);
	// Changes the step of x alone; the other two keep 1.0, as the steps read back below show.
	dialog.setStep(0, 0.5);

	auto optimizer = dialog.createOptimizer(false);
	ASSERT_TRUE(optimizer);
	EXPECT_EQ(optimizer->dimension(), 3);
	EXPECT_EQ(optimizer->parameterNames(), std::vector<std::string>({"x", "y", "z"}));
	EXPECT_EQ(optimizer->selection(), std::vector<bool>({true, true, false}));
	EXPECT_EQ(optimizer->type(), OptimizerNL::NelderMead);
	EXPECT_EQ(optimizer->maxEvaluations(), 300);
	EXPECT_DOUBLE_EQ(optimizer->absoluteTolerance(), 1e-4);
	EXPECT_EQ(optimizer->steps(), std::vector<double>({0.5, 1.0, 1.0}));
	// The first optimiser is still held here, so a different address proves that every call makes
	// a new one.
	EXPECT_TRUE(dialog.createOptimizer(false) != optimizer);

	QSignalSpy added(&dialog, &OptimizationDialog::addResult);
	QSignalSpy selected(&dialog, &OptimizationDialog::selectResult);
	QSignalSpy cleared(&dialog, &OptimizationDialog::clearResults);
	OptimizationDialogBowl bowl;
	std::vector<double> found;
	int runs = 0;
	// Captured by reference, so changing it between clicks decides whether the next run's
	// optimiser is recorded.
	bool record = true;
	// The dialog does not optimise by itself: its button emits run, and the handler asks for an
	// optimiser made from the current settings, gives it a cost function and executes it. A
	// recorded optimiser reports its result back to the dialog.
	QObject::connect(&dialog, &OptimizationDialog::run, [&] {
		++runs;
		auto o = dialog.createOptimizer(record);
		o->setCostFunction(&bowl);
		std::vector<double> x(3, 0.0);
		o->execute(x.data());
		found = x;
	});
	dialog.runButton()->click();
	EXPECT_EQ(runs, 1);
	ASSERT_EQ(found.size(), 3u);
	EXPECT_NEAR(found[0], 3.0, 1e-2);
	EXPECT_NEAR(found[1], -1.0, 1e-2);
	// Compared exactly, since an unchecked parameter is not moved at all, whereas x and y only
	// come close to the minimum.
	EXPECT_EQ(found[2], 0.0) << "an unchecked parameter stays";
	ASSERT_EQ(dialog.results().size(), 1u);
	// Searching backwards from position 0 can match only at the very start, so this tests the
	// prefix and leaves the cost itself open.
	EXPECT_EQ(dialog.results()[0].rfind("1: cost ", 0), 0u) << dialog.results()[0];
	EXPECT_EQ(added.count(), 1);

	// A run whose optimiser is not recorded lists nothing.
	record = false;
	dialog.runButton()->click();
	EXPECT_EQ(runs, 2);
	EXPECT_EQ(dialog.results().size(), 1u);
	EXPECT_EQ(added.count(), 1);

	// Emits the list's own signal in place of a mouse click. Row 0 is reported as result 1,
	// because results are numbered from one, like their labels.
	emit dialog.resultList()->itemClicked(dialog.resultList()->item(0));
	ASSERT_EQ(selected.count(), 1);
	EXPECT_EQ(selected.at(0).at(0).toInt(), 1);
	dialog.clearResultsButton()->click();
	EXPECT_TRUE(dialog.results().empty());
	EXPECT_EQ(cleared.count(), 1);
}
