#pragma once

#include "sdk/core/Configurable.h"

#include <Eigen/Dense>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren::US {

/// How the probe moved during a sweep: from a short parameter vector, one
/// rigid pose per frame.
///
/// The poses are relative: frame i lies at R · pose_i in the world, where R is
/// the reference matrix that `fitMatrices` returns. After `setParameters` the
/// next `defineMotion` reflects the new values (no poses are cached), and
/// `configuration` followed by `configure` on a new model of the same kind and
/// frame count restores what the model keeps in its configuration.
///
/// Models are created by name through `supportedModels`; a registry entry's
/// position is the model's mode number.
class MotionTrajectoryModel : public Configurable
{
public:
	using Factory = std::function<std::unique_ptr<MotionTrajectoryModel>(int frames)>;
	using Registry = std::vector<std::pair<std::string, Factory>>;

	explicit MotionTrajectoryModel(int frames);
	MotionTrajectoryModel(const MotionTrajectoryModel&) = default;
	MotionTrajectoryModel(MotionTrajectoryModel&&) = default;
	MotionTrajectoryModel& operator=(const MotionTrajectoryModel&) = default;
	MotionTrajectoryModel& operator=(MotionTrajectoryModel&&) = default;
	~MotionTrajectoryModel() override;

	/// Reads "parameters" (refused with a warning when the list does not fit
	/// the model's layout) and "relShift"; absent keys change nothing.
	void configure(const Properties* properties) override;
	/// Writes "parameters", and "relShift" unless it is the identity.
	void configuration(Properties* properties) const override;

	/// The model's registry name.
	virtual std::string name() const = 0;
	virtual int numberOfParameters() const;
	virtual std::vector<double> parameters() const;
	/// Replaces the whole parameter vector, whatever its length.
	virtual void setParameters(const std::vector<double>& parameters);
	/// One pose per frame.
	virtual std::vector<Eigen::Matrix4d> defineMotion() const = 0;
	/// Fits the model to one matrix per frame; returns the reference matrix.
	virtual Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) = 0;
	/// `fitMatrices`, telling a refused fit apart: the identity it returns
	/// then is no reference matrix, and callers keep the one they have.
	std::optional<Eigen::Matrix4d> tryFit(const std::vector<Eigen::Matrix4d>& matrices);

	int numberOfFrames() const { return m_frames; }

	/// Moves the point about which `rigidMotion` turns (the probe surface
	/// instead of the image centre).
	void setRelativeShiftMatrix(const Eigen::Matrix4d& shift) { m_relShift = shift; }
	const Eigen::Matrix4d& relativeShiftMatrix() const { return m_relShift; }

	/// The registry: "SimpleMotion", "ParametricMotion", "EveryFrame",
	/// "PiecewiseMotion", "ComposedMotion", "KeyframeMotion", "GatingMotion".
	static Registry& supportedModels();
	/// A new model of the registry entry of this name, or null.
	static std::unique_ptr<MotionTrajectoryModel> create(const std::string& name, int frames);

protected:
	/// Poses for all frames moving rigidly from start (frame `first` and
	/// before) to end (frame `last` and after); last −1 means the last frame.
	/// A range of one frame gives start.
	std::vector<Eigen::Matrix4d> rigidMotion(const Eigen::Matrix4d& start, const Eigen::Matrix4d& end, int first, int last) const;

	/// Whether a configured "parameters" list of this length fits the model.
	virtual bool acceptsParameterCount(size_t count) const { return true; }
	/// Words the layout for the refusal message.
	virtual std::string parameterLayout() const { return "any number"; }

	/// What a refusing `fitMatrices` returns, after logging why.
	Eigen::Matrix4d refuseFit();

	/// The parameters, padded with zeros to at least `count` entries.
	std::vector<double> paddedParameters(size_t count) const;

	int m_frames;
	std::vector<double> m_parameters;
	Eigen::Matrix4d m_relShift = Eigen::Matrix4d::Identity();

private:
	bool m_fitRefused = false;
};

}    // namespace Talvoren::US
