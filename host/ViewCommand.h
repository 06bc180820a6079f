#pragma once

#include "host/CommandLine.h"
#include "sdk/lib/OwningDataList.h"

#include <iosfwd>
#include <memory>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Host {

struct Picture;

/// `talvoren view FILE -o PNG`: the first image set of the file as a
/// picture (see ViewRenderer), written as PNG. With `--layout mpr` the image
/// sets of all files together in three MPR views (axial, sagittal, coronal)
/// side by side. `--set COMPONENT/key=value` changes a data component of
/// every image set first.
class ViewCommand
{
public:
	ViewCommand(const CommandLine& line, std::ostream& err);

	int execute();

	/// The MPR layout's picture of the sets: three views of width × height
	/// cutting through `at` (the first set's default pose when not given).
	/// Throws std::runtime_error when no OpenGL context can be had.
	static Picture renderMpr(const std::vector<SharedImageSet*>& sets, int width, int height, const std::optional<Eigen::Vector3d>& at);

private:
	/// Applies the --set settings to every set; false (with a message) for an
	/// unknown component or key.
	bool applySettings(const std::vector<SharedImageSet*>& sets);

	const CommandLine& m_line;
	std::ostream& m_err;
};

}    // namespace Talvoren::Host
