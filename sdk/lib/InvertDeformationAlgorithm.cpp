/*
 * Replaces the dense displacement fields of an image set by their inverses. The distinct fields
 * are collected, checked for folding and inverted into separate buffers by fixed-point iteration;
 * only when all of them succeed are the buffers copied back and the listeners told. Of the status
 * values set here, only Success means that fields were overwritten.
 */
#include "sdk/lib/InvertDeformationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DenseDeformation.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Dense>

#include <algorithm>
#include <set>
#include <vector>

namespace Talvoren {

namespace {

std::vector<DenseDeformation*> denseDeformations(const SharedImageSet& set)
{
	std::vector<DenseDeformation*> result;
	// A deformation object shared by several images is listed once, so it is computed, written and
	// announced once.
	std::set<const Deformation*> seen;
	for (int i = 0; i < set.size(); ++i)
		if (auto* dense = dynamic_cast<DenseDeformation*>(set.deformation(i).get()); dense && seen.insert(dense).second)
			result.push_back(dense);
	return result;
}

// Whether x -> x + u(x) folds somewhere: the determinant of its Jacobian,
// by central differences, is not positive. Such a map has no inverse, even
// where the iteration settles on a point (clamped at the border).
bool folds(const MemImage& field)
{
	const ImageDescriptor& d = field.descriptor();
	const int w = d.width(), h = d.height(), s = d.slices();
	const int size[3] = {w, h, s};
	for (int z = 0; z < s; ++z)
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				Eigen::Matrix3d jacobian = Eigen::Matrix3d::Identity();
				const int at[3] = {x, y, z};
				for (int axis = 0; axis < 3; ++axis)
				{
					// An axis with a single pixel has no neighbour to difference against. Its
					// column stays that of the identity, so a one-slice field is judged by its
					// in-plane part alone.
					if (size[axis] < 2)
						continue;
					int lo[3] = {x, y, z}, hi[3] = {x, y, z};
					lo[axis] = std::max(0, at[axis] - 1);
					hi[axis] = std::min(size[axis] - 1, at[axis] + 1);
					// At the border lo or hi is the pixel itself, so the step is one spacing
					// instead of two. With spacing 1 and u falling from 0 to -3 over two pixels,
					// the derivative is -1.5 and the diagonal entry 1 - 1.5 = -0.5: a fold if the
					// other axes are undisturbed.
					const double step = (hi[axis] - lo[axis]) * d.spacing()[axis];
					for (int c = 0; c < 3; ++c)
						jacobian(c, axis) += (field.valueAsDouble(hi[0], hi[1], hi[2], c) - field.valueAsDouble(lo[0], lo[1], lo[2], c)) / step;
				}
				if (jacobian.determinant() <= 0.0)
					return true;
			}
	return false;
}

// The inverse of one field, or false when the field folds or the iteration
// does not settle within a hundredth of the field's smallest spacing.
bool invert(const DenseDeformation& deformation, int iterations, std::vector<float>& out)
{
	const MemImage* mem = deformation.displacementField()->mem();
	if (!mem || folds(*mem))
		return false;
	const ImageDescriptor& d = mem->descriptor();
	const int w = d.width(), h = d.height(), s = d.slices();
	const double tolerance = 0.01 * d.spacing().head(s > 1 ? 3 : 2).minCoeff();
	out.assign(static_cast<std::size_t>(w) * h * s * 4, 0.f);
	bool settled = true;
#pragma omp parallel for schedule(static) reduction(&& : settled)
	for (int z = 0; z < s; ++z)
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const Eigen::Vector3d p = d.pixelToImage(Eigen::Vector3d(x, y, z));
				Eigen::Vector3d v = -DenseDeformation::sample(*mem, p);
				// The start value counts as the first iteration, so a limit of 1 skips this loop.
				// A pixel stops early once v moves by less than 1e-6.
				for (int k = 1; k < iterations; ++k)
				{
					const Eigen::Vector3d next = -DenseDeformation::sample(*mem, Eigen::Vector3d(p + v));
					const bool still = (next - v).squaredNorm() < 1e-12;
					v = next;
					if (still)
						break;
				}
				// An exact inverse makes v + u(p + v) zero. What is left over decides whether this
				// pixel has settled, even when the loop ran out of iterations.
				const double residual = (v + DenseDeformation::sample(*mem, Eigen::Vector3d(p + v))).norm();
				settled = settled && residual <= tolerance;
				// Four floats per pixel: with w = 4 and h = 3, pixel (1, 2, 0) starts at ((0 * 3 +
				// 2) * 4 + 1) * 4 = 36. The fourth float keeps the 0 from assign.
				float* o = &out[((static_cast<std::size_t>(z) * h + y) * w + x) * 4];
				o[0] = float(v.x());
				o[1] = float(v.y());
				o[2] = float(v.z());
			}
	return settled;
}

}    // namespace

InvertDeformationAlgorithm::InvertDeformationAlgorithm(SharedImageSet* set)
    : m_set(set)
{
}

InvertDeformationAlgorithm::~InvertDeformationAlgorithm() = default;

bool InvertDeformationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	auto* set = dynamic_cast<SharedImageSet*>(data[0]);
	if (!set || denseDeformations(*set).empty())
		return false;
	if (algorithm)
		*algorithm = new InvertDeformationAlgorithm(set);
	return true;
}

void InvertDeformationAlgorithm::compute()
{
	// Stands until a later call replaces it, so the early returns report invalid input.
	setStatus(InvalidInput);
	if (!m_set)
		return;
	const std::vector<DenseDeformation*> fields = denseDeformations(*m_set);
	if (fields.empty())
		return;
	// Every field is inverted before any is written, so that a failure leaves them all as they were.
	std::vector<std::vector<float>> inverted(fields.size());
	for (std::size_t i = 0; i < fields.size(); ++i)
		if (!invert(*fields[i], std::max(1, iterations.value()), inverted[i]))
		{
			Log::logf(Log::Error, "InvertDeformationAlgorithm",
			          "The displacement field of image {} folds onto itself and has no inverse; no field was changed.", i);
			setStatus(Error);
			return;
		}
	for (std::size_t i = 0; i < fields.size(); ++i)
	{
		SharedImage* field = fields[i]->displacementField();
		MemImage* mem = field->mem();
		std::copy(inverted[i].begin(), inverted[i].end(), static_cast<float*>(mem->data()));
		field->setDirtyMem();
		fields[i]->notifyListeners(DeformationEvent{fields[i], DeformationEvent::ValuesChanged});
	}
	setStatus(Success);
}

}    // namespace Talvoren
