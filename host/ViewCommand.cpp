/*
 * Loads the files named on the command line, draws one picture of their content and saves it. The
 * instance method execute() drives this: it sorts what each file holds into image sets, point
 * clouds and data only a 3D scene can show, applies the settings to the image sets, and hands
 * borrowed pointers to one drawing function chosen by layout. The drawing functions are static, so
 * they can be used without a command line, and the group layout is composed from the 3D and MPR
 * ones. Settings have to be applied before drawing, and the loaded lists must outlive every
 * pointer taken from them. Refusals end in a message on the error stream and an exit code.
 */
#include "host/ViewCommand.h"

#include "host/DataFiles.h"
#include "host/Host.h"
#include "host/RunCommand.h"
#include "host/ViewRenderer.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/ReadProblemReason.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/DisplayOptions3d.h"
#include "sdk/lib/Mesh.h"
#include "sdk/display/GlSliceRenderer.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/display/PointCloudDisplayHandler.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>

namespace Talvoren::Host {

namespace {

/// The component of the set with the id, made when missing: display options
/// start on the data's range, others as their factory makes them.
DataComponentBase* componentOf(SharedImageSet& set, const std::string& id)
{
	// A component the set already has is reused, so its other values stay as they are and a
	// setting changes only what it names.
	if (DataComponentBase* existing = set.components().get(id))
		return existing;
	if (id == "DisplayOptions2d")
		return &LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(set);
	if (id == "DisplayOptions3d")
		return &LazyInstantiatedDataComponent<DisplayOptions3d, Data>::get(set);
	// The set takes ownership of the new component. When the factory makes nothing the result is
	// null, which applySettings reports as an input error.
	auto made = DataComponentFactory::get().create(id);
	return made ? set.components().add(std::move(made)) : nullptr;
}

}    // namespace

// Only references are kept: the command line and both streams must outlive the command.
ViewCommand::ViewCommand(const CommandLine& line, std::ostream& out, std::ostream& err) : m_line(line), m_out(out), m_err(err) {}

// Works in two passes. The first checks component names and presets and groups the settings
// without touching a set; the second configures each set in turn, since only a component itself
// can tell whether it takes a key or value. A refusal in the second pass returns at once and what
// was configured before it stays changed, so a caller should not draw after any result but
// Success.
int ViewCommand::applySettings(const std::vector<std::pair<std::string, std::string>>& settings, const std::vector<SharedImageSet*>& sets,
                                std::ostream& err)
{
	// Settings grouped by component, in the order first named.
	std::vector<std::pair<std::string, Properties>> blocks;
	for (const auto& [path, value] : settings)
	{
		// Only the first slash separates the two parts: "A/b/c" gives the component "A" and the
		// key "b/c".
		const size_t slash = path.find('/');
		const std::string id = path.substr(0, slash);
		const std::string key = path.substr(slash + 1);
		if (key.empty())
		{
			err << fmt::format("talvoren: the setting \"{}\" names no key of the component {}.\n", path, id);
			return Host::UsageError;
		}
		if (!DataComponentFactory::get().isRegistered(id))
		{
			err << fmt::format("talvoren: there is no data component \"{}\" (known: {}).\n", id, fmt::join(DataComponentFactory::get().ids(), ", "));
			return Host::UsageError;
		}
		if (id == "DisplayOptions3d" && key == "transferFunction" && !TransferFunction::isPreset(value))
		{
			err << fmt::format("talvoren: there is no transfer function preset \"{}\" (the presets are {}).\n", value,
			                     fmt::join(TransferFunction::presets(), ", "));
			return Host::UsageError;
		}
		// A linear search keeps the blocks in first-named order, which a map would sort away. The
		// settings A/x, B/y, A/z give two blocks: A with x and z, then B with y.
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
				return Host::InputError;
			}
			// The same block configures every set. Marks left from the set before would make a key
			// count as read even if this component never asked for it.
			block.clearReadMarks();
			// The collector is not passed to configure(), so it has to exist before that call to
			// gather what is reported during it.
			SettingRefusals::Collector collector;
			component->configure(&block);
			// A key that configure() never asked for is one the component does not know. Only the
			// first such key is named.
			const auto unread = block.unreadParamPaths();
			if (!unread.empty())
			{
				err << fmt::format("talvoren: the data component {} has no setting \"{}\"; its settings are: {}.\n", id, unread.front(),
				                     fmt::join(RunCommand::settingKeys(component->configurationProperties()), ", "));
				return Host::UsageError;
			}
			// A value the component did not take as given is refused, as
			// `run` refuses one: a picture drawn with another is no answer.
			std::vector<std::string> lines;
			for (const Properties::ReadProblem& problem : block.readProblems())
				lines.push_back(fmt::format("talvoren: refuses the setting {}/{}={}: {}", id, problem.path, problem.text, readProblemReason(problem)));
			// A refusal is added only if no line names that key yet, so a value that also failed
			// to read is reported once. The leading space and the closing "=" make the search
			// match whole names: " A/min=" is not found in a line about A/minimum.
			for (const SettingRefusals::Refusal& r : collector.refusals())
				if (const std::string path = " " + id + "/" + r.key + "=";
				    std::none_of(lines.begin(), lines.end(), [&path](const std::string& l) { return l.find(path) != std::string::npos; }))
					lines.push_back(fmt::format("talvoren: refuses the setting {}/{}={}: {}", id, r.key, r.value, r.reason));
			for (const Log::Entry& entry : collector.otherProblems())
				lines.push_back(fmt::format("talvoren: refuses the settings of {}: {}", id, entry.message));
			if (!lines.empty())
			{
				for (std::string& line : lines)
				{
					// Trailing full stops go so that the ending joins on: "too large." becomes
					// "too large; nothing was drawn."
					while (!line.empty() && line.back() == '.')
						line.pop_back();
					err << line << "; nothing was drawn.\n";
				}
				return Host::UsageError;
			}
		}
	return Host::Success;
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
		// The first set decides the orientation and default position of all three cuts. Without
		// sets the plain matrix of the plane is used.
		Eigen::Matrix4d pose = sets.empty() ? Slice::planeMatrix(plane) : slice.defaultPose(*sets.front(), plane);
		// Only the translation is replaced, so the cut keeps its orientation and passes through
		// the given point.
		if (at)
			pose.block<3, 1>(0, 3) = *at;
		cut.setMatrix(pose);
		// Large enough for every set seen in this plane, wherever the cut lies.
		Eigen::Vector2d extent = Eigen::Vector2d::Zero();
		for (SharedImageSet* set : sets)
			if (GlSliceRenderer* renderer = slice.renderer(set))
			{
				const Eigen::Vector2d e = renderer->extent(cut, *set);
				// The slice is centred on the pose's origin, not on the set, so the sideways
				// distance between the two centres is added on both sides. A set 100 wide whose
				// centre lies 30 to the side reaches from -20 to 80; a width of 100 + 2 * 30 = 160
				// covers -80 to 80 and so holds all of it.
				const Eigen::Vector3d offset = set->bounds().center() - pose.block<3, 1>(0, 3);
				const Eigen::Vector2d shift(std::abs(offset.dot(pose.block<3, 1>(0, 0))), std::abs(offset.dot(pose.block<3, 1>(0, 1))));
				extent = extent.cwiseMax(e + 2.0 * shift);
			}
		// With no set, or none that has a renderer, the extent stays zero; a size of 1 keeps the
		// slice from collapsing.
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
			// The centre moves first, because the matrix passed on to the view is read from the
			// volume view afterwards.
			volumeView.setSceneCenter(*at);
			view.setMatrix(volumeView.matrix(), true);
		}
		return ViewRenderer::fromImage(view.render(QSize(width, height)), 3);
	}
	const Eigen::Vector3d angles = *camera;
	// The reset comes first because it supplies the distance used below when none is given. With
	// angles 45 and 10, a distance of 0 and no centre, nothing more is done; a distance of 500
	// leads to setCamera(45, 10, 500).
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
	// Without sets the 2D view is still rendered, empty, so the layout keeps its shape.
	if (!sets.empty())
		frameView.setVisibleData({sets.front()});
	const Picture frame = ViewRenderer::fromImage(frameView.render(QSize(width, height)), 3);
	// The extra gap makes both rows equally wide. For a width of 100 the upper row is 100 + gap +
	// (200 + gap), and the lower one three views of 100 with two gaps between them.
	const Picture scene = render3d(sets, 2 * width + ViewRenderer::gap, height, at, camera, meshes);
	const Picture top = ViewRenderer::sideBySide({frame, scene}, ViewRenderer::gap);
	return ViewRenderer::stacked({top, renderMpr(sets, width, height, at)}, ViewRenderer::gap);
}

