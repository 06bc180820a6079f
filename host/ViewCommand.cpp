#include "host/ViewCommand.h"

#include "host/DataFiles.h"
#include "host/Host.h"
#include "host/RunCommand.h"
#include "host/ViewRenderer.h"
#include "sdk/core/Properties.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/DisplayOptions3d.h"
#include "sdk/lib/Mesh.h"
#include "sdk/display/GlSliceRenderer.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <ostream>

namespace Talvoren::Host {

namespace {

/// The component of the set with the id, made when missing: display options
/// start on the data's range, others as their factory makes them.
DataComponentBase* componentOf(SharedImageSet& set, const std::string& id)
{
	if (DataComponentBase* existing = set.components().get(id))
		return existing;
	if (id == "DisplayOptions2d")
		return &LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(set);
	if (id == "DisplayOptions3d")
		return &LazyInstantiatedDataComponent<DisplayOptions3d, Data>::get(set);
	auto made = DataComponentFactory::get().create(id);
	return made ? set.components().add(std::move(made)) : nullptr;
}

}    // namespace

ViewCommand::ViewCommand(const CommandLine& line, std::ostream& err) : m_line(line), m_err(err) {}

bool ViewCommand::applySettings(const std::vector<std::pair<std::string, std::string>>& settings, const std::vector<SharedImageSet*>& sets,
                                std::ostream& err)
{
	// Settings grouped by component, in the order first named.
	std::vector<std::pair<std::string, Properties>> blocks;
	for (const auto& [path, value] : settings)
	{
		const size_t slash = path.find('/');
		const std::string id = path.substr(0, slash);
		const std::string key = path.substr(slash + 1);
		if (key.empty())
		{
			err << fmt::format("talvoren: the setting \"{}\" names no key of the component {}.\n", path, id);
			return false;
		}
		if (!DataComponentFactory::get().isRegistered(id))
		{
			err << fmt::format("talvoren: there is no data component \"{}\" (known: {}).\n", id, fmt::join(DataComponentFactory::get().ids(), ", "));
			return false;
		}
		if (id == "DisplayOptions3d" && key == "transferFunction" && !TransferFunction::isPreset(value))
		{
			err << fmt::format("talvoren: there is no transfer function preset \"{}\" (the presets are {}).\n", value,
			                     fmt::join(TransferFunction::presets(), ", "));
			return false;
		}
		auto it = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.first == id; });
		if (it == blocks.end())
			it = blocks.insert(blocks.end(), {id, Properties(id)});
		RunCommand::applySetting(it->second, key, value);
	}
	for (SharedImageSet* set : sets)
		for (auto& [id, block] : blocks)
		{
			DataComponentBase* component = componentOf(*set, id);
			if (!component)
			{
				err << fmt::format("talvoren: the data component \"{}\" could not be made.\n", id);
				return false;
			}
			block.clearReadMarks();
			component->configure(&block);
			const auto unread = block.unreadParamPaths();
			if (!unread.empty())
			{
				err << fmt::format("talvoren: the data component {} has no setting \"{}\"; its settings are: {}.\n", id, unread.front(),
				                     fmt::join(RunCommand::settingKeys(component->configurationProperties()), ", "));
				return false;
			}
		}
	return true;
}

Picture ViewCommand::renderMpr(const std::vector<SharedImageSet*>& sets, int width, int height, const std::optional<Eigen::Vector3d>& at)
{
	std::vector<Picture> pictures;
	for (Slice::AnatomicalPlane plane : {Slice::Axial, Slice::Sagittal, Slice::Coronal})
	{
		GUI::ImageView2D view(GlView::Mpr);
		std::vector<Data*> data(sets.begin(), sets.end());
		view.setVisibleData(data);
		GlSlice& slice = view.sliceView().slice();
		Slice cut = slice.slice();
		Eigen::Matrix4d pose = sets.empty() ? Slice::planeMatrix(plane) : slice.defaultPose(*sets.front(), plane);
		if (at)
			pose.block<3, 1>(0, 3) = *at;
		cut.setMatrix(pose);
		// Large enough for every set seen in this plane, wherever the cut lies.
		Eigen::Vector2d extent = Eigen::Vector2d::Zero();
		for (SharedImageSet* set : sets)
			if (GlSliceRenderer* renderer = slice.renderer(set))
			{
				const Eigen::Vector2d e = renderer->extent(cut, *set);
				const Eigen::Vector3d offset = set->bounds().center() - pose.block<3, 1>(0, 3);
				const Eigen::Vector2d shift(std::abs(offset.dot(pose.block<3, 1>(0, 0))), std::abs(offset.dot(pose.block<3, 1>(0, 1))));
				extent = extent.cwiseMax(e + 2.0 * shift);
			}
		cut.setWidth(extent.x() > 0.0 ? extent.x() : 1.0);
		cut.setHeight(extent.y() > 0.0 ? extent.y() : 1.0);
		slice.setSlice(cut);
		pictures.push_back(ViewRenderer::fromImage(view.render(QSize(width, height)), 3));
	}
	return ViewRenderer::sideBySide(pictures, ViewRenderer::gap);
}

