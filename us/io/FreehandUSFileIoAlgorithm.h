#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/lib/IoAlgorithm.h"

#include <Eigen/Core>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
class Properties;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// Loads one freehand ultrasound recording file as a sweep: a tracked
/// sequence metafile (".mha", ".mhd") or an ".avi" video with its text side
/// files. The kind is decided by the file name's own extension, never by
/// text elsewhere in the path.
///
/// After loading, what both kinds share is applied: a legacy frame geometry
/// ("Geometry" block), the temporal offset, calibration and registration of
/// the tracking, optional milliseconds-to-seconds conversion, the ultrasound
/// modality, the name "Ultrasound <base name>" and a selection of all frames.
class FreehandUSFileIoAlgorithm : public IoAlgorithm, public AcceptedSettings
{
public:
	FreehandUSFileIoAlgorithm();
	~FreehandUSFileIoAlgorithm() override;

	/// True for an empty selection (an importer takes no input).
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;
	/// The settings `configure` reads that the configuration leaves out: the
	/// frames' size, calibration, registration, video options and the legacy
	/// "Geometry" block (its keys empty: a block left so is none).
	void addSettingsBeyondConfiguration(Properties& settings) const override;

	void compute() override;
	/// The sweep of the last successful `compute`, once; afterwards empty.
	OwningDataList takeOutput() override;

	std::vector<std::string> supportedFileExtensions() const override { return {"mha", "mhd", "avi"}; }
	/// Videos are accepted by their extension; a metafile only when its
	/// header carries per-frame transforms before the pixel data.
	bool canLoad(const std::string& path) const override;

	/// A calibration or registration from 6 pose parameters (translation,
	/// then Euler angles in degrees) or 16 matrix values row by row. For a
	/// video, 16 values whose translation stands in the bottom row are read
	/// column by column, and a warning says so. Other counts give the identity.
	static Eigen::Matrix4d matrixFromParameters(const std::vector<double>& values, bool video);
	/// Why a calibration or registration setting cannot be taken, or
	/// nothing: a count other than 0, 6 or 16, a value that is not finite,
	/// or a matrix whose bottom row is not 0 0 0 1 or that is not invertible.
	static std::optional<std::string> transformProblem(const std::vector<double>& values, bool video);

	int skip = 0;
	bool downsample = false;
	bool flip = true;
	bool color = false;
	bool crop = true;
	/// Crop of the frames while `crop` is on: x, y, width, height in the
	/// recording's pixels; all 0 keeps whole frames.
	std::array<int, 4> cropping{0, 0, 0, 0};
	double sizeX = 0.0;
	double sizeY = 0.0;
	double temporal = 0.0;
	std::string trackingFile;
	std::vector<double> calibration;
	std::vector<double> registration;
	bool timestampsInMs = false;

private:
	void configureSweep(UltrasoundSweep& sweep, bool video) const;
	/// Crops (`crop` with `cropping`) and halves (`downsample`) the frames of
	/// a configured metafile sweep, the fan and calibration following the
	/// pixels; false with the reason when the frames cannot take them.
	bool reshapeFrames(UltrasoundSweep& sweep, std::string& error) const;
	/// Takes "cropping" as 4 whole numbers with a width and height above 0
	/// (or all 0), refusing any other count.
	void configureCropping(const Properties& p);
	/// Takes sizeX and sizeY together, or neither when one is refused.
	void configureFrameSize(const Properties& p);
	static bool standsTransposed(const std::vector<double>& values, bool video);
	static Eigen::Matrix4d matrixOf(const std::vector<double>& values, bool video);

	std::unique_ptr<UltrasoundSweep> m_sweep;
	std::unique_ptr<Properties> m_geometry;
};

}    // namespace Talvoren::US
