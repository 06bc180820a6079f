#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <memory>

namespace Talvoren {

class SharedImageSet;

/// Turns the slices of volumes into 2D frames: every slice of every volume
/// of a set, in order, becomes one frame with the volume's in-plane spacing
/// (the slice thickness kept as the z spacing) and the pose of that slice in
/// the world (the volume's pose moved along its z axis to the slice centre).
///
/// With `inPlace` the set's own frames are replaced, so that a set read as
/// one volume becomes a set of frames without changing its class (a sweep
/// stays a sweep); its frame timestamps are dropped, since they belonged to
/// the volumes. Otherwise a new image set is handed out.
class ExtractImagesFromVolumeAlgorithm : public Algorithm
{
public:
	explicit ExtractImagesFromVolumeAlgorithm(SharedImageSet* set);
	~ExtractImagesFromVolumeAlgorithm() override;

	/// Exactly one image set whose frames are all volumes (more than one slice).
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void compute() override;
	/// The new set of frames (nothing with `inPlace`), once.
	OwningDataList takeOutput() override;

	Parameter<bool> inPlace{"inPlace", false, this};

private:
	SharedImageSet* m_set;
	std::unique_ptr<SharedImageSet> m_output;
};

}    // namespace Talvoren
