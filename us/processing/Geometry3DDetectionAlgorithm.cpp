/*
 * Fits a 3D probe geometry to a volume by running a fixed chain of steps on one DetectionState
 * and, if wanted, attaches the result to the input. compute() wraps run() and turns a standard
 * exception into a logged error and the Error status. The fit stays in m_state, from where
 * geometry3D() copies it even if it was not applied.
 */
#include "us/processing/Geometry3DDetectionAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/FrameGeometry3D.h"

#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* kGeometry3DDetectionAlgorithmCategory = "US.Geometry3DDetection";

}    // namespace

Geometry3DDetectionAlgorithm::Geometry3DDetectionAlgorithm(SharedImageSet& input)
    : m_state(input)
{
	applyGeometry.setDescription("give the volume the fitted 3D probe geometry (off: only fit it)");
	checkVolume.setDescription("fail unless the fitted fan's extent matches the volume's size within 3 voxels on each axis");
}

Geometry3DDetectionAlgorithm::~Geometry3DDetectionAlgorithm() = default;

bool Geometry3DDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* set = data.getImage(Data::SingleVolume, Data::Ultrasound);
	if (!set)
		set = data.getImage(Data::VolumeSet, Data::Ultrasound);
	if (!set)
		return false;
	if (out)
		*out = new Geometry3DDetectionAlgorithm(*set);
	return true;
}

std::unique_ptr<FrameGeometry3D> Geometry3DDetectionAlgorithm::geometry3D() const
{
	return std::make_unique<FrameGeometry3D>(m_state.geometry);
}

void Geometry3DDetectionAlgorithm::compute()
{
	try
	{
		run();
		setStatus(Success);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kGeometry3DDetectionAlgorithmCategory, std::string("Error in Geometry3DDetectionAlgorithm::compute(): ") + e.what());
		setStatus(Error);
	}
}

void Geometry3DDetectionAlgorithm::run()
{
	SharedImageSet& input = m_state.input;
	const Data::Kind kind = input.kind();
	if (kind != Data::SingleVolume && kind != Data::VolumeSet)
		throw std::runtime_error("image not a 3D volume");
	m_state.detectPoints();
	m_state.fitEndSphere();
	m_state.fitElevationalAngles();
	m_state.fitLateralAngles();
	m_state.fitTopSphere();
	// Comes before the input's component is touched, so an exception here leaves the input's
	// geometry as it was.
	if (checkVolume)
		m_state.checkVolumeExtent();
	if (!applyGeometry)
		return;

	FrameGeometry3D* component = input.components().get<FrameGeometry3D>();
	if (!component)
		component = input.components().add(std::make_unique<FrameGeometry3D>());
	// A reader's scanline counts describe the recorded data, not the fit.
	FrameGeometry3D fitted = m_state.geometry;
	// The assignment below replaces the whole component, so its scanline counts are first carried
	// into the fit; a component just created contributes its defaults. Working on a copy leaves
	// the geometry in m_state unchanged.
	fitted.scanlineDimensions = component->scanlineDimensions.value();
	*component = fitted;
}

}    // namespace Talvoren::US
