#pragma once

#include "host/CommandLine.h"
#include "sdk/lib/OwningDataList.h"

#include <iosfwd>
#include <memory>
#include <vector>

namespace Talvoren {
class Data;
class PointCloud;
class SharedImageSet;
}

namespace Talvoren::Host {

struct Picture;

/// `talvoren view FILE -o PNG`: the first image set of the file as a
/// picture (see ViewRenderer), written as PNG. With `--layout mpr` the image
/// sets of all files together in three MPR views (axial, sagittal, coronal)
/// side by side; with `--layout 3d` their 3D view, with `--layout group`
/// a view group of a 2D view, a 3D view and three MPR views.
/// `--layout sheet` draws frames of the first file's image set with the
/// points of the other files' point clouds on them. A file of point clouds
/// or meshes alone is shown in the 3D view.
/// `--set COMPONENT/key=value` changes a data component of every image set
/// first.
class ViewCommand
{
public:
	ViewCommand(const CommandLine& line, std::ostream& out, std::ostream& err);

	int execute();

	/// The MPR layout's picture of the sets: three views of width × height
	/// cutting through `at` (the first set's default pose when not given).
	/// Throws std::runtime_error when no OpenGL context can be had.
	static Picture renderMpr(const std::vector<SharedImageSet*>& sets, int width, int height, const std::optional<Eigen::Vector3d>& at);

	/// The 3D view of the sets (volumes ray cast with their DisplayOptions3d,
	/// 2D frames as planes), width × height pixels. The camera (azimuth,
	/// elevation, distance; 30°, 20° and the nearest distance that shows
	/// everything unless given; a distance of 0 is that nearest one) turns
	/// around the data's centre, or around `at` when given.
	/// Meshes and point clouds given in `meshes` are drawn among them.
	static Picture render3d(const std::vector<SharedImageSet*>& sets, int width, int height, const std::optional<Eigen::Vector3d>& at,
	                        const std::optional<Eigen::Vector3d>& camera, const std::vector<Data*>& meshes = {});
	/// A view group as the application lays it out: the 2D view (the first
	/// set's focus frame) and the 3D view (twice as wide) above the three
	/// MPR views, each width × height, with gaps between them.
	static Picture renderGroup(const std::vector<SharedImageSet*>& sets, int width, int height, const std::optional<Eigen::Vector3d>& at,
	                           const std::optional<Eigen::Vector3d>& camera, const std::vector<Data*>& meshes = {});

	/// A sheet of the set's frames (indices from 0; all when empty) in rows
	/// of ⌈√n⌉, each fitted into width × height pixels with its outlines, and
	/// with the clouds' points that lie on it (within a quarter pixel of its
	/// plane, inside the frame) drawn over it as ViewRenderer's marks. Writes
	/// each frame's number of points to `out`, and a line of totals. Throws
	/// std::invalid_argument for a frame the set does not have.
	static Picture renderSheet(SharedImageSet& set, const std::vector<const PointCloud*>& clouds, const std::vector<int>& frames, int width, int height,
	                           std::ostream& out);

	/// Applies "COMPONENT/key=value" settings (--set) to every set. Returns
	/// Host::Success, or (with a message on `err`) Host::UsageError for a
	/// setting refused as `run` refuses one (an unknown component, key or
	/// preset, or a value it does not take) and Host::InputError for a component that could not be made.
	/// The desktop application applies its --set the same way.
	static int applySettings(const std::vector<std::pair<std::string, std::string>>& settings, const std::vector<SharedImageSet*>& sets,
	                          std::ostream& err);

private:

	const CommandLine& m_line;
	std::ostream& m_out;
	std::ostream& m_err;
};

}    // namespace Talvoren::Host
