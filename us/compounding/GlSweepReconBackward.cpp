#include "us/compounding/GlSweepReconBackward.h"

#include "sdk/core/Log.h"
#include "sdk/gl/Debug.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ShaderStorageBuffer.h"

#include <Eigen/Geometry>
#include <epoxy/gl.h>

#include <cmath>
#include <deque>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* kCategory = "GlSweepReconBackward";
constexpr int kDepth = 2;    // three levels: seven planes, eight cells
constexpr int kBalanceSteps = 5;

struct Split
{
	std::vector<int> front, back;
};

Split splitFrames(const std::vector<GlSweepReconBackward::FrameInfo>& infos, const std::vector<int>& frames, const Eigen::Vector4f& plane)
{
	Split split;
	const Eigen::Vector3f n = plane.head<3>();
	for (int f : frames)
	{
		const auto& info = infos[static_cast<size_t>(f)];
		const Eigen::Vector3f corners[4] = {info.corner0, info.corner0 + info.u, info.corner0 + info.u + info.v, info.corner0 + info.v};
		bool front = false, back = false;
		for (const auto& c : corners)
		{
			const float d = n.dot(c) + plane.w();
			front = front || d > 0.f;
			back = back || d <= 0.f;
		}
		if (front)
			split.front.push_back(f);
		if (back)
			split.back.push_back(f);
	}
	return split;
}

}    // namespace

GlSweepReconBackward::GlSweepReconBackward() = default;

GlSweepReconBackward::~GlSweepReconBackward() = default;

GlSweepReconBackward::FrameInfo GlSweepReconBackward::makeFrameInfo(const std::array<Eigen::Vector3d, 4>& corners, bool selected)
{
	FrameInfo info;
	info.corner0 = corners[0].cast<float>();
	info.selected = selected ? 1.f : 0.f;
	info.u = (corners[1] - corners[0]).cast<float>();
	info.v = (corners[3] - corners[0]).cast<float>();
	const Eigen::Vector3f n = info.u.cross(info.v);
	const float length = n.norm();
	info.normal = length > 0.f ? Eigen::Vector3f(n / length) : Eigen::Vector3f::Zero();
	info.w = -info.normal.dot(info.corner0);
	return info;
}

std::unique_ptr<GlSweepReconBackward::PartitionNode> GlSweepReconBackward::buildPartition(const std::vector<FrameInfo>& infos,
                                                                                         const std::vector<int>& frames, int depth)
{
	auto node = std::make_unique<PartitionNode>();
	Eigen::AlignedBox3f box;
	Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
	// Normals are turned towards the first frame's before they are summed:
	// turning them towards +x instead would cancel them out for a sweep whose
	// frames face along y or z and wobble about x = 0.
	Eigen::Vector3f reference = Eigen::Vector3f::Zero();
	for (int f : frames)
	{
		const auto& info = infos[static_cast<size_t>(f)];
		box.extend(info.corner0).extend(info.corner0 + info.u).extend(info.corner0 + info.u + info.v).extend(info.corner0 + info.v);
		if (reference.isZero())
			reference = info.normal;
		normalSum += info.normal.dot(reference) >= 0.f ? info.normal : Eigen::Vector3f(-info.normal);
	}
	const int n = static_cast<int>(frames.size());
	// A cell no frame reaches keeps empty lists whatever its plane; a zero
	// plane sends every point to its back.
	if (n > 0)
	{
		Eigen::Vector3f normal = normalSum / static_cast<float>(n);
		if (normal.norm() > 0.f)
			normal.normalize();
		const float w0 = -normal.dot(box.center());
		node->plane = Eigen::Vector4f(normal.x(), normal.y(), normal.z(), w0);
		Split split = splitFrames(infos, frames, node->plane);

		// Balance the two halves by moving the plane along its normal, with
		// secant steps anchored at the first split. Only worth it while most
		// frames lie on one side or the other: when half of them cross the
		// plane, no offset separates them.
		const float count = static_cast<float>(n);
		const float imbalance0 = (static_cast<float>(split.front.size()) - static_cast<float>(split.back.size())) / count;
		float step = (box.max() - box.min()).norm() * imbalance0 * 0.25f;
		if ((split.front.size() + split.back.size()) / count < 1.5f)
		{
			for (int i = 0; i < kBalanceSteps && step != 0.f; ++i)
			{
				const float w = w0 - step;
				Eigen::Vector4f plane = node->plane;
				plane.w() = w;
				Split trial = splitFrames(infos, frames, plane);
				node->plane = plane;
				split = std::move(trial);
				const float imbalance = (static_cast<float>(split.front.size()) - static_cast<float>(split.back.size())) / count;
				if (std::abs(imbalance) < 0.1f)
					break;
				// A step that changed nothing gives no slope to follow.
				const float slope = imbalance - imbalance0;
				if (slope == 0.f)
					break;
				step = (0.f - imbalance0) / slope * (w0 - w);
				if (!std::isfinite(step))
					break;
			}
		}
		node->frontFrames = std::move(split.front);
		node->backFrames = std::move(split.back);
	}
	if (depth > 0)
	{
		node->front = buildPartition(infos, node->frontFrames, depth - 1);
		node->back = buildPartition(infos, node->backFrames, depth - 1);
	}
	return node;
}

