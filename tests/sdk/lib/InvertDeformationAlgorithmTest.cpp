#include "sdk/lib/InvertDeformationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DenseDeformation.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace Talvoren {
namespace {

// A 2D field of 32 x 32 pixels of 1 mm attached to a one-image set.
std::shared_ptr<DenseDeformation> attachField(SharedImageSet& set, const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& u)
{
	set.add(std::make_shared<SharedImage>(ImageDescriptor(5121, 32, 32, 1, 1)));
	auto field = std::make_shared<DenseDeformation>(32, 32, 1);
	MemImage* mem = field->displacementField()->mem();
	for (int y = 0; y < 32; ++y)
		for (int x = 0; x < 32; ++x)
		{
			const Eigen::Vector3d d = u(mem->descriptor().pixelToImage(Eigen::Vector3d(x, y, 0)));
			for (int c = 0; c < 3; ++c)
				mem->setValueFromDouble(d[c], x, y, 0, c);
		}
	field->displacementField()->setDirtyMem();
	set.setDeformation(field, 0);
	return field;
}

TEST(InvertDeformationAlgorithm, InvertsSmoothFieldsAndRefusesFoldingOnes)
{
	// A smooth field: afterwards v(x) + u(x + v(x)) is 0 away from the border.
	SharedImageSet set;
	auto u = [](const Eigen::Vector3d& p) { return Eigen::Vector3d(1.5 * std::sin(p.y() / 5.0), 1.0 * std::cos(p.x() / 6.0), 0.0); };
	auto field = attachField(set, u);
	Properties settings;
	bool ok = false;
	AlgorithmUtils::execute<InvertDeformationAlgorithm>(DataList{&set}, settings, nullptr, &ok);
	ASSERT_TRUE(ok);
	double worst = 0.0;
	for (double y = -10.0; y <= 10.0; y += 2.5)
		for (double x = -10.0; x <= 10.0; x += 2.5)
		{
			const Eigen::Vector3d p(x, y, 0.0);
			const Eigen::Vector3d v = field->displacement(p);
			worst = std::max(worst, (v + u(p + v)).norm());
		}
	EXPECT_LT(worst, 0.05);

	// A folding field is refused and left as it was; a set without a dense
	// field is not accepted at all.
	SharedImageSet folding;
	auto fold = attachField(folding, [](const Eigen::Vector3d& p) { return Eigen::Vector3d(-2.0 * p.x(), 0.0, 0.0); });
	Log::CaptureSink capture;
	AlgorithmUtils::execute<InvertDeformationAlgorithm>(DataList{&folding}, settings, nullptr, &ok);
	EXPECT_FALSE(ok);
	EXPECT_TRUE(capture.contains(Log::Error, "folds onto itself"));
	EXPECT_NEAR(fold->displacement(Eigen::Vector3d(4.5, 0.5, 0.0)).x(), -9.0, 1e-6);
	SharedImageSet plain;
	plain.add(std::make_shared<SharedImage>(ImageDescriptor(5121, 4, 4, 1, 1)));
	EXPECT_FALSE(InvertDeformationAlgorithm::createCompatible(DataList{&plain}));
	EXPECT_FALSE(InvertDeformationAlgorithm::createCompatible(DataList{}));
}

}    // namespace
}    // namespace Talvoren
