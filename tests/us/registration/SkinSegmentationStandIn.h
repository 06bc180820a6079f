#pragma once

// The other plug-in's skin segmentation ("Seg.SkinSegmentation"), which the
// probe's skin statistics and the global initialisation's skin step call
// through the factory registry. The stand-in is honest on CT: the body is
// every voxel above -500 HU, on the volume's grid. Shared by the registration
// tests and the registration benchmark (no test framework here).

#include "sdk/core/Properties.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Talvoren::US::RegistrationTest {

/// The body of a CT (above -500 HU) as a label map of 1 on its grid.
inline std::unique_ptr<SharedImageSet> skinOfCt(const SharedImageSet& ct, int pixelType = UByte)
{
	const MemImage& image = *ct.mem(0);
	ImageDescriptor d(pixelType == UByte ? UByte : UShort, image.width(), image.height(), image.slices(), 1);
	d.setSpacing(image.descriptor().spacing(), true);
	std::shared_ptr<MemImage> labels;
	auto fill = [&](auto typed) {
		for (int z = 0; z < image.slices(); ++z)
			for (int y = 0; y < image.height(); ++y)
				for (int x = 0; x < image.width(); ++x)
					typed->at(x, y, z) = image.valueAsDouble(x, y, z) > -500.0 ? 1 : 0;
		labels = typed;
	};
	if (pixelType == UByte)
		fill(std::make_shared<TypedImage<uint8_t>>(d));
	else
		fill(std::make_shared<TypedImage<uint16_t>>(d));
	auto set = std::make_unique<SharedImageSet>();
	set->add(labels);
	set->setMatrix(ct.matrix(0), 0);
	set->setModality(Data::Label);
	return set;
}

/// Counts its runs; can be told to yield nothing, or to segment another
/// way (a phantom knows its own body).
class SkinSegmentationStandIn : public Algorithm
{
public:
	static inline int runs = 0;
	static inline bool yieldsNothing = false;
	static inline double resampleSpacing = 0.0;
	static inline std::function<std::unique_ptr<SharedImageSet>(const SharedImageSet&)> segment;

	explicit SkinSegmentationStandIn(SharedImageSet* volume) : m_volume(volume) {}
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		SharedImageSet* volume = data.size() == 1 ? data.getImage() : nullptr;
		if (!volume)
			return false;
		if (out)
			*out = new SkinSegmentationStandIn(volume);
		return true;
	}
	void configure(const Properties* p) override { resampleSpacing = p ? p->paramValue<double>("resampleSpacing").value_or(0.0) : 0.0; }
	void compute() override
	{
		++runs;
		if (!yieldsNothing)
			m_output = segment ? segment(*m_volume) : skinOfCt(*m_volume);
	}
	OwningDataList takeOutput() override
	{
		OwningDataList list;
		if (m_output)
			list.add(std::move(m_output));
		return list;
	}

private:
	SharedImageSet* m_volume;
	std::unique_ptr<SharedImageSet> m_output;
};

class SkinSegmentationStandInFactory : public AlgorithmFactory
{
public:
	SkinSegmentationStandInFactory() : AlgorithmFactory("Seg") { registerAlgorithm<SkinSegmentationStandIn>("SkinSegmentation", "Test;Skin"); }
};

/// Registers the stand-in for the life of the object.
struct SkinSegmentationRegistration
{
	explicit SkinSegmentationRegistration(bool yieldsNothing = false)
	{
		SkinSegmentationStandIn::runs = 0;
		SkinSegmentationStandIn::yieldsNothing = yieldsNothing;
		SkinSegmentationStandIn::resampleSpacing = 0.0;
		SkinSegmentationStandIn::segment = nullptr;
		auto factory = std::make_unique<SkinSegmentationStandInFactory>();
		m_factory = factory.get();
		FactoryRegistry::get().registerFactories(std::move(factory), nullptr);
	}
	~SkinSegmentationRegistration()
	{
		FactoryRegistry::get().removeAlgorithmFactory(m_factory);
		SkinSegmentationStandIn::segment = nullptr;
	}
	SkinSegmentationRegistration(const SkinSegmentationRegistration&) = delete;
	SkinSegmentationRegistration& operator=(const SkinSegmentationRegistration&) = delete;
	const AlgorithmFactory* m_factory;
};

}    // namespace Talvoren::US::RegistrationTest
