#pragma once

#include "sdk/lib/Algorithm.h"
#include "us/simulation/AcousticParametersDataComponent.h"

#include <memory>

namespace Talvoren {
class DataList;
class SharedImageSet;
class SignalConnection;
}    // namespace Talvoren

namespace Talvoren::US {

/// Gives the labels of a label map their tissue and acoustic constants. The
/// edits go to a copy of the label map's component, which follows the label
/// map's component while nobody edits it; `compute` writes the copy back
/// (adding the component when the label map has none). Hands over no data.
class SetAcousticParametersAlgorithm : public Algorithm
{
public:
	explicit SetAcousticParametersAlgorithm(SharedImageSet& labelMap);
	~SetAcousticParametersAlgorithm() override;

	/// One label map (modality labels) carrying a LabelDataComponent.
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);
	/// Its result is the label map with its acoustic parameters; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	void compute() override;
	/// Values for labels the copy already has; no settings of its own.
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	AcousticParametersDataComponent& acousticParametersDataComponent() { return m_copy; }

private:
	void connectionToImageDC();

	SharedImageSet& m_labelMap;
	AcousticParametersDataComponent m_copy;
	std::shared_ptr<SignalConnection> m_subscription;
};

}    // namespace Talvoren::US
