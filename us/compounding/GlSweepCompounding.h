#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Talvoren {
class DataList;
class GlImage;
class SharedImageSet;
namespace GL {
class ImageProgram;
}
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// Turns one or more tracked sweeps into a volume on the GPU: the output box
/// is oriented and sized from the sweeps, and every layer of the 3D texture is
/// rendered as a plane cut through the sweeps.
///
/// Needs the host's OpenGL context current on the calling thread for `compute`.
class GlSweepCompounding : public Algorithm, public AcceptedSettings
{
public:
	enum Mode : int
	{
		GPU = 0,             ///< direct reconstruction, linear interpolation
		GPU_NEAREST = 1,     ///< direct reconstruction, nearest-neighbour sampling
		GPU_BACKWARD = 8     ///< backward reconstruction with a frame thickness
	};

	enum BoundingBoxMode : int
	{
		WORLD_COORDINATES = 0,
		FRAME_NORMAL = 1,
		HEURISTIC = 2,
		MINIMAL_FIT = 3
	};

	explicit GlSweepCompounding(UltrasoundSweep& sweep);
	/// Null entries are dropped; throws std::invalid_argument when none remains.
	explicit GlSweepCompounding(const std::vector<UltrasoundSweep*>& sweeps);
	~GlSweepCompounding() override;

	/// True when `data` holds sweeps and nothing else; then creates the
	/// algorithm in `out` when given.
	static bool createCompatible(const DataList& data, Algorithm** out);

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	/// backgroundIntensity and frameThickness outside mode 8, spacing while automatic.
	void addSettingsBeyondConfiguration(Properties& settings) const override;

	/// Reports its layers to the progress reporter and stops when the
	/// reporter is cancelled; a cancelled run hands out no volume, whatever
	/// sweeps it had finished, and ends with the status `Canceled`.
	void compute() override;
	OwningDataList takeOutput() override;
	/// A status of this algorithm's own: the user cancelled the run.
	static constexpr int Canceled = 7;

	void setMode(Mode mode) { m_mode = mode; }
	Mode mode() const { return m_mode; }
	void setBackgroundIntensity(double value) { m_background = value; }
	double backgroundIntensity() const { return m_background; }
	/// 0 or less: automatic spacing.
	void setSpacing(double spacing) { m_spacing = spacing; }
	double spacing() const { return m_spacing; }
	/// The spacing (mm) the automatic choice gives a new volume of the
	/// sweeps with the current box mode and memory limit (the GPU's largest
	/// texture may coarsen it further); 0 when there is no sweep.
	double automaticSpacing() const;
	void setBoundingBoxMode(BoundingBoxMode mode) { m_boxMode = mode; }
	BoundingBoxMode boundingBoxMode() const { return m_boxMode; }
	/// Mebibytes; 0 means 512 with the automatic spacing, no limit otherwise.
	void setMemoryLimit(int mebibytes) { m_memoryLimit = mebibytes; }
	int memoryLimit() const { return m_memoryLimit; }
	void setVerbose(bool verbose) { m_verbose = verbose; }
	void setFrameThickness(double thickness);
	double frameThickness() const { return m_frameThickness; }

	/// Set: the volume is blended towards the sweep border over this distance.
	/// A distance of 0 or less means none.
	void setMaximumBlendingDistance(std::optional<double> distance)
	{
		m_maxBlendingDistance = distance && *distance > 0.0 ? distance : std::nullopt;
	}
	std::optional<double> maximumBlendingDistance() const { return m_maxBlendingDistance; }
	/// The volume to fill instead of a new one: its grid (dimensions, spacing
	/// per axis, pose) is kept, and its layers are rendered along whichever of
	/// its axes cuts across the frames. Refused with a message while
	/// individual compoundings are on over other than exactly one sweep.
	void setContainerImage(SharedImageSet* container);
	SharedImageSet* containerImage() const { return m_container; }
	/// Refused with a message while a container image is set.
	void setIndividualCompoundings(bool individual);
	bool individualCompoundings() const { return m_individualCompoundings; }

	const std::vector<UltrasoundSweep*>& sweeps() const { return m_sweeps; }

	/// The distance volumes of the last computation with a blending distance:
	/// per voxel the distance (mm) of its source to the frame's fan border, 0
	/// where no frame reached.
	const std::vector<std::unique_ptr<GlImage>>& distanceMaps() const { return m_distanceMaps; }

private:
	void describeSettings();
	/// The frame thickness, held to what the frames' box can use.
	double usableFrameThickness() const;
	/// The values a volume of the pixel type holds as the GPU writes it; empty
	/// for types it stores as they are (floats), where any finite value fits.
	static std::optional<std::pair<double, double>> storableRange(unsigned pixelType);
	std::unique_ptr<SharedImageSet> computeImpl();
	/// The volume softened towards the border of the region the sweeps
	/// reached; null (status and log set) when the blending cannot run.
	std::unique_ptr<SharedImageSet> blendWithDistanceMap(SharedImageSet& volume, const GlImage& distanceMap);
	Eigen::Matrix4d orientation() const;
	/// Index of the axis of the frame `r` (world to box) closest to the width
	/// direction of most selected frames of the first sweep.
	int axisAcrossFrames(const Eigen::Matrix4d& r) const;
	Eigen::Matrix4d minimalFitOrientation() const;

	Mode m_mode = GPU;
	int m_memoryLimit = 0;
	double m_background = 0.0;
	double m_spacing = 0.0;
	double m_frameThickness = 0.0;
	BoundingBoxMode m_boxMode = HEURISTIC;
	bool m_individualCompoundings = false;
	bool m_verbose = true;
	std::optional<double> m_maxBlendingDistance;
	UltrasoundSweep* m_firstSweep = nullptr;
	SharedImageSet* m_container = nullptr;    // not owned
	std::vector<UltrasoundSweep*> m_sweeps;
	std::vector<std::unique_ptr<SharedImageSet>> m_outputs;
	std::vector<std::unique_ptr<GlImage>> m_distanceMaps;
	std::unique_ptr<GL::ImageProgram> m_blendingProgram;
};

}    // namespace Talvoren::US
