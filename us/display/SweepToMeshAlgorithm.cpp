#include "us/display/SweepToMeshAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshDisplayOptions.h"
#include "us/display/SetParameterRange.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>

namespace Talvoren::US {

namespace {

constexpr const char* kSweepToMeshAlgorithmCategory = "SweepToMeshAlgorithm";

}    // namespace

SweepToMeshAlgorithm::SweepToMeshAlgorithm(const UltrasoundSweep* sweep) : m_sweep(sweep)
{
	skipFrames.setLabel("Skip frames");
	setParameterRange(skipFrames, 1, 250);
	// Refused as the panel's slider would: known before any sweep is read.
	skipFrames.setRange(1, 250);
	useSelection.setDescription("mesh only the frames from the first to the last selected one (off: all frames)");
}

SweepToMeshAlgorithm::~SweepToMeshAlgorithm() = default;

bool SweepToMeshAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 1 || data.getImages(Data::ImageSet, Data::Ultrasound).size() != 1)
		return false;
	const auto* sweep = dynamic_cast<const UltrasoundSweep*>(data.at(0));
	if (!sweep || sweep->numTracking() < 1)
		return false;
	if (out)
		*out = new SweepToMeshAlgorithm(sweep);
	return true;
}

std::vector<int> SweepToMeshAlgorithm::frameList(int first, int last, int skip)
{
	std::vector<int> frames;
	if (skip < 1 || first < 0 || last < first)
		return frames;
	for (long long f = first; f <= last; f += skip)
		frames.push_back(static_cast<int>(f));
	if (frames.back() != last)
		frames.push_back(last);
	return frames;
}

std::vector<Eigen::Vector3d> SweepToMeshAlgorithm::computeFanPoints() const
{
	auto geometry = m_sweep->frameGeometry(CoordinateSystem::Image);
	const FrameGeometry::Fan fan = geometry->createFan();
	// Angles about the image centre keep the outline of every fan that holds
	// that centre; a fan that does not (a shallow fan high in a tall picture)
	// would cross itself, so it is walked around its own centre instead.
	const Eigen::Vector2d centre = geometry->contains(Eigen::Vector2d::Zero()) ? Eigen::Vector2d::Zero() : geometry->frameCenter();
	std::vector<Eigen::Vector3d> points;
	for (const auto& edge : fan.edges)
		for (const Eigen::Vector3d& p : edge.points)
			points.emplace_back(p.x(), p.y(), 0.0);
	std::vector<double> angles(points.size());
	for (size_t i = 0; i < points.size(); ++i)
		angles[i] = std::atan2(points[i].y() - centre.y(), points[i].x() - centre.x());
	std::vector<size_t> order(points.size());
	std::iota(order.begin(), order.end(), size_t{0});
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return angles[a] < angles[b]; });
	std::vector<Eigen::Vector3d> kept;
	for (size_t i : order)
		if (kept.empty() || (points[i] - kept.back()).squaredNorm() > 0.001)
			kept.push_back(points[i]);
	return kept;
}

void SweepToMeshAlgorithm::compute()
{
	setStatus(Error);
	if (!m_sweep)
	{
		Log::log(Log::Error, kSweepToMeshAlgorithmCategory, "There is no sweep to build a mesh from.");
		return;
	}
	if (skipFrames < 1)
	{
		setStatus(InvalidInput);
		Log::logf(Log::Error, kSweepToMeshAlgorithmCategory, "Skip frames must be at least 1, but it is {}.", skipFrames.value());
		return;
	}
	std::vector<Eigen::Vector3d> fan;
	try
	{
		fan = computeFanPoints();
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kSweepToMeshAlgorithmCategory, e.what());
		return;
	}
	const int n = static_cast<int>(fan.size());
	if (n < 3)
	{
		Log::logf(Log::Error, kSweepToMeshAlgorithmCategory, "The sweep's fan has {} distinct outline points; a mesh needs at least three.", n);
		return;
	}

	int first = 0;
	int last = m_sweep->size() - 1;
	if (useSelection)
	{
		first = m_sweep->selection().firstSelected();
		last = std::min(m_sweep->selection().lastSelected(), m_sweep->size() - 1);
		if (first < 0 || last < first)
		{
			Log::log(Log::Error, kSweepToMeshAlgorithmCategory, "No frame of the sweep is selected; select frames or switch off \"useSelection\".");
			return;
		}
	}
	const std::vector<int> frames = frameList(first, last, skipFrames);
	const int k = static_cast<int>(frames.size());

	std::vector<Eigen::Vector3d> vertices;
	vertices.reserve(2 + static_cast<size_t>(k) * static_cast<size_t>(n));
	vertices.push_back(Math::transformPointAffine(m_sweep->matrixToWorld(first), Eigen::Vector3d::Zero()));
	vertices.push_back(Math::transformPointAffine(m_sweep->matrixToWorld(last), Eigen::Vector3d::Zero()));
	for (int f : frames)
	{
		const Eigen::Matrix4d pose = m_sweep->matrixToWorld(f);
		for (const Eigen::Vector3d& p : fan)
			vertices.push_back(Math::transformPointAffine(pose, p));
	}

	auto base = [n](int entry) { return 2 + n * entry; };
	std::vector<Eigen::Vector3i> faces;
	faces.reserve(2 * static_cast<size_t>(n) * static_cast<size_t>(k));
	for (int j = 0; j < n; ++j)
	{
		const int next = (j + 1) % n;
		faces.emplace_back(0, base(0) + j, base(0) + next);
		faces.emplace_back(1, base(k - 1) + next, base(k - 1) + j);
	}
	// The bands are wound against the outline's direction so that every
	// edge of the closed surface is walked once each way, caps included;
	// wound as the caps, the bands' normals would point the other way.
	for (int entry = 1; entry < k; ++entry)
	{
		const int b = base(entry - 1);
		for (int i = 0; i < n; ++i)
		{
			const int next = (i + 1) % n;
			faces.emplace_back(b + i, b + n + i, b + next);
			faces.emplace_back(b + next, b + n + i, b + n + next);
		}
	}

	m_output = Mesh::createFromArrays(std::move(vertices), std::move(faces));
	// Which way the surface faces depends on the direction of the sweep
	// relative to its frames; turn it so that the normals point outwards.
	if (m_output->volume() < 0.0)
		m_output->reverseFaces();
	m_output->setName(m_sweep->name().empty() ? std::string("Sweep mesh") : m_sweep->name() + " mesh");
	m_output->computeFaceNormals();
	m_output->components().getOrCreate<MeshDisplayOptions>().setUseFaceNormals(true);
	setStatus(Success);
}

OwningDataList SweepToMeshAlgorithm::takeOutput()
{
	OwningDataList list;
	list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren::US
