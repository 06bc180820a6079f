#pragma once

#include "tests/sdk/cl/ClTest.h"

#include "sdk/core/Resource.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Spline.h"
#include "us/plugin/Repository_TalvorenUS.h"
#include "us/simulation/AcousticTissueParameters.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"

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

/// Keeps simulated frames small and fast: 8 lines of 64 samples, one
/// elevation ray, no convolution, small scatter textures. Needs the thread's
/// OpenGL context for the textures.
inline void useSmallFrames(US::UltrasoundSimulationHybrid& simulation)
{
	simulation.setScatterTextures(simulation.generateRandomTextures(8, 8, 8));
	simulation.linesCount = 8;
	simulation.elevationRayCount = 1;
	simulation.axialSamplePoints = 64;
	simulation.convolutionParallelRuns = 0;
}

/// Splines that lay a synthetic sweep of linear frames (3 mm wide, 8 by 64
/// pixels) across the middle of the layered volumes, the probe on their top
/// looking down. The synthetic sweep refers to the splines: keep this object
/// while it computes.
struct StraightDownSweep
{
	Spline transducer{{Eigen::Vector3d(0, -40, -1), Eigen::Vector3d(0, -40, 1)}};
	Spline direction{{Eigen::Vector3d(0, 20, -1), Eigen::Vector3d(0, 20, 1)}};

	void layOut(US::UltrasoundSimulationHybrid& simulation, int frames) const
	{
		US::SyntheticUltrasoundSweepAlgorithm& synthetic = *simulation.syntheticSweepAlgorithm();
		synthetic.setTransducerSpline(&transducer);
		synthetic.setDirectionSpline(&direction);
		synthetic.frameCount = frames;
		synthetic.probeWidth = 3.0;
		synthetic.pixelsX = 8;
		synthetic.pixelsY = 64;
	}
};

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
