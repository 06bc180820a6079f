#pragma once

#include <string>
#include <vector>

namespace Talvoren {

/// Offered by an algorithm that writes files besides the data it hands
/// over (a result table, a statistics file), so that a caller that writes
/// files of its own can check them all before computing: none may be a
/// file the run reads or another file it writes, and each needs a folder
/// that takes it. A caller finds it with a `dynamic_cast` of the algorithm.
class FilesBesideResults
{
public:
	/// A file and the setting that names it.
	struct File
	{
		std::string setting;    ///< "resultFilename"
		std::string path;
	};

	virtual ~FilesBesideResults() = default;

	/// The files a run, as configured now, writes; empty when it writes none.
	virtual std::vector<File> filesBesideResults() const = 0;
};

}    // namespace Talvoren