void GlSweepReconBackward::release()
{
	m_array.reset();
	m_frameIds.clear();
	m_layerShares.clear();
	m_frameInfo.reset();
	m_partitionInfo.reset();
	m_index.reset();
	m_root.reset();
	m_infos.clear();
	m_planes.clear();
	m_indexData.clear();
	m_box.clear();
	m_meanFrameDistance = 0.0;
}

bool GlSweepReconBackward::buildArray(const std::vector<GlImage*>& frames)
{
	m_array.reset();
	m_frameIds.clear();
	const GlImage& first = *frames.front();
	// Every frame is checked before anything is allocated: a frame of another
	// format cannot become a layer. Frames of other sizes (recordings at
	// other depths) fill the corner of a layer as large as the largest.
	Eigen::Vector2i size(1, 1);
	for (size_t i = 0; i < frames.size(); ++i)
	{
		const GlImage* f = frames[i];
		if (!f)
		{
			Log::logf(Log::Error, kCategory, "Frame {} has no GPU image; backward reconstruction is not possible.", i);
			return false;
		}
		if (f->dimensions().z() != 1 || f->internalFormat() != first.internalFormat() || f->channels() != first.channels())
		{
			Log::logf(Log::Error, kCategory,
			          "Frame {} differs in format from the first frame; backward reconstruction needs frames of one pixel type and channel "
			          "count.",
			          i);
			return false;
		}
		size = size.cwiseMax(f->dimensions().head<2>());
	}
	GLint maxLayers = 0;
	glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &maxLayers);
	if (static_cast<GLint>(frames.size()) > maxLayers)
	{
		Log::logf(Log::Error, "",
		          "The number of slices in the sweep ({}) exceeds the maximum allowed size for a texture array ({})", frames.size(),
		          maxLayers);
		return false;
	}

	GL::Debug::takeErrors();
	std::unique_ptr<GlImage> array;
	try
	{
		array = std::make_unique<GlImage>(Eigen::Vector3i(size.x(), size.y(), static_cast<int>(frames.size())),
		                                  first.channels(), first.pixelType(), nullptr, GlImage::Kind::Texture2DArray);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Error, kCategory, "Could not create the texture array of the frames: {}", e.what());
		return false;
	}
	if (const std::string errors = GL::Debug::takeErrors(); !errors.empty())
	{
		Log::logf(Log::Error, kCategory, "Could not create the texture array of the frames ({}).", errors);
		return false;
	}
	array->setFilter(GL_LINEAR, GL_LINEAR);
	m_layerShares.clear();
	for (size_t i = 0; i < frames.size(); ++i)
	{
		const Eigen::Vector3i own = frames[i]->dimensions();
		glCopyImageSubData(frames[i]->texId(), frames[i]->target(), 0, 0, 0, 0, array->texId(), GL_TEXTURE_2D_ARRAY, 0, 0, 0,
		                   static_cast<GLint>(i), own.x(), own.y(), 1);
		m_layerShares.emplace_back(static_cast<float>(own.x()) / static_cast<float>(size.x()),
		                           static_cast<float>(own.y()) / static_cast<float>(size.y()));
	}
	if (const std::string errors = GL::Debug::takeErrors(); !errors.empty())
	{
		Log::logf(Log::Error, kCategory, "Could not copy the frames into the texture array ({}).", errors);
		return false;
	}
	// The frames now show their layers, so the pixels live once on the GPU.
	// Their former textures go with the temporary images.
	for (size_t i = 0; i < frames.size(); ++i)
	{
		// A frame smaller than its layer keeps its own texture.
		if (frames[i]->dimensions().head<2>() != size)
			continue;
		std::unique_ptr<GlImage> view;
		try
		{
			view = array->createView(static_cast<int>(i), 1);
		}
		catch (const std::exception& e)
		{
			Log::logf(Log::Warning, kCategory, "Frame {} keeps its own texture: {}", i, e.what());
		}
		if (!view)
			continue;
		view->setFilter(GL_LINEAR, GL_LINEAR);
		frames[i]->swapTexID(*view);
	}
	m_array = std::move(array);
	for (const GlImage* f : frames)
		m_frameIds.emplace_back(f, f->texId());
	++m_arrayBuilds;
	return true;
}

