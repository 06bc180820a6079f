#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/Path.h"
#include "sdk/lib/Algorithm.h"

namespace Talvoren {
class DataList;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// Adds the current calibration of one sweep to a calibration file (created
/// when it does not exist): the calibration of the tracking in use, turned
/// to the probe tip, under the sweep's probe-tracker key. The other
/// calibrations of the file stay; an earlier one of the same key is replaced.
///
/// Status 0 when written; 2 when "path" is empty or names something that is
/// not a file; 1 otherwise (no tracking, a file that is no calibration file,
/// a geometry without millimetres, a calibration that is not rigid, a failed
/// write). Whatever fails, the file stays as it was and the sweep is never
/// changed.
class ExportCalibrationAlgorithm : public Algorithm
{
public:
	explicit ExportCalibrationAlgorithm(const UltrasoundSweep& sweep);
	~ExportCalibrationAlgorithm() override;

	/// Exactly one sweep, with at least one tracking stream.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void compute() override;

	/// The calibration file to write.
	Parameter<Filesystem::Path> path{"path", Filesystem::Path(), this};

private:
	const UltrasoundSweep& m_sweep;
};

}    // namespace Talvoren::US