Picture ViewCommand::render3d(const std::vector<SharedImageSet*>& sets, int width, int height, const std::optional<Eigen::Vector3d>& at,
                              const std::optional<Eigen::Vector3d>& camera, const std::vector<Data*>& meshes)
{
	GUI::ImageView3D view;
	std::vector<Data*> shown(sets.begin(), sets.end());
	shown.insert(shown.end(), meshes.begin(), meshes.end());
	view.setVisibleData(shown);
	GlVolumeView& volumeView = view.volumeView();
	volumeView.setViewport(Eigen::Vector4i(0, 0, width, height));
	if (!camera)
	{
		// As the application frames data it shows first (sweeps seen in
		// their frames' axes); a centre given moves the camera along.
		view.frame(shown);
		if (at)
		{
			volumeView.setSceneCenter(*at);
			view.setMatrix(volumeView.matrix(), true);
		}
		return ViewRenderer::fromImage(view.render(QSize(width, height)), 3);
	}
	const Eigen::Vector3d angles = *camera;
	view.resetCamera(angles.x(), angles.y());
	if (at)
		volumeView.setSceneCenter(*at);
	if (at || angles.z() > 0.0)
		volumeView.setCamera(angles.x(), angles.y(), angles.z() > 0.0 ? angles.z() : volumeView.cameraDistance());
	return ViewRenderer::fromImage(view.render(QSize(width, height)), 3);
}

Picture ViewCommand::renderGroup(const std::vector<SharedImageSet*>& sets, int width, int height, const std::optional<Eigen::Vector3d>& at,
                                 const std::optional<Eigen::Vector3d>& camera, const std::vector<Data*>& meshes)
{
	// The 2D view shows the first set's focus frame (a volume's middle plane).
	GUI::ImageView2D frameView(GlView::FrameView);
	if (!sets.empty())
		frameView.setVisibleData({sets.front()});
	const Picture frame = ViewRenderer::fromImage(frameView.render(QSize(width, height)), 3);
	const Picture scene = render3d(sets, 2 * width + ViewRenderer::gap, height, at, camera, meshes);
	const Picture top = ViewRenderer::sideBySide({frame, scene}, ViewRenderer::gap);
	return ViewRenderer::stacked({top, renderMpr(sets, width, height, at)}, ViewRenderer::gap);
}

int ViewCommand::execute()
{
	const std::string& output = m_line.outputs.front();
	Picture picture;
	std::vector<OwningDataList> loaded;
	try
	{
		std::vector<SharedImageSet*> sets;
		std::vector<Data*> meshes;
		const bool scene = m_line.layout == "3d" || m_line.layout == "group";
		for (const std::string& input : m_line.inputs)
		{
			loaded.push_back(DataFiles::load(input));
			const auto images = loaded.back().getImages();
			// Meshes have no slices to cut: only the 3D view shows them.
			const auto fileMeshes = loaded.back().getAll<Mesh>();
			if (scene)
				meshes.insert(meshes.end(), fileMeshes.begin(), fileMeshes.end());
			if (images.empty() && !(scene && !fileMeshes.empty()))
			{
				m_err << fmt::format("talvoren: {} holds no image to show.\n", input);
				return Host::InputError;
			}
			if (m_line.layout.empty())
				sets.push_back(images.front());
			else
				sets.insert(sets.end(), images.begin(), images.end());
		}
		if (!applySettings(m_line.settings, sets, m_err))
			return Host::InputError;
		if (m_line.layout.empty())
			picture = ViewRenderer::render(*sets.front());
		else if (m_line.layout == "3d")
			picture = render3d(sets, m_line.viewWidth, m_line.viewHeight, m_line.at, m_line.camera, meshes);
		else if (m_line.layout == "group")
			picture = renderGroup(sets, m_line.viewWidth, m_line.viewHeight, m_line.at, m_line.camera, meshes);
		else
			picture = renderMpr(sets, m_line.viewWidth, m_line.viewHeight, m_line.at);
	}
	catch (const std::exception& e)
	{
		m_err << "talvoren: " << e.what() << "\n";
		return Host::InputError;
	}
	try
	{
		DataFiles::savePicture(picture, output);
	}
	catch (const std::exception& e)
	{
		m_err << "talvoren: " << e.what() << "\n";
		return Host::OutputError;
	}
	return Host::Success;
}

}    // namespace Talvoren::Host
