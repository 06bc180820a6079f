// The record of registration results and the names it suggests for them.
#include "sdk/lib/DataList.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/RegistrationResults.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Talvoren {

TEST(RegistrationResultsAlgorithm, SuggestedNamesSayMethodAndSearchAndStayUnique)
{
	RegistrationResultsAlgorithm results;
	struct Case
	{
		const char* name;
		std::shared_ptr<Optimizer> optimizer;
		// One flag for each of the optimiser's parameters; an empty list leaves the selection as
		// the optimiser was built.
		std::vector<bool> selection;
		const char* expected;
	};
	// The count in the name is that of the selected parameters, not of the whole search: three
	// flags set out of six give 3, and one out of two gives the singular "parameter".
	const Case cases[] = {
	    {"no optimiser", nullptr, {}, ""},
	    {"local rigid", std::make_shared<OptimizerNL>(6, OptimizerNL::Bobyqa), {}, "BOBYQA, 6 parameters"},
	    {"translations of a rigid search", std::make_shared<OptimizerNL>(6, OptimizerNL::Direct), {true, true, true, false, false, false},
	     "DIRECT, 3 parameters"},
	    {"one parameter", std::make_shared<OptimizerNL>(2, OptimizerNL::NelderMead), {false, true}, "Nelder-Mead, 1 parameter"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		if (c.optimizer && !c.selection.empty())
			ASSERT_TRUE(c.optimizer->setSelection(c.selection));
		// Nothing is recorded in this loop, so "BOBYQA, 6 parameters" is still free when the
		// numbering below starts.
		EXPECT_EQ(results.suggestedName(c.optimizer.get()), c.expected);
	}

	// A name already recorded gets a number, the next free one.
	SharedImageSet a, b;
	a.setName("sweep");
	const auto rigid = std::make_shared<OptimizerNL>(6, OptimizerNL::Bobyqa);
	for (const char* expected : {"BOBYQA, 6 parameters", "BOBYQA, 6 parameters (2)", "BOBYQA, 6 parameters (3)"})
	{
		const std::string name = results.suggestedName(rigid.get());
		EXPECT_EQ(name, expected);
		// Recording the name is what makes the next round's suggestion move on to (2) and then
		// (3). The list also holds a null entry between the two sets.
		results.results().add(DataList{&a, nullptr, &b}, name, false, Properties());
	}
	ASSERT_EQ(results.results().size(), 3);
	// The null entry leaves no name behind, while the unnamed set `b` keeps its place as an empty
	// string.
	EXPECT_EQ(results.results().entry(0).dataNames, (std::vector<std::string>{"sweep", ""}));
	EXPECT_TRUE(RegistrationResultsAlgorithm::createCompatible(DataList{}));
	EXPECT_FALSE(RegistrationResultsAlgorithm::createCompatible(DataList{&a}));
}

}    // namespace Talvoren
