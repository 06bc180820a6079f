#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"

#include "sdk/lib/DataIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/TestSupport.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include <gtest/gtest.h>

#include <set>

using namespace Talvoren;
using namespace Talvoren::Tools;

TEST(PhantomTissues, AcousticPropertiesProposeTheMediaTheValuesAre)
{
	const Phantom phantom;
	auto tissues = phantom.rasteriseMedia(4.0, FreehandRecording::phantomToReference());
	Talvoren::Test::TemporaryDirectory dir;
	std::string error;
	ASSERT_TRUE(DataIO::save(DataList{tissues.get()}, dir / "tissues.tvf", &error)) << error;
	auto loaded = DataIO::load(dir / "tissues.tvf", &error);
	ASSERT_TRUE(loaded) << error;
	SharedImageSet* labelMap = loaded->getImage();
	ASSERT_NE(labelMap, nullptr);
	EXPECT_EQ(labelMap->modality(), Data::Label);

	// Every value in the map has a label, and every label is proposed as its own medium.
	const MemImage& mem = *labelMap->mem(0);
	std::set<int> values(static_cast<const unsigned char*>(mem.data()), static_cast<const unsigned char*>(mem.data()) + mem.descriptor().numberOfPixels());
	EXPECT_EQ(values, (std::set<int>{3, 4, 7, 8, 11, 12, 13, 16}));
	Algorithm* created = nullptr;
	ASSERT_TRUE(US::SetAcousticParametersAlgorithm::createCompatible(DataList{labelMap}, &created));
	std::unique_ptr<Algorithm> algorithm(created);
	const auto& entries = static_cast<US::SetAcousticParametersAlgorithm&>(*algorithm).acousticParametersDataComponent().acousticParameters();
	ASSERT_EQ(entries.size(), values.size());
	for (const auto& [label, entry] : entries)
	{
		EXPECT_TRUE(values.count(label)) << label;
		EXPECT_EQ(entry, US::AcousticTissueParameters(static_cast<US::Medium>(label))) << label;
	}
}