bool GlSweepReconBackward::update(const std::vector<GlImage*>& frames, const std::vector<std::array<Eigen::Vector3d, 4>>& corners,
                                  const std::vector<char>& selected)
{
	if (frames.empty() || frames.size() != corners.size() || frames.size() != selected.size())
	{
		release();
		if (!frames.empty())
			throw std::invalid_argument("The backward cache needs one corner set and one selection flag per frame.");
		return false;
	}
	bool same = m_array && m_frameIds.size() == frames.size();
	for (size_t i = 0; same && i < frames.size(); ++i)
		same = frames[i] && m_frameIds[i].first == frames[i] && m_frameIds[i].second == frames[i]->texId();
	if (!same)
	{
		if (m_array && m_frameIds.size() != frames.size())
			Log::logf(Log::Info, kCategory, "The number of frames changed from {} to {}; the frames are gathered anew.", m_frameIds.size(),
			          frames.size());
		release();
		if (!buildArray(frames))
		{
			release();
			return false;
		}
	}

	const size_t count = frames.size();
	m_infos.resize(count);
	m_box.clear();
	m_meanFrameDistance = 0.0;
	Eigen::Vector3f previousCentre = Eigen::Vector3f::Zero();
	for (size_t i = 0; i < count; ++i)
	{
		m_infos[i] = makeFrameInfo(corners[i], selected[i] != 0);
		m_infos[i].layerWidth = m_layerShares[i].x();
		m_infos[i].layerHeight = m_layerShares[i].y();
		for (const auto& c : corners[i])
			m_box.addPoint(c);
		const Eigen::Vector3f centre = m_infos[i].corner0 + 0.5f * m_infos[i].u + 0.5f * m_infos[i].v;
		if (i > 0)
			m_meanFrameDistance += (centre - previousCentre).norm();
		previousCentre = centre;
	}
	m_meanFrameDistance /= static_cast<double>(std::max<size_t>(count - 1, 1));

	std::vector<int> all(count);
	for (size_t i = 0; i < count; ++i)
		all[i] = static_cast<int>(i);
	m_root = buildPartition(m_infos, all, kDepth);

	m_planes.clear();
	m_indexData.assign(8, 0u);
	std::deque<const PartitionNode*> queue{m_root.get()};
	int cell = 0;
	while (!queue.empty())
	{
		const PartitionNode* node = queue.front();
		queue.pop_front();
		m_planes.push_back(node->plane);
		if (node->front && node->back)
		{
			queue.push_back(node->front.get());
			queue.push_back(node->back.get());
			continue;
		}
		for (const std::vector<int>* list : {&node->frontFrames, &node->backFrames})
		{
			Log::logf(Log::Diagnostic, kCategory, "  Partition {}: {}% of all frames", cell,
			          static_cast<double>(list->size()) / static_cast<double>(count) * 100.0);
			m_indexData.insert(m_indexData.end(), list->begin(), list->end());
			m_indexData[static_cast<size_t>(cell)] = static_cast<unsigned>(m_indexData.size());
			++cell;
		}
	}

	if (!m_frameInfo)
	{
		m_frameInfo = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
		m_partitionInfo = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
		m_index = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
	}
	m_frameInfo->setData(m_infos.data(), m_infos.size() * sizeof(FrameInfo));
	m_partitionInfo->setData(m_planes.data(), m_planes.size() * sizeof(Eigen::Vector4f));
	m_index->setData(m_indexData);
	return true;
}

}    // namespace Talvoren::US
