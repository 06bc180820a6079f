#pragma once

#include "sdk/core/Path.h"
#include "sdk/lib/IoAlgorithm.h"
#include "us/calibration/SweepCalibrationData.h"

#include <optional>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
}

namespace Talvoren::US {

/// Calibration files (".ucal"): a calibration database as a property tree in
/// XML form, one "Calibration" block per entry. `load` and `save` are the
/// only way the system reads and writes them.
///
/// As an algorithm it opens such a file (given as "location") and takes no
/// input. In the desktop application (while a main window is open) the file
/// opens in the editing dialog
/// (SweepCalibrationFileDialog, shown from the event loop once `compute`
/// has returned); elsewhere it lists every key with its matrix (level 2).
/// A missing or unreadable file ends with status 1 and opens no dialog.
class SweepCalibrationDataIO : public IoAlgorithm
{
public:
	SweepCalibrationDataIO();
	~SweepCalibrationDataIO() override;

	/// True only for an empty selection: the algorithm reads a file, it takes no data.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void compute() override;
	std::vector<std::string> supportedFileExtensions() const override { return {"ucal"}; }

	/// The database of a calibration file, or nothing (logged, level 4) when
	/// the file does not exist or is no XML property document. A document
	/// without calibration blocks gives an empty database; unusable blocks
	/// inside it are logged and left out.
	static std::optional<SweepCalibrationData> load(const Filesystem::Path& path);
	/// Writes the database in its canonical form (XML, blocks in key order).
	/// The file is replaced in one step: when writing fails, the old file
	/// stays as it was. Failures are logged by the platform's writer.
	static bool save(Filesystem::Path path, const SweepCalibrationData& data);
};

}    // namespace Talvoren::US
