#pragma once

#include "us/motion/MotionTrajectoryModel.h"

#include <memory>

namespace Talvoren::US {

/// Several motion models in layers: a frame's pose is the product of the
/// poses each layer gives it, in the layers' order. Only the active layer is
/// exposed for parameters and fitting, so that an optimiser refines one layer
/// while the others stay fixed.
///
/// Configuration: one sub-block per layer, named by its registry name, then
/// "activeModel" (a value outside the layers, negative ones included, means
/// none). The first `configure` builds the layers; later ones reconfigure them.
class ComposedMotionModel : public MotionTrajectoryModel
{
public:
	explicit ComposedMotionModel(int frames);
	ComposedMotionModel(const ComposedMotionModel&) = delete;
	ComposedMotionModel& operator=(const ComposedMotionModel&) = delete;
	ComposedMotionModel(ComposedMotionModel&&) = default;
	ComposedMotionModel& operator=(ComposedMotionModel&&) = default;
	~ComposedMotionModel() override;

	std::string name() const override { return "ComposedMotion"; }

	/// The active layer, or null.
	MotionTrajectoryModel* get();
	const MotionTrajectoryModel* get() const;
	const std::vector<std::unique_ptr<MotionTrajectoryModel>>& models() const { return m_models; }
	/// Appends a layer and makes it the active one.
	void addModel(std::unique_ptr<MotionTrajectoryModel> model);
	int activeModel() const { return m_active; }
	void setActiveModel(int index) { m_active = index; }

	int numberOfParameters() const override;
	std::vector<double> parameters() const override;
	void setParameters(const std::vector<double>& parameters) override;

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	std::vector<Eigen::Matrix4d> defineMotion() const override;
	Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

private:
	std::vector<std::unique_ptr<MotionTrajectoryModel>> m_models;
	int m_active = -1;
};

}    // namespace Talvoren::US
