#pragma once

#include "tests/sdk/cl/ClTest.h"

#include "sdk/core/Resource.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/plugin/Repository_TalvorenUS.h"
#include "us/simulation/AcousticTissueParameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

namespace Talvoren::Test {

/// Layers of tissue along y (depth), 8 voxels of 0.5 mm across in x and z:
/// each pair is a medium and its thickness in millimetres.
inline std::unique_ptr<SharedImageSet> layeredVolume(std::initializer_list<std::pair<US::Medium, double>> layers)
{
	constexpr double voxelSize = 0.5;
	constexpr int across = 8;
	int rows = 0;
	for (const auto& layer : layers)
		rows += static_cast<int>(std::lround(layer.second / voxelSize));
	ImageDescriptor desc(UByte, across, rows, across, 1);
	desc.setSpacing(Eigen::Vector3d::Constant(voxelSize), true);
	auto image = MemImage::create(desc);
	auto* p = static_cast<std::uint8_t*>(image->data());
	int row = 0;
	for (const auto& [medium, thickness] : layers)
		for (int end = row + static_cast<int>(std::lround(thickness / voxelSize)); row < end; ++row)
			for (int z = 0; z < across; ++z)
				for (int x = 0; x < across; ++x)
					p[(static_cast<size_t>(z) * rows + row) * across + x] = static_cast<std::uint8_t>(medium);
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(Data::Label);
	set->add(std::shared_ptr<MemImage>(std::move(image)));
	return set;
}

/// 40 mm of fat above 40 mm of bone.
inline std::unique_ptr<SharedImageSet> fatOverBone()
{
	return layeredVolume({{US::Fat, 40.0}, {US::Bone, 40.0}});
}

/// Fixture of the tests that run the hybrid simulation: OpenCL for the
/// tracer, the thread's OpenGL context for the gradient and the scan
/// conversion, and the plug-in's programs among the resources.
class HybridSimulationTest : public ClTest
{
protected:
	void SetUp() override
	{
		ClTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		auto& contexts = GL::ContextManager::get();
		if (!contexts.makeCurrent())
		{
			if (contextRequired())
				FAIL() << "No OpenGL context although one is required: " << contexts.lastError();
			GTEST_SKIP() << "No OpenGL context: " << contexts.lastError();
		}
		Resource::addRepository(&m_programs);
		m_added = true;
	}
	void TearDown() override
	{
		if (m_added)
			Resource::removeRepository(&m_programs);
	}

	Repository_TalvorenUS m_programs;
	bool m_added = false;
};

}    // namespace Talvoren::Test