namespace {

/// The cloud's points in world coordinates.
std::vector<Eigen::Vector3d> worldPointsOf(const PointCloud& cloud)
{
	const auto* frameBased = dynamic_cast<const FrameBasedPointCloud*>(&cloud);
	if (!frameBased)
		return cloud.worldPoints();
	std::vector<Eigen::Vector3d> points;
	points.reserve(size_t(cloud.size()));
	for (int i = 0; i < cloud.size(); ++i)
		points.push_back(frameBased->worldPoint(i));
	return points;
}

}    // namespace

Picture ViewCommand::renderSheet(SharedImageSet& set, const std::vector<const PointCloud*>& clouds, const std::vector<int>& frames, int width,
                                 int height, std::ostream& out)
{
	// Points of all clouds are pooled in world coordinates once, then tested against every frame
	// shown.
	std::vector<Eigen::Vector3d> points;
	for (const PointCloud* cloud : clouds)
	{
		const auto more = worldPointsOf(*cloud);
		points.insert(points.end(), more.begin(), more.end());
	}
	std::vector<int> shown = frames;
	if (shown.empty())
		for (int f = 0; f < set.size(); ++f)
			shown.push_back(f);
	// All indices are checked before anything is drawn. The message counts from 1: index 10 in a
	// set of 10 frames is reported as frame 11.
	for (int f : shown)
		if (f < 0 || f >= set.size())
			throw std::invalid_argument(fmt::format("The image set has {} frames: there is no frame {}.", set.size(), f + 1));

	// Drawing moves the set's focus from frame to frame, so the caller's selection is kept here
	// and put back after the loop.
	const Selection before = set.selection();
	std::vector<Picture> tiles;
	size_t drawn = 0;
	int withPoints = 0;
	for (int f : shown)
	{
		const ImageDescriptor& d = set.img(f)->descriptor();
		// Frame coordinates have their origin at the frame's centre, so a frame 40 wide takes x
		// from -20 to 20.
		const Eigen::Vector3d half = 0.5 * d.extent();
		// Within a quarter of a pixel of the frame's plane a point lies on
		// the frame as drawn; a point of a neighbouring frame gets that near
		// only where the two frames cross.
		const double reach = 0.25 * std::min(d.spacing().x(), d.spacing().y());
		const Eigen::Matrix4d toFrame = set.matrix(f).inverse();
		std::vector<Eigen::Vector3d> marks;
		for (const Eigen::Vector3d& p : points)
		{
			const Eigen::Vector3d q = (toFrame * p.homogeneous()).head<3>();
			// With a spacing of 0.2 by 0.3 the reach is 0.05: a point 0.04 off the plane is
			// marked, one 0.06 off is not. Marks are flattened onto the plane.
			if (std::abs(q.z()) <= reach && std::abs(q.x()) <= half.x() && std::abs(q.y()) <= half.y())
				marks.emplace_back(q.x(), q.y(), 0.0);
		}
		Selection focus = before;
		focus.setFocus(f);
		// renderFrame gets no frame index and draws the set's focus, so the selection must be set
		// before the call.
		set.setSelection(focus);
		tiles.push_back(ViewRenderer::renderFrame(set, marks, width, height));
		out << fmt::format("Frame {}: {} point{}\n", f + 1, marks.size(), marks.size() == 1 ? "" : "s");
		// This counts marks, not distinct points: a point where two shown frames cross adds 2, so
		// the total drawn can exceed the clouds' number of points.
		drawn += marks.size();
		withPoints += marks.empty() ? 0 : 1;
	}
	set.setSelection(before);
	out << fmt::format("{} frames, {} with points; {} points drawn of the clouds' {}.\n", shown.size(), withPoints, drawn, points.size());

	// Rows of ⌈√n⌉ frames: a roughly square sheet.
	const size_t columns = size_t(std::ceil(std::sqrt(double(tiles.size()))));
	std::vector<Picture> rows;
	// Seven tiles give 3 columns and rows of 3, 3 and 1; the minimum cuts the last row short.
	// Without tiles the column count is 0, but the loop is not entered.
	for (size_t first = 0; first < tiles.size(); first += columns)
		rows.push_back(ViewRenderer::sideBySide(std::vector<Picture>(tiles.begin() + long(first), tiles.begin() + long(std::min(first + columns, tiles.size()))),
		                                        ViewRenderer::gap));
	return ViewRenderer::stacked(rows, ViewRenderer::gap);
}

