#pragma once

#include "sdk/lib/IoAlgorithm.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class CsvTable;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// Loads a freehand recording folder as a sweep, or saves a sweep into a
/// folder.
///
/// A recording folder holds "scan_geometry.txt" (the probe's fan), the
/// frames ("data.avi", else the folder's picture files), optionally a frame
/// timestamp table (a ".csv" whose name ends in "timestamps.csv") and a
/// robot pose table (any other ".csv"). Loading is all or nothing: a table or
/// number that cannot be read ends the load with status 1, an error in the
/// log naming file and line, and no sweep.
///
/// Saving writes one tracking file per tracking sequence ("Tracking<n>[-<tracker>].txt"),
/// the frame poses ("Tracking-Sweep.txt", when the sweep samples a timed
/// tracking by its frame timestamps) and the frames as a lossless video
/// "Sweep.mkv".
class FreehandUSFolderIoAlgorithm : public IoAlgorithm
{
public:
	/// Load mode for no sweep, save mode for a sweep (not owned).
	explicit FreehandUSFolderIoAlgorithm(UltrasoundSweep* sweep = nullptr);
	~FreehandUSFolderIoAlgorithm() override;

	/// No input: load; exactly one ultrasound sweep: save.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	void compute() override;
	/// The sweep of the last successful load, once; afterwards empty.
	OwningDataList takeOutput() override;

	/// Kept in the configuration for stored workspaces; no effect.
	int skip = 0;
	bool downsample = false;
	/// Stored as the loaded sweep's "topDown" property.
	bool flip = true;
	bool crop = true;

	/// A tracker name made safe as part of a file name: no path separators,
	/// no "..", no characters that shells or other systems trip over.
	static std::string sanitizedFileNamePart(const std::string& name);

	/// The scan geometry read from "scan_geometry.txt": the sums of the
	/// opening angle (radians), depth and probe width (metres).
	struct ScanGeometry
	{
		double angle = 0.0;
		double depth = 0.0;
		double width = 0.0;
		bool usable() const { return angle > 0.0 && depth > 0.0 && width != 0.0; }
	};
	static ScanGeometry readScanGeometry(const std::string& path);

private:
	void load();
	void save();
	/// Reads a folder into a new sweep; throws CsvError for unreadable tables
	/// and returns null with `error` set when there are no frames.
	std::unique_ptr<UltrasoundSweep> loadFolder(const std::string& folder, std::string& error);
	void readTimestamps(UltrasoundSweep& sweep, const std::string& path) const;
	void applyScanGeometry(UltrasoundSweep& sweep, const ScanGeometry& geometry) const;

	std::unique_ptr<UltrasoundSweep> m_output;
	UltrasoundSweep* m_input;
};

}    // namespace Talvoren::US
