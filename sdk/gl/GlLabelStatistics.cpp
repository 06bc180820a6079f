/*
 * Computes label statistics with a compute shader, one label map after the other. The volume is
 * cut into slabs of whole slices; each slab's values and labels are uploaded, the shader fills
 * partial results per slice, and these are read back into one array covering the whole volume.
 * After the last slab, that array is reduced to the map's entry in the result.
 */
#include "sdk/gl/GlLabelStatistics.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Talvoren {

namespace {

constexpr const char* kCategory = "LabelStatistics";
// Voxels per upload: 64 MB of floats, well inside every implementation's
// storage-block limit, and no copy of a whole large volume at once.
constexpr size_t kSlabVoxels = size_t(1) << 24;

}    // namespace

std::vector<LabelStatistics> computeLabelStatisticsGPU(const SharedImageSet* intensities, const std::vector<const SharedImageSet*>& labelMaps, Progress*)
{
	return LabelStatisticsDetail::computeLabelStatisticsGPUInSlabs(intensities, labelMaps, kSlabVoxels);
}

std::vector<LabelStatistics> LabelStatisticsDetail::computeLabelStatisticsGPUInSlabs(const SharedImageSet* intensities,
                                                                                     const std::vector<const SharedImageSet*>& labelMaps,
                                                                                     size_t slabVoxels)
{
	const MemImage* values = nullptr;
	std::vector<const MemImage*> labels;
	// The checks run before any GL call and fill `values` and `labels`, on which everything below
	// relies.
	if (!checkInputs(intensities, labelMaps, values, labels))
		return {};
	if (!GL::ContextManager::hasCurrentContext())
	{
		Log::log(Log::Warning, kCategory, "Label statistics on the GPU need a current OpenGL context.");
		return {};
	}
	auto program = GL::Program::createCompute("TalvorenGL/LabelStatistics.comp");
	if (!program)
		return {};

	const Eigen::Vector3i dims = values->dimensions();
	const size_t sliceSize = static_cast<size_t>(dims.x()) * static_cast<size_t>(dims.y());
	// With 512 x 512 slices, 2^24 / 262144 gives 64 slices per slab. A slice larger than the slab
	// gives 0, which is raised to one slice.
	const int slabSlices = static_cast<int>(std::clamp<size_t>(slabVoxels / std::max<size_t>(sliceSize, 1), 1, static_cast<size_t>(dims.z())));
	const size_t channels = static_cast<size_t>(values->channels());

	GL::ShaderStorageBuffer valueBuffer(GL_STREAM_DRAW), labelBuffer(GL_STREAM_DRAW), partialBuffer(GL_STREAM_READ);
	std::vector<float> slabValues;
	std::vector<std::uint32_t> slabLabels;
	std::vector<LabelStatistics> result;
	for (const MemImage* map : labels)
	{
		std::vector<double> partials(static_cast<size_t>(dims.z()) * kLabels * kFields, 0.0);
		for (int first = 0; first < dims.z(); first += slabSlices)
		{
			const int slices = std::min(slabSlices, dims.z() - first);
			const size_t begin = static_cast<size_t>(first) * sliceSize;
			const size_t count = static_cast<size_t>(slices) * sliceSize;
			slabValues.resize(count);
			// Only the first channel of each voxel is taken, hence the stride of `channels`. The
			// conversion to float happens here, whatever the stored type.
			dispatchPixelType(values->type(), [&](auto zero) {
				using T = decltype(zero);
				const auto* v = static_cast<const T*>(values->data());
				for (size_t i = 0; i < count; ++i)
					slabValues[i] = static_cast<float>(v[(begin + i) * channels]);
			});
			// Labels are packed four bytes to a word, rounded up: 10 voxels take 3 words and leave
			// two bytes of padding. Assigning zeros each time keeps labels of the previous slab
			// out of that padding.
			slabLabels.assign((count + 3) / 4, 0);
			std::memcpy(slabLabels.data(), static_cast<const std::uint8_t*>(map->data()) + begin, count);

			valueBuffer.setData(slabValues);
			labelBuffer.setData(slabLabels);
			const size_t partialCount = static_cast<size_t>(slices) * kLabels * kFields;
			// Fresh zeros for each slab, so nothing carries over from the slab or map before.
			partialBuffer.setData(std::vector<double>(partialCount, 0.0));
			// A failure here also drops the maps already finished: the caller gets one entry per
			// map or an empty vector.
			if (!program->enable() || !program->bindBuffer("Values", valueBuffer) || !program->bindBuffer("Labels", labelBuffer) ||
			    !program->bindBuffer("Partials", partialBuffer))
			{
				Log::log(Log::Warning, kCategory, "The label statistics program could not be set up.");
				GL::Program::disable();
				return {};
			}
			program->setArgument("u_sliceSize", static_cast<unsigned>(sliceSize));
			program->setArgument("u_slices", slices);
			// One group per eight slices, rounded up, so 20 slices dispatch 3 groups.
			program->dispatch(static_cast<unsigned>((slices + 7) / 8));
			// Without this barrier the read-back could miss what the shader has just written.
			GL::memoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
			// Each slab lands at the offset of its first slice, so slabs fill the array without
			// overlapping.
			partialBuffer.read(&partials[static_cast<size_t>(first) * kLabels * kFields], partialCount * sizeof(double));
		}
		result.push_back(reduce(partials, dims.z()));
	}
	GL::Program::disable();
	return result;
}

}    // namespace Talvoren
