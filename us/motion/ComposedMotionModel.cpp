/*
 * Stacks motion models and multiplies their per-frame poses, while parameter access and fitting go
 * to the one layer that m_active selects. Those calls resolve the layer through get(), which turns
 * an index outside the list into null. defineMotion ignores the active index and combines the
 * whole list. The layers are owned here and come from addModel or from the first configure.
 */
#include "us/motion/ComposedMotionModel.h"

#include "sdk/core/Properties.h"

namespace Talvoren::US {

ComposedMotionModel::ComposedMotionModel(int frames)
	: MotionTrajectoryModel(frames)
{
}

ComposedMotionModel::~ComposedMotionModel() = default;

MotionTrajectoryModel* ComposedMotionModel::get()
{
	if (m_active < 0 || m_active >= static_cast<int>(m_models.size()))
		return nullptr;
	return m_models[static_cast<size_t>(m_active)].get();
}

const MotionTrajectoryModel* ComposedMotionModel::get() const
{
	return const_cast<ComposedMotionModel*>(this)->get();
}

void ComposedMotionModel::addModel(std::unique_ptr<MotionTrajectoryModel> model)
{
	if (!model)
		return;
	m_models.push_back(std::move(model));
	m_active = static_cast<int>(m_models.size()) - 1;
}

int ComposedMotionModel::numberOfParameters() const
{
	const auto* model = get();
	return model ? model->numberOfParameters() : 0;
}

std::vector<double> ComposedMotionModel::parameters() const
{
	const auto* model = get();
	return model ? model->parameters() : std::vector<double>{};
}

void ComposedMotionModel::setParameters(const std::vector<double>& parameters)
{
	if (auto* model = get())
		model->setParameters(parameters);
}

Eigen::Matrix4d ComposedMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>& matrices)
{
	auto* model = get();
	if (!model)
		return Eigen::Matrix4d::Identity();
	// tryFit, unlike fitMatrices, tells a refusal by the layer from a genuine identity; refuseFit
	// then passes it on through this model's own flag.
	const auto reference = model->tryFit(matrices);
	return reference ? *reference : refuseFit();
}

std::vector<Eigen::Matrix4d> ComposedMotionModel::defineMotion() const
{
	const size_t n = static_cast<size_t>(m_frames);
	if (m_models.empty())
		return std::vector<Eigen::Matrix4d>(n, Eigen::Matrix4d::Identity());
	std::vector<Eigen::Matrix4d> poses = m_models.front()->defineMotion();
	// A layer may return fewer poses than there are frames, as EveryFrameModel returns none before
	// a needed fit; the missing ones count as the identity.
	poses.resize(n, Eigen::Matrix4d::Identity());
	for (size_t k = 1; k < m_models.size(); ++k)
	{
		const auto layer = m_models[k]->defineMotion();
		for (size_t i = 0; i < layer.size() && i < n; ++i)
			poses[i] = poses[i] * layer[i];
	}
	return poses;
}

void ComposedMotionModel::configure(const Properties* properties)
{
	if (!properties)
		return;
	Configurable::configure(properties);
	// Sampled before the loop, since addModel fills the list: tested inside it, the second block
	// would already be taken as a reconfiguration.
	const bool build = m_models.empty();
	for (const Properties* block : properties->subPropertiesList())
	{
		if (build)
		{
			for (const auto& [name, factory] : supportedModels())
			{
				if (name != block->name() || !factory)
					continue;
				auto model = factory(m_frames);
				model->configure(block);
				addModel(std::move(model));
			}
			continue;
		}
		for (auto& model : m_models)
			if (model->name() == block->name())
				model->configure(block);
	}
	// Read after the layers are built, because each addModel makes its layer active and would
	// overwrite a value read earlier.
	properties->param("activeModel", m_active);
}

void ComposedMotionModel::configuration(Properties* properties) const
{
	if (!properties || m_models.empty())
		return;
	Configurable::configuration(properties);
	for (const auto& model : m_models)
		model->configuration(properties->addSubProperties(model->name()));
	properties->setParam("activeModel", m_active);
}

}    // namespace Talvoren::US
