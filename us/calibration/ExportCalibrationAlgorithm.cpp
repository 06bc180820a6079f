#include "us/calibration/ExportCalibrationAlgorithm.h"

#include "sdk/core/File.h"
#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/SweepCalibrator.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Talvoren::US {

ExportCalibrationAlgorithm::ExportCalibrationAlgorithm(const UltrasoundSweep& sweep) : m_sweep(sweep)
{
	path.setAttribute("type", "OpenFile");
	path.setDescription("calibration file (.ucal) the sweep's calibration is added to; created when missing, its other calibrations kept");
}

ExportCalibrationAlgorithm::~ExportCalibrationAlgorithm() = default;

bool ExportCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	const auto* sweep = dynamic_cast<const UltrasoundSweep*>(data[0]);
	if (!sweep || sweep->numTracking() == 0)
		return false;
	if (algorithm)
		*algorithm = new ExportCalibrationAlgorithm(*sweep);
	return true;
}

void ExportCalibrationAlgorithm::compute()
{
	setStatus(Error);
	const TrackingSequence* tracking = m_sweep.numTracking() > 0 ? m_sweep.tracking(-1) : nullptr;
	if (!tracking)
	{
		Log::log(Log::Error, "", "Sweep does not contain any tracking, no calibration matrix exported");
		return;
	}
	const Filesystem::Path& file = path.value();
	if (file.isEmpty())
	{
		Log::log(Log::Error, "", "No calibration file given: set \"path\"");
		setStatus(InvalidInput);
		return;
	}
	if (file.exists() && !file.isFile())
	{
		Log::log(Log::Error, "", "Existing path must be a file");
		setStatus(InvalidInput);
		return;
	}

	// An empty file is a new one: there is nothing in it to keep.
	SweepCalibrationData data;
	if (file.asFile().size() != 0)
	{
		auto loaded = SweepCalibrationDataIO::load(file);
		// A file that holds something besides readable calibrations (another
		// program's settings, a block with a mistyped matrix) would lose it
		// on rewriting: the reasons were named as it was read.
		if (!loaded || (loaded->isEmpty() && !loaded->unreadBlocks().empty()))
		{
			Log::log(Log::Error, "", "Selected output file is not a calibration file");
			return;
		}
		if (!loaded->unreadBlocks().empty())
		{
			Log::logf(Log::Error, "", "The calibration file {} holds {} part{} that could not be read (see above); exporting would lose {}. "
			          "Nothing was exported: mend the file or choose another.",
			          file.str(), loaded->unreadBlocks().size(), loaded->unreadBlocks().size() == 1 ? "" : "s",
			          loaded->unreadBlocks().size() == 1 ? "it" : "them");
			return;
		}
		data = std::move(*loaded);
	}

	const ProbeTrackerPair key = SweepCalibrator::findProbeTrackerPair(m_sweep, *tracking);
	const auto t = SweepCalibrator::frameTransformation(m_sweep);
	if (!t)
		return;
	// A calibration the database refuses (not rigid) is not exported at all:
	// rewriting the file without it would report a success that did not happen.
	if (!data.addTipOfProbeCalibration(tracking->calibration() * *t, key))
	{
		Log::log(Log::Error, "", "Nothing was exported to " + file.str() + "; the file stays as it was");
		return;
	}
	if (!SweepCalibrationDataIO::save(file, data))
	{
		Log::log(Log::Error, "", "Could not save calibration file " + file.str());
		return;
	}
	Log::log(Log::Info, "", "Exported calibration " + key.string() + " to " + file.str());
	setStatus(Success);
}

}    // namespace Talvoren::US
