#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Talvoren {

class TrackingSequence;

/// Reading and writing tracking sequences as text (the formats are described
/// in docs/formats.md, "Tracking files").
///
/// Every load reads the whole file first and changes the sequence only when
/// all of it was understood, so a bad file never leaves half a sequence
/// behind.
class TrackingSequenceIO
{
public:
	/// Reads a tracking text file as `save` writes it: samples, timestamps,
	/// qualities, name, tracker, registration, calibration and temporal
	/// offset. Appends the samples to `sequence`; false with `error` saying
	/// why when the file is missing or malformed.
	static bool load(TrackingSequence& sequence, const std::string& path, std::string* error = nullptr);

	/// Reads the poses of a table (CSV, see `CsvTable`) whose columns are
	/// addressed by name.
	///
	/// `poseColumns` name 6 columns (x, y, z and three rotation values), 7
	/// (x, y, z and a quaternion w, x, y, z) or 12 or 16 (a matrix row by
	/// row). Positions are multiplied by `translationScale` (1000 turns
	/// metres into millimetres). With `rotationVector` the three rotation
	/// values are an axis times its angle; otherwise Euler angles as
	/// `Pose::eulerToMat` takes them. Angles are in degrees with `degrees`,
	/// else in radians. `timestampColumn` (may be empty) gives the sample
	/// times unchanged; `delimiter` is one character or empty to guess it;
	/// `skipLines` lines come before the header row. Quaternions are
	/// normalised; a zero one is an error.
	static bool load(TrackingSequence& sequence, const std::string& path, const std::vector<std::string>& poseColumns, const std::string& timestampColumn,
					 const std::string& delimiter, int skipLines, bool degrees, double translationScale, bool rotationVector, std::string* error = nullptr);

	/// Writes a tracking text file.
	///
	/// With `applyRegistration` / `applyCalibration` the poses written
	/// already hold the registration / calibration (and the file then states
	/// none); with `relativeToFirst` every pose is expressed relative to the
	/// first sample. Timestamps are multiplied by `timeScale`. With
	/// `quaternions` each pose is written as position and unit quaternion
	/// (only exact for rigid poses); otherwise as the 12 numbers of its top
	/// three rows. `withoutTimestamps` and `withoutQuality` leave those
	/// columns out; `append` adds the samples to an existing file of the
	/// same columns instead of replacing it. False with `error` when the file
	/// cannot be written. All flags false and a scale of 1 write everything
	/// `load` needs to rebuild an equal sequence.
	static bool save(const TrackingSequence& sequence, const std::string& path, bool applyRegistration, bool applyCalibration, bool relativeToFirst,
					 double timeScale, bool quaternions, bool withoutTimestamps, bool withoutQuality, bool append, std::string* error = nullptr);
	static bool save(const TrackingSequence& sequence, const std::string& path, std::string* error = nullptr)
	{
		return save(sequence, path, false, false, false, 1.0, false, false, false, false, error);
	}

	/// Why the times of a recording's samples or frames, in their order,
	/// cannot serve as its clock, as a sentence naming the first bad one
	/// ("`what` 5"), or empty. A time that is not finite, or one so large
	/// that a double cannot resolve the recording's usual step between
	/// neighbours (the median step) to a thousandth, is no time of the
	/// recording: 1e300 among frames 0.04 s apart, say. The bound follows the
	/// step, so seconds, milliseconds and microseconds since any epoch pass.
	static std::string timestampProblem(const std::vector<double>& times, const std::string& what);

	/// The pose of a position and a quaternion (w first), normalised first.
	/// Nothing for a quaternion of (near) zero length or non-finite values.
	static std::optional<Eigen::Matrix4d> poseFromQuaternion(const Eigen::Vector3d& position, double w, double x, double y, double z);
	/// The rotation of an axis-angle vector (angle = its length, radians).
	static Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& vector);
};

}    // namespace Talvoren