int ViewCommand::execute()
{
	// The command line must carry at least one output, and at least one input for the image
	// layouts that draw the first set.
	const std::string& output = m_line.outputs.front();
	// The picture never takes the place of what it shows.
	for (const std::string& input : m_line.inputs)
		if (RunCommand::sameFile(output, input))
		{
			m_err << fmt::format("talvoren: Will not write {}: it is an input file, which the picture would replace; write to another file. "
			                     "Nothing was drawn.\n",
				output);
			return Host::UsageError;
		}
	Picture picture;
	// This process reads its inputs once: the pixels of frames it does not
	// draw are never read (one frame of a long recording costs that frame).
	DataFiles::MappedPixelData mapped;
	// Owns everything the raw pointers below refer to, so it stays outside the try block until
	// drawing is done. Being declared after the mapping, it is also destroyed before it.
	std::vector<OwningDataList> loaded;
	try
	{
		std::vector<SharedImageSet*> sets;
		// What only the 3D view shows: meshes (no slices to cut) and point clouds.
		std::vector<Data*> sceneOnly;
		std::vector<const PointCloud*> clouds;
		const std::string& layout = m_line.layout;
		const bool scene = layout == "3d" || layout == "group";
		bool drawnIn3d = false;
		for (size_t n = 0; n < m_line.inputs.size(); ++n)
		{
			const std::string& input = m_line.inputs[n];
			loaded.push_back(DataFiles::load(input));
			const auto images = loaded.back().getImages();
			const auto fileMeshes = loaded.back().getAll<Mesh>();
			const auto fileClouds = loaded.back().getAll<PointCloud>();
			bool anyPoint = false;
			for (const PointCloud* cloud : fileClouds)
			{
				if (!PointCloudDisplayHandler::placeable(*cloud))
				{
					m_err << fmt::format("talvoren: {} holds a point cloud in the coordinates of frames the file does not hold (a frame-based "
					                     "cloud): nothing places its points. Export the cloud without frame-based coordinates to view it.\n",
					                     input);
					return Host::InputError;
				}
				anyPoint = anyPoint || !cloud->empty();
			}
			// A cloud without points does not count as something to show, while a mesh counts by
			// its presence.
			const bool inScene = !fileMeshes.empty() || anyPoint;
			// A file with neither images nor anything else to draw, or whose
			// only content the layout cannot draw, is refused.
			const bool usable = layout == "sheet" ? (n == 0 ? !images.empty() : anyPoint)
			                    : layout == "mpr" ? !images.empty()
			                                      : !images.empty() || inScene;
			// A file holding only a mesh passes for "3d", "group" and no layout, but is refused
			// for "mpr". For "sheet" the first file must bring images and each later one a cloud
			// with points.
			if (!usable)
			{
				if (layout == "sheet" && n > 0)
					m_err << fmt::format("talvoren: {} holds no point cloud with points to draw on the frames.\n", input);
				else
					m_err << fmt::format("talvoren: {} holds no image to show.\n", input);
				return Host::InputError;
			}
			if (layout.empty() && images.empty())
				drawnIn3d = true;
			if (scene || drawnIn3d)
			{
				sceneOnly.insert(sceneOnly.end(), fileMeshes.begin(), fileMeshes.end());
				for (PointCloud* cloud : fileClouds)
					if (!cloud->empty())
						sceneOnly.push_back(cloud);
			}
			// Clouds in the first file are taken too, so their points also appear on its frames.
			if (layout == "sheet")
				clouds.insert(clouds.end(), fileClouds.begin(), fileClouds.end());
			if (layout.empty() || layout == "sheet")
			{
				// A sheet uses a single set, the first one of the first file; images in later
				// files are passed over. The other named layouts take every image set of every
				// file.
				if (!images.empty() && (sets.empty() || layout.empty()))
					sets.push_back(images.front());
			}
			else
				sets.insert(sets.end(), images.begin(), images.end());
		}
		if (const int refused = applySettings(m_line.settings, sets, m_err); refused != Host::Success)
			return refused;
		// This view has no image sets and a fixed size of 512 by 512; neither the centre nor the
		// camera of the command line is used.
		if (drawnIn3d)
			picture = render3d({}, 512, 512, std::nullopt, std::nullopt, sceneOnly);
		else if (layout.empty())
			picture = ViewRenderer::render(*sets.front());
		else if (layout == "3d")
			picture = render3d(sets, m_line.viewWidth, m_line.viewHeight, m_line.at, m_line.camera, sceneOnly);
		else if (layout == "group")
			picture = renderGroup(sets, m_line.viewWidth, m_line.viewHeight, m_line.at, m_line.camera, sceneOnly);
		else if (layout == "sheet")
			picture = renderSheet(*sets.front(), clouds, m_line.frames, m_line.viewWidth, m_line.viewHeight, m_out);
		else
			picture = renderMpr(sets, m_line.viewWidth, m_line.viewHeight, m_line.at);
	}
	catch (const std::exception& e)
	{
		// Failures to load and to draw both end here, including a frame number that renderSheet
		// rejects.
		m_err << "talvoren: " << e.what() << "\n";
		return Host::InputError;
	}
	// Saving has its own try block so that a failed write gives OutputError rather than
	// InputError. It starts only once the picture is complete, so a failed drawing leaves an
	// existing output file as it was.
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
