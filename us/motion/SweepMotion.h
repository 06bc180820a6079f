#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/Algorithm.h"
#include "us/motion/MotionTrajectoryModel.h"

#include <Eigen/Dense>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
class GatingMetadata;
class Selection;
class TrackingSequence;
}

namespace Talvoren::US {

class SimpleMotionModel;
class UltrasoundSweep;

/// Edits the probe trajectory of one tracked sweep through a motion model.
///
/// The model is fitted to the frame poses the sweep's tracking gives
/// (`trackedMatrices`), and its poses, one per frame, go into the output
/// sequence, a tracking sequence of the sweep that becomes its active one.
/// The modelled trajectory replaces the tracked one, is blended with it
/// (`replace`), is composed with it (`addMotion`), or the trajectory of
/// another tracking stream takes its place (`setOtherMotion`).
///
/// The algorithm hands over no data: its effect is the sweep's tracking,
/// which stays as it is when the algorithm ends.
class SweepMotion : public Algorithm, public SignalReceiver
{
public:
	/// Prepares the sweep (output sequence, timestamp repair) and attaches
	/// the default model; writes no poses yet.
	explicit SweepMotion(UltrasoundSweep& sweep);
	~SweepMotion() override;

	/// Exactly one ultrasound sweep that has tracking.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);
	/// Its results are the sweep's tracking, changed; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	/// A "replace" outside [0, 1], or model parameters that are not finite or
	/// lie beyond ±`parameterLimit`, are refused: the earlier value (and
	/// model) stays, and the next `compute` fails naming the setting.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;
	/// Writes the poses and measures the per-frame errors; status 0. Refused
	/// settings or poses that are not finite give status 2 (InvalidInput)
	/// with the reason, and the frames stay where they were.
	void compute() override;

	/// The model takes the parameters, the poses are written and
	/// `parameterChanged` fires once; nothing without a model. Parameters
	/// that are not finite or lie beyond ±`parameterLimit` are refused with a
	/// warning (false): the model and the frames stay as they were.
	bool setParameters(const std::vector<double>& parameters);
	/// The model's parameters; the list is not touched without a model.
	void parameters(std::vector<double>& parameters) const;
	using Configurable::parameters;
	int numberOfParameters() const;

	std::shared_ptr<MotionTrajectoryModel> motionModel() const { return m_motionModel; }
	/// Replaces the model; fits, shifts and computes nothing.
	void setMotionModel(std::shared_ptr<MotionTrajectoryModel> model) { m_motionModel = std::move(model); }

	/// A simple (or, with gating data, gating) model of motion type 0 with
	/// these two parameters; refits when the model is new or its symmetry changed.
	void setSweepMotion(double shift, double rotation, bool distributeSymmetrically);

	/// The blend weights, each in [0, 1]; `replaceRotation` -1 lets `replace`
	/// weigh the rotation too. Anything else is refused with a warning
	/// (false) and both weights stay.
	bool setReplace(double replace, double replaceRotation = -1.0);
	/// The largest magnitude of a model parameter (millimetres or degrees):
	/// a kilometre, or thousands of turns.
	static constexpr double parameterLimit = 1e6;
	double replace() const { return m_replace; }
	double replaceRotation() const { return m_replaceRotation; }

	/// Which quantity `error` holds per frame (0 to 5 pose difference values,
	/// 6 translational and 7 rotational distance, 8 to 10 absolute
	/// translation differences, 11 and above their length). Negative values
	/// are refused with a warning.
	void setErrorParameter(int parameter);
	int errorParameter() const { return m_errorParameter; }
	const std::vector<double>& error() const { return m_error; }
	double maxError() const { return m_maxError; }
	double meanError() const { return m_meanError; }
	bool hasError() const { return m_hasError; }

	bool addMotion() const { return m_addMotion; }
	bool topShift() const { return m_topShift; }
	int referenceTrackingUsed() const { return m_referenceTrackingUsed; }
	int otherMotion() const { return m_otherMotion; }
	bool useFirstAsErrorReference() const { return m_useFirstAsErrorReference; }
	UltrasoundSweep& sweep() const { return m_sweep; }
	TrackingSequence* outputTracking() const { return m_outputTracking; }
	const std::vector<Eigen::Matrix4d>& trackedMatrices() const { return m_trackedMatrices; }

	/// The position of the model's name in the model registry; 0 without one.
	int mode() const;
	static std::vector<std::string> supportedModels();
	/// The sweep's gating component when it has a phase for every frame.
	const GatingMetadata* gatingData() const;
	bool gatingMode() const { return gatingData() != nullptr; }

	// Editing, as a panel drives it. None of these writes poses: `compute` does.

	/// A rigid simple (or gating) model; fits when it is new or changed.
	void setRigidMotion(bool distributeSymmetrically);
	void setParametricMotionModel(int controlPoints, bool optimize);
	/// 1 attaches an every-frame model; other values a piecewise model over
	/// the sweep's selection.
	void setPiecewiseModel(int value);
	void setEveryFrameModel(int coordinateMode, int averageInterval);
	void clearPiecewiseModelControlPoints();
	void setAddMotion(bool on);
	void setOtherMotion(int index);
	void setTopShift(bool on);
	void setUseTracking(int index, bool useFirstAsErrorReference);
	/// Freezes the current poses as a stream of their own and continues on
	/// top of them with a copy.
	void acceptMotionAndAddNew();
	/// The next frame of an every-frame model, or the next piece of a
	/// piecewise model; false when there is none.
	bool addNewPiece(const Selection& selection, int n);
	/// Registers every other tracking stream to the first at the focus frame.
	void registerFocus();

private:
	/// Writes the poses; false, writing nothing, with the reason in `problem`
	/// when the source poses are not finite.
	bool defineMotion(std::string& problem);
	void fitMotionModel();
	void applyTopDownShift();
	std::vector<Eigen::Matrix4d> trackingMatrices(int index) const;
	SimpleMotionModel* ensureSimpleMotionModel(bool& created);
	template <typename T>
	T* ensureMotionModel(bool& created);
	void onTrackingChanged(TrackingSequence* source);
	/// Why the model's parameters cannot be used; empty when they can.
	std::string parameterProblem(const std::vector<double>& parameters) const;

	UltrasoundSweep& m_sweep;
	TrackingSequence* m_outputTracking = nullptr;
	std::vector<Eigen::Matrix4d> m_trackedMatrices;
	std::vector<bool> m_trackingUseTimestamps;
	std::shared_ptr<MotionTrajectoryModel> m_motionModel;
	int m_referenceTrackingUsed = 0;
	int m_otherMotion = -1;
	bool m_useFirstAsErrorReference = false;
	bool m_topShift = true;
	bool m_addMotion = false;
	double m_replace = 0.0;
	double m_replaceRotation = -1.0;
	double m_maxError = 0.0;
	double m_meanError = 0.0;
	bool m_hasError = false;
	int m_errorParameter = 0;
	std::vector<double> m_error;
	/// What the last `configure` refused; `compute` reports it instead of writing.
	std::string m_refusal;
	/// The one raw pose of a sweep whose tracking stood still: modelled poses
	/// act from it, so that the sweep keeps its place.
	Eigen::Matrix4d m_constantPose = Eigen::Matrix4d::Identity();
	bool m_constantTracking = false;
};

}    // namespace Talvoren::US
